// Reservations and their cache, and an arena's creation and destruction.
//
// An arena is one reservation of address space: the control structure, then
// the block area. Destroyed arenas' reservations are kept (all but their
// first pages given back) and handed out again to arenas of the same size,
// so a zone made and destroyed over and over costs no system call.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "store/platform/portable/arena/internal.h"
#include "store/platform/portable/arena/visibility.h"
#include "store/platform/portable/mutex_guard.h"

namespace hmem::arena {

namespace {

// What a destroyed arena's cached reservation keeps resident at most.
constexpr std::uint32_t kKeptOnDestroy = 64 << 10;

void unmapReservation(void* base, std::size_t length) noexcept {
#if HMEM_ARENA_ASAN
  // Older sanitizer runtimes leave the shadow of unmapped memory as it was;
  // a later mapping at this address must not inherit the poison.
  ASAN_UNPOISON_MEMORY_REGION(base, length);
#endif
  ::munmap(base, length);
}

// Destroyed arenas' reservations, most recent last. Handing one back out
// costs a lock and a few kilobytes of re-initialisation instead of an
// mmap/munmap pair and fresh page faults.
//
// The reservation destroyed last is kept apart from the others (`hot`), so
// that a zone created and destroyed over and over trades one atomic
// exchange each way instead of taking the lock. Its length is the one its
// control structure records.
struct Reservations {
  static constexpr unsigned kSlots = 15;  // with the hot one, 16 reservations in all
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  void* base[kSlots] = {};
  std::size_t length[kSlots] = {};
  unsigned count = 0;
  std::atomic<void*> hot{nullptr};
};
constinit Reservations g_reservations;

using platform::native::MutexGuard;

std::size_t lengthOf(void* base) noexcept {
  return static_cast<Arena*>(base)->mappingBytes;
}

void* takeCachedSlow(std::size_t length) noexcept;
std::pair<void*, std::size_t> putCached(void* base, std::size_t length) noexcept;

void* takeCached(std::size_t length) noexcept {
  void* hot = g_reservations.hot.exchange(nullptr, std::memory_order_acquire);
  if (hot != nullptr) {
    if (lengthOf(hot) == length) return hot;
    // Not the size wanted: it joins the others, as a destroyed arena's does.
    const auto [evicted, evictedLength] = putCached(hot, lengthOf(hot));
    if (evicted != nullptr) unmapReservation(evicted, evictedLength);
  }
  return takeCachedSlow(length);
}

void* takeCachedSlow(std::size_t length) noexcept {
  MutexGuard guard(g_reservations.lock);
  for (unsigned i = g_reservations.count; i-- > 0;) {
    if (g_reservations.length[i] != length) continue;
    void* base = g_reservations.base[i];
    for (unsigned j = i + 1; j < g_reservations.count; ++j) {
      g_reservations.base[j - 1] = g_reservations.base[j];
      g_reservations.length[j - 1] = g_reservations.length[j];
    }
    g_reservations.count -= 1;
    return base;
  }
  return nullptr;
}

// Keeps the reservation; when the cache is full the oldest one is handed
// back for unmapping instead, so sizes in current use stay cached.
std::pair<void*, std::size_t> putCached(void* base, std::size_t length) noexcept {
  void* expected = nullptr;
  if (g_reservations.hot.compare_exchange_strong(expected, base, std::memory_order_release)) {
    return {nullptr, 0};
  }
  MutexGuard guard(g_reservations.lock);
  std::pair<void*, std::size_t> evicted{nullptr, 0};
  if (g_reservations.count == Reservations::kSlots) {
    evicted = {g_reservations.base[0], g_reservations.length[0]};
    for (unsigned j = 1; j < g_reservations.count; ++j) {
      g_reservations.base[j - 1] = g_reservations.base[j];
      g_reservations.length[j - 1] = g_reservations.length[j];
    }
    g_reservations.count -= 1;
  }
  g_reservations.base[g_reservations.count] = base;
  g_reservations.length[g_reservations.count] = length;
  g_reservations.count += 1;
  return evicted;
}

std::size_t reservationLength(std::uint32_t capacity) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t raw = std::size_t{kControlBytes} + capacity + kHeaderBytes;
  return (raw + page - 1) / page * page;
}

}  // namespace

