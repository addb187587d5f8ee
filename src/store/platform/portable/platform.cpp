// The portable stand-ins for the platform memory services: private heaps are
// bounded views over shared arenas (heaps.cpp, arena.h), global memory
// objects live in arenas of their own or mappings of their own
// (global_objects.cpp), the readability probe
// asks the kernel to read the bytes, and the per-thread cells are static
// thread-local storage. Everything comes from the system's pages directly,
// never from the C library's allocator.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>

#include "store/platform/platform.h"

#ifdef HMEM_VALGRIND
#include <valgrind/valgrind.h>
#endif

namespace hmem::platform::native {

namespace {

// The readability probe never touches the memory itself: it hands the
// address to the kernel in a call that reads from it before anything else,
// and the kernel reports EFAULT for bytes it cannot read. The call is
// rt_sigprocmask with an invalid `how`: the kernel copies the new signal
// set in first (EFAULT when it cannot), then refuses the `how` (EINVAL) and
// changes nothing. Every program makes this call, so no sandbox kills a
// process for it, and it needs no descriptor, so the answer is right at the
// descriptor limit too. The kernel reads a whole signal set, so each page
// of the bytes asked about is probed at a window of that size inside it.
//
// The first probe checks that the call answers as this relies on: EFAULT
// for an address no mapping can have (in the first page, below the lowest
// address the kernel maps) and EINVAL for a readable one. Where it does not
// (a policy refuses the call, or a kernel's signal sets are of another
// size), every probe writes the bytes into a pipe instead, which reports
// EFAULT the same way but needs two descriptors. Memory that cannot be
// shown readable either way is reported unreadable.
enum class Verdict { kReadable, kUnreadable, kCannotTell };

constexpr std::size_t kProbeChunk = 64;
// The kernel's signal set: _NSIG - 1 signals, a bit each.
constexpr std::size_t kKernelSigset = (_NSIG - 1) / 8;
constexpr int kNoSuchHow = -1;

enum : int { kMaskUntried, kMaskWorks, kMaskUnusable };
constinit std::atomic<int> g_maskProbe{kMaskUntried};

// Memcheck checks the bytes a system call reads, and would report each of
// the probe's looks at memory that is not addressable or not defined: the
// probe's own calls are kept out of its reports.
class QuietMemcheck {
 public:
#ifdef HMEM_VALGRIND
  QuietMemcheck() noexcept {
    VALGRIND_DISABLE_ERROR_REPORTING;
  }
  ~QuietMemcheck() {
    VALGRIND_ENABLE_ERROR_REPORTING;
  }
#else
  QuietMemcheck() noexcept = default;
#endif
  QuietMemcheck(const QuietMemcheck&) = delete;
  QuietMemcheck& operator=(const QuietMemcheck&) = delete;
};

// errno is left as the call set it: the caller restores the host's.
Verdict maskProbeAt(const void* window) noexcept {
  [[maybe_unused]] const QuietMemcheck quiet;
  if (syscall(SYS_rt_sigprocmask, kNoSuchHow, window, nullptr, kKernelSigset) == 0) {
    return Verdict::kCannotTell;  // a `how` that should not exist was taken
  }
  if (errno == EFAULT) return Verdict::kUnreadable;
  return errno == EINVAL ? Verdict::kReadable : Verdict::kCannotTell;
}

bool maskProbeWorks() noexcept {
  int state = g_maskProbe.load(std::memory_order_relaxed);
  if (state == kMaskUntried) {
    const unsigned char readable[kKernelSigset] = {};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address no mapping has, asked about on purpose
    const auto* never = reinterpret_cast<const void*>(std::uintptr_t{16});
    const bool works =
        maskProbeAt(never) == Verdict::kUnreadable && maskProbeAt(readable) == Verdict::kReadable;
    state = works ? kMaskWorks : kMaskUnusable;
    g_maskProbe.store(state, std::memory_order_relaxed);
  }
  return state == kMaskWorks;
}

Verdict probeByMask(const unsigned char* from, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(from);
  const std::uintptr_t last = first + (bytes - 1);
  for (std::uintptr_t start = first & ~(page - 1);; start += page) {
    // A window within this page, over the bytes asked about where they fit.
    const std::uintptr_t window = start > first ? start : first;
    const std::uintptr_t end = start + page - kKernelSigset;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address for the kernel, never dereferenced here
    const Verdict v = maskProbeAt(reinterpret_cast<const void*>(window < end ? window : end));
    if (v != Verdict::kReadable) return v;
    if (last - start < page) return Verdict::kReadable;
  }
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
    ssize_t written = 0;
    {
      [[maybe_unused]] const QuietMemcheck quiet;
      written = write(ends[1], from, chunk);
    }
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
  if (maskProbeWorks()) verdict = probeByMask(from, bytes);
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

// glibc clears its flag when the process makes its first thread.
bool processAlone() noexcept {
  return __libc_single_threaded != 0;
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
