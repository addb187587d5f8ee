// The lock on Linux: a word that is 0 (free), 1 (held) or 2 (held, and
// someone may be waiting). Taking a free lock is one compare-and-swap; a
// taker that finds it held spins briefly, since the manager's critical
// sections are short, and only then sleeps on the word (a futex), so a busy
// lock does not convoy its threads through the kernel.
//
// A sleeper marks the word 2 with an exchange before it sleeps, and sleeps
// only while the word still reads 2; a release exchanges the word for 0 and
// wakes one sleeper when it read 2. Either the release's exchange comes
// after the sleeper's, and sees the mark, or before it, and the sleeper's
// exchange finds the lock free: no wake-up is lost, and sleepers sleep
// until woken, without a timeout. That costs the uncontended pair two
// atomic read-modify-writes, as any futex lock does; a plain store for the
// release would save one barrier, and lose exactly this guarantee.
//
// While the process has one thread, as glibc's `__libc_single_threaded`
// says, no one can contend: taking the lock is a load that finds it free and
// a plain store, and releasing it a plain store, which spares the pair its
// two barriers (glibc's own allocator skips its atomics on the same word).
// The word is the same in both forms, so a thread made while the lock is
// held finds it held and sleeps as above; the holder, whose own thread
// creation cleared the flag, then releases by the exchange and wakes it. A
// release never goes by what its taking did: a plain release happens only
// when no other thread exists to be sleeping. A taker that finds the word
// held while alone (a call back into the library from under the lock) still
// waits as it always did, rather than enter a section already entered.
//
// The futex calls fail harmlessly (EAGAIN when the word changed first,
// EINTR for a signal), and the lock gives the caller back its errno.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "standin/zel/zel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HMEM_SPIN_PAUSE() _mm_pause()
#else
#define HMEM_SPIN_PAUSE() sched_yield()
#endif

namespace Zel {

namespace {
static_assert(sizeof(int) <= CriticalSection::kStorageBytes);
static_assert(std::atomic_ref<int>::is_always_lock_free);

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kContended = 2;
constexpr int kSpins = 200;

// The word lives in the section's storage, whose zero bytes are kFree.
std::atomic_ref<int> wordIn(unsigned char* storage) noexcept {
  return std::atomic_ref<int>(*std::launder(reinterpret_cast<int*>(storage)));
}

int* addressIn(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<int*>(storage));
}

void sleepWhile(unsigned char* storage, int value) noexcept {
  const int saved = errno;
  syscall(SYS_futex, addressIn(storage), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  errno = saved;
}

void wakeOne(unsigned char* storage) noexcept {
  const int saved = errno;
  syscall(SYS_futex, addressIn(storage), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved;
}

bool alone() noexcept {
  return __libc_single_threaded != 0;
}

// The wait of a taker that found the lock held: spin, then sleep.
[[gnu::noinline]] void acquireHeld(unsigned char* storage) noexcept {
  std::atomic_ref<int> w = wordIn(storage);
  for (int i = 0; i < kSpins; ++i) {
    HMEM_SPIN_PAUSE();
    if (w.load(std::memory_order_relaxed) == kFree) {
      int expected = kFree;
      if (w.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
        return;
      }
    }
  }
  // Sleep until woken; whoever takes the lock from here on marks it
  // contended, so its release wakes the next sleeper.
  while (w.exchange(kContended, std::memory_order_acquire) != kFree) {
    sleepWhile(storage, kContended);
  }
}
}  // namespace

void CriticalSection::Acquire() const noexcept {
  std::atomic_ref<int> w = wordIn(storage_);
  if (alone() && w.load(std::memory_order_relaxed) == kFree) {
    w.store(kHeld, std::memory_order_relaxed);
    return;
  }
  int expected = kFree;
  if (!w.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                 std::memory_order_relaxed)) {
    acquireHeld(storage_);
  }
}

bool CriticalSection::TryAcquire() const noexcept {
  int expected = kFree;
  return wordIn(storage_).compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
}

std::uintptr_t CriticalSection::CurrentThread() noexcept {
  return static_cast<std::uintptr_t>(pthread_self());
}

void CriticalSection::Release() const noexcept {
  if (alone()) {
    wordIn(storage_).store(kFree, std::memory_order_relaxed);
    return;
  }
  if (wordIn(storage_).exchange(kFree, std::memory_order_release) == kContended) wakeOne(storage_);
}

}  // namespace Zel
