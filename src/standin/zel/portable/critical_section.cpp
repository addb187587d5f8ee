// The lock on Linux: a word that is 0 (free), 1 (held) or 2 (held, and
// someone may be waiting). Taking a free lock is one compare-and-swap; a
// taker that finds it held spins briefly, since the manager's critical
// sections are short, and only then sleeps on the word (a futex), so a busy
// lock does not convoy its threads through the kernel.
//
// Releasing an uncontended lock is one plain store, not a read-modify-write:
// an atomic read-modify-write waits for every store the critical section
// made to reach the cache, and with a large store most of those miss, so a
// second barrier per operation would cost more than the rest of the
// release. The store leaves one window: a taker that marks the word
// contended just after the releaser read it as merely held, and whose sleep
// begins before the releaser's store is visible, sleeps on a free lock
// with nobody to wake it. So sleepers never sleep for good: each sleep ends
// after kSleepNanos at the latest, and the sleeper looks again. A release
// that finds the word contended clears it with an exchange and wakes one
// sleeper.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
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
constexpr long kSleepNanos = 1000000;  // 1 ms: the most a lost wakeup costs

// The word lives in the section's storage, whose zero bytes are kFree.
std::atomic_ref<int> wordIn(unsigned char* storage) noexcept {
  return std::atomic_ref<int>(*std::launder(reinterpret_cast<int*>(storage)));
}

int* addressIn(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<int*>(storage));
}

void sleepWhile(unsigned char* storage, int value) noexcept {
  timespec bound{0, kSleepNanos};
  syscall(SYS_futex, addressIn(storage), FUTEX_WAIT_PRIVATE, value, &bound, nullptr, 0);
}

void wakeOne(unsigned char* storage) noexcept {
  syscall(SYS_futex, addressIn(storage), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

void CriticalSection::Acquire() const noexcept {
  std::atomic_ref<int> w = wordIn(storage_);
  int expected = kFree;
  if (w.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                std::memory_order_relaxed)) {
    return;
  }
  for (int i = 0; i < kSpins; ++i) {
    HMEM_SPIN_PAUSE();
    if (w.load(std::memory_order_relaxed) == kFree) {
      expected = kFree;
      if (w.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
        return;
      }
    }
  }
  // Sleep until woken; whoever takes the lock from here on marks it
  // contended, so its release wakes the next sleeper.
  while (w.exchange(kContended, std::memory_order_acquire) != kFree) {
    sleepWhile(storage_, kContended);
  }
}

std::uintptr_t CriticalSection::CurrentThread() noexcept {
  return static_cast<std::uintptr_t>(pthread_self());
}

void CriticalSection::Release() const noexcept {
  std::atomic_ref<int> w = wordIn(storage_);
  if (w.load(std::memory_order_relaxed) == kHeld) {
    w.store(kFree, std::memory_order_release);
    return;
  }
  if (w.exchange(kFree, std::memory_order_release) == kContended) wakeOne(storage_);
}

}  // namespace Zel