Arena* create(std::size_t maximumBytes, unsigned options) noexcept {
  if (maximumBytes < kMinBlock || maximumBytes > kMaxArenaBytes) return nullptr;
  const std::uint32_t cap = static_cast<std::uint32_t>(maximumBytes) & ~7u;
  const std::size_t length = reservationLength(cap);
  void* base = takeCached(length);
  if (base == nullptr) {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
#ifndef NDEBUG
    // The check compares what went back with what is resident, page by
    // page: no huge page may make pages resident behind the arena's back.
    const int saved = errno;
    (void)::madvise(base, length, MADV_NOHUGEPAGE);
    errno = saved;
#endif
#if HMEM_ARENA_ASAN
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(base) + kControlBytes, cap + kHeaderBytes);
#endif
  }
  // Only the figures and the bitmaps are reset: a list whose bitmap bit is
  // clear is empty whatever its head says, so the heads (most of the
  // structure) are left as a reused reservation has them.
  auto* a = ::new (base) Arena;
  a->magic = kMagic;
  a->capacity = cap;
  a->mappingBytes = static_cast<std::uint32_t>(length);
  a->heldBlocks = 0;
  a->heldBytes = 0;
  a->flBitmap = 0;
  a->options = options;
  std::fill(std::begin(a->slBitmap), std::end(a->slBitmap), 0u);
  std::fill(std::begin(a->quickCounts), std::end(a->quickCounts), std::uint8_t{0});
  a->quickBlocks = 0;
  a->quickBytes = 0;
  a->releasedBytes = 0;
  a->freedSincePass = 0;
  a->keptAfterPass = 0;
  a->inUseAtPass = 0;
  a->residentAtGiveBack = kNever;
  a->releaseClock = 0;
  a->peakSinceGiveBack = 0;
  a->pageBytes = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  a->touchedEnd = kControlBytes;
  HMEM_ARENA_TELL_MEMCHECK(memcheckCreated(a));
  setTag(a, kControlBytes, tagFor(kControlBytes, 0));
  setWord(a, kControlBytes, kFree | (cap >> 3));
  pushFree(a, kControlBytes, cap);
  const std::uint32_t endMark = kControlBytes + cap;
  setTag(a, endMark, tagFor(endMark, 0));
  setWord(a, endMark, 0);
  markPrevFree(a, endMark, cap);
  return a;
}

void destroy(Arena* a) noexcept {
  if (a == nullptr) return;
  const std::size_t length = a->mappingBytes;
  a->magic = 0;
  poison(a, kControlBytes, a->touchedEnd);
  // The reservation is kept for the next arena, its pages are not: all but
  // the first kKeptOnDestroy bytes go back, so a small arena made and
  // destroyed over and over still costs no system call, and the cached
  // reservations hold at most that much each.
  const std::uint32_t page = a->pageBytes;
  const std::uint32_t touched = (a->touchedEnd + page - 1) & ~(page - 1);
  if (touched > kKeptOnDestroy) (void)returnPages(a, kKeptOnDestroy, touched);
  HMEM_ARENA_TELL_MEMCHECK(memcheckDestroyed(a));
  const auto [evicted, evictedLength] = putCached(a, length);
  if (evicted == nullptr) return;
  unmapReservation(evicted, evictedLength);
}

std::size_t cachedReservations() noexcept {
  MutexGuard guard(g_reservations.lock);
  return g_reservations.count +
         (g_reservations.hot.load(std::memory_order_acquire) != nullptr ? 1 : 0);
}

void releaseCachedReservations() noexcept {
  if (void* hot = g_reservations.hot.exchange(nullptr, std::memory_order_acquire)) {
    unmapReservation(hot, lengthOf(hot));
  }
  MutexGuard guard(g_reservations.lock);
  for (unsigned i = 0; i < g_reservations.count; ++i) {
    unmapReservation(g_reservations.base[i], g_reservations.length[i]);
  }
  g_reservations.count = 0;
}

void lockReservationsForFork() noexcept {
  pthread_mutex_lock(&g_reservations.lock);
}

void unlockReservationsAfterFork() noexcept {
  pthread_mutex_unlock(&g_reservations.lock);
}

}  // namespace hmem::arena
