// The portable stand-ins for the platform memory services: private heaps are
// bounded views over shared arenas (heaps.cpp, arena.h), global memory
// objects live in arenas of their own or mappings of their own
// (global_objects.cpp), the readability probe
// asks the kernel to copy the bytes, and the per-thread cells are static
// thread-local storage. Everything comes from the system's pages directly,
// never from the C library's allocator.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "store/platform/platform.h"

namespace hmem::platform::native {

namespace {

// The readability probe never touches the memory itself: it asks the kernel
// to copy the bytes, and the kernel reports EFAULT for any it cannot read.
// The first choice is a copy from this process to itself
// (process_vm_readv). A sandbox may refuse that call (EPERM under a seccomp
// or container policy) and an older kernel may lack it (ENOSYS); the second
// choice, writing the bytes into a pipe, reports EFAULT the same way and is
// allowed wherever pipes are. Only EFAULT means unreadable. A refusal that
// will not go away is remembered, so later probes go straight to the pipe.
enum class Verdict { kReadable, kUnreadable, kCannotTell };

constexpr std::size_t kProbeChunk = 64;

constinit std::atomic<bool> g_copyRefused{false};

Verdict probeByCopy(const unsigned char* from, std::size_t bytes) noexcept {
  unsigned char sink[kProbeChunk];
  while (bytes > 0) {
    const std::size_t chunk = bytes < sizeof sink ? bytes : sizeof sink;
    iovec local{sink, chunk};
    iovec remote{const_cast<unsigned char*>(from), chunk};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (copied < 0) {
      if (errno == EFAULT) return Verdict::kUnreadable;
      if (errno == EPERM || errno == ENOSYS) g_copyRefused.store(true, std::memory_order_relaxed);
      return Verdict::kCannotTell;
    }
    // A short copy stopped at a byte it could not read.
    if (static_cast<std::size_t>(copied) != chunk) return Verdict::kUnreadable;
    from += chunk;
    bytes -= chunk;
  }
  return Verdict::kReadable;
}

// A pipe of its own for each probe: a descriptor kept between calls could
// be closed by the host and its number reused for one of the host's files.
Verdict probeByPipe(const unsigned char* from, std::size_t bytes) noexcept {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Verdict::kCannotTell;
  Verdict verdict = Verdict::kReadable;
  unsigned char sink[kProbeChunk];
  while (bytes > 0) {
    const std::size_t chunk = bytes < sizeof sink ? bytes : sizeof sink;
    const ssize_t written = write(ends[1], from, chunk);
    if (written < 0) {
      verdict = errno == EFAULT ? Verdict::kUnreadable : Verdict::kCannotTell;
      break;
    }
    if (static_cast<std::size_t>(written) != chunk) {
      verdict = Verdict::kUnreadable;
      break;
    }
    // Drained at once, so the pipe never fills.
    if (read(ends[0], sink, chunk) != written) {
      verdict = Verdict::kCannotTell;
      break;
    }
    from += chunk;
    bytes -= chunk;
  }
  close(ends[0]);
  close(ends[1]);
  return verdict;
}

}  // namespace

bool isBadReadPtr(const void* address, std::size_t bytes) noexcept {
  if (bytes == 0) return false;
  if (address == nullptr) return true;
  const auto* from = static_cast<const unsigned char*>(address);
  const int savedErrno = errno;  // the host's errno is not ours to change
  Verdict verdict = Verdict::kCannotTell;
  if (!g_copyRefused.load(std::memory_order_relaxed)) verdict = probeByCopy(from, bytes);
  if (verdict == Verdict::kCannotTell) verdict = probeByPipe(from, bytes);
  errno = savedErrno;
  // Memory that cannot be shown readable is treated as unreadable: a
  // caller told "readable" would go on to read it.
  return verdict != Verdict::kReadable;
}

namespace {
#ifdef HMEM_TLS_INITIAL_EXEC
// One load from the thread pointer instead of a call to find the variable.
__attribute__((tls_model("initial-exec")))
#endif
thread_local std::int32_t t_cells[static_cast<int>(ThreadCell::kCount)] = {};
}  // namespace

void* pagesAlloc(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void pagesFree(void* pages, std::size_t bytes) noexcept {
  if (pages != nullptr) munmap(pages, bytes == 0 ? 1 : bytes);
}

void yieldThread() noexcept {
  sched_yield();
}

std::int32_t threadCell(ThreadCell cell) noexcept {
  return t_cells[static_cast<int>(cell)];
}

void setThreadCell(ThreadCell cell, std::int32_t value) noexcept {
  t_cells[static_cast<int>(cell)] = value;
}

std::int32_t addToThreadCell(ThreadCell cell, std::int32_t delta) noexcept {
  return t_cells[static_cast<int>(cell)] += delta;
}

}  // namespace hmem::platform::native
