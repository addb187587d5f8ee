// The lock on platforms with the standard thread library: a word that is 0
// (free), 1 (held) or 2 (held, and someone may be waiting). Taking a free
// lock is one compare-and-swap; a taker that finds it held spins briefly,
// since the manager's critical sections are short, and only then sleeps on
// the word (a futex on Linux), so a busy lock does not convoy its threads
// through the kernel. Releasing wakes a sleeper only when one may exist.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "vendor/zel/zel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HMEM_SPIN_PAUSE() _mm_pause()
#else
#define HMEM_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace Zel {

namespace {
using Word = std::atomic<int>;
static_assert(sizeof(Word) <= CriticalSection::kStorageBytes);
static_assert(Word::is_always_lock_free);

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kContended = 2;
constexpr int kSpins = 200;

Word& wordIn(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<Word*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() noexcept {
  ::new (static_cast<void*>(storage_)) Word(kFree);
}

CriticalSection::~CriticalSection() {
  wordIn(storage_).~Word();
}

void CriticalSection::Acquire() const noexcept {
  Word& w = wordIn(storage_);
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
    w.wait(kContended, std::memory_order_relaxed);
  }
}

std::uintptr_t CriticalSection::CurrentThread() noexcept {
  return static_cast<std::uintptr_t>(pthread_self());
}

void CriticalSection::Release() const noexcept {
  Word& w = wordIn(storage_);
  if (w.exchange(kFree, std::memory_order_release) == kContended) w.notify_one();
}

}  // namespace Zel
