// The small-block allocator's layout over pages of its own, shared by the
// allocator (small_block_allocator.cpp) and its heap check
// (small_block_check.cpp): size classes, segments and pages, the thread
// caches, and the state, in one place.
//
// Locks, in the one order every path takes them: a class's lock (of one
// class at a time), then the pool's; the threads' lock is never held with
// either.
#ifndef HMEM_STANDIN_VELLUM_PORTABLE_ALLOCATOR_STATE_H
#define HMEM_STANDIN_VELLUM_PORTABLE_ALLOCATOR_STATE_H

#include <pthread.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "standin/vellum/small_block_allocator.h"

namespace vellum::utility::detail {

// ---- size classes -----------------------------------------------------------

inline constexpr std::size_t kFineLimit = 1024;
inline constexpr std::size_t kFineClasses = kFineLimit / 16;  // 64
inline constexpr std::size_t kCoarseClasses = 20;             // 1 KiB .. 32 KiB
inline constexpr std::size_t kClassCount = kFineClasses + kCoarseClasses;

constexpr std::array<std::uint32_t, kClassCount> makeClassSizes() {
  std::array<std::uint32_t, kClassCount> sizes{};
  for (std::size_t i = 0; i < kFineClasses; ++i)
    sizes[i] = static_cast<std::uint32_t>((i + 1) * 16);
  std::size_t base = kFineLimit;
  for (std::size_t i = 0; i < kCoarseClasses; i += 4) {
    for (std::size_t k = 1; k <= 4; ++k) {
      sizes[kFineClasses + i + k - 1] = static_cast<std::uint32_t>(base + base * k / 4);
    }
    base *= 2;
  }
  return sizes;
}
inline constexpr std::array<std::uint32_t, kClassCount> kClassSize = makeClassSizes();
static_assert(kClassSize[kClassCount - 1] == SmallBlockAllocator::kLargestSmallBlock);

inline std::size_t classOf(std::size_t size) noexcept {
  if (size <= kFineLimit) return size == 0 ? 0 : (size - 1) >> 4;
  // Above 1 KiB: which doubling, then which quarter of it.
  const std::size_t s = size - 1;
  const auto log = static_cast<unsigned>(std::bit_width(s)) - 1;  // floor(log2(size - 1)), 10..14
  const std::size_t quarter = (s >> (log - 2)) & 3;
  return kFineClasses + std::size_t{log - 10} * 4 + quarter;
}

// Blocks moved between a thread's cache and the pages at a time: about
// 16 KiB, at least 4 and at most 64 blocks. A table, as the free path asks
// for it on every block.
constexpr std::array<std::uint32_t, kClassCount> makeBatches() {
  std::array<std::uint32_t, kClassCount> batches{};
  for (std::size_t c = 0; c < kClassCount; ++c) {
    const std::uint32_t n = 16384 / kClassSize[c];
    batches[c] = n < 4 ? 4 : (n > 64 ? 64 : n);
  }
  return batches;
}
inline constexpr std::array<std::uint32_t, kClassCount> kBatch = makeBatches();

constexpr std::uint32_t batchOf(std::size_t cls) noexcept {
  return kBatch[cls];
}

// ---- segments and pages -------------------------------------------------------

inline constexpr std::size_t kPageShift = 16;
inline constexpr std::size_t kPageBytes = std::size_t{1} << kPageShift;  // 64 KiB
inline constexpr std::size_t kPagesPerSegment = 64;
inline constexpr std::size_t kSegmentBytes = kPageBytes * kPagesPerSegment;  // 4 MiB
inline constexpr std::uint32_t kUsablePages = kPagesPerSegment - 1;          // page 0: the header

// Free pages kept resident for reuse; beyond kResidentHigh the coldest are
// returned to the system until kResidentLow remain.
inline constexpr std::uint32_t kResidentHigh = 32;  // 2 MiB
inline constexpr std::uint32_t kResidentLow = 16;

// A free block's first word links it to the next free block.
struct FreeBlock {
  FreeBlock* next;
};

// A page is, at any time: free in the pool with its memory resident; free
// in the pool with its memory given back (or never touched); carved into
// blocks of one class; or holding thread caches (never freed).
// Page descriptor, one per page, in the segment's header.
//
//   free        the page's freed blocks (while carved), a list through their
//               first words
//   bump, end   [bump, end) has never been handed out since the page joined
//               its class; end is the end of the last whole block
//   next, prev  the class's list of pages with room, or the pool's list the
//               page is on
//   used        blocks handed out: to callers or into thread caches
//   cls         the class, while carved
//   hasRoom     on the class's list (free or bump not exhausted)
//   use         which of the three the page is: in the pool, carved, or
//               holding thread caches (for the heap check)
//
// Everything is changed under the class's lock while carved, under the
// pool's lock otherwise; `use` and `cls` change only under the pool's lock
// (and the class's, when a page joins or leaves a class).
struct Page {
  FreeBlock* free;
  char* bump;
  char* end;
  Page* next;
  Page* prev;
  std::uint32_t used;
  std::uint16_t cls;
  bool hasRoom;
  std::uint8_t use;
};
enum PageUse : std::uint8_t { kPooled, kCarved, kCaches };
static_assert(sizeof(Page) == 5 * sizeof(void*) + 8, "a page descriptor's layout");

// Segment header, at the start of page 0. `freePages` and `residentFree`
// count its pages in the pool (any state / resident), under the pool's lock.
// A segment whose page 0 also holds thread caches (`hostsCaches`) is never
// unmapped. Every mapped segment is on the pool's list of segments, through
// `nextSegment` and `prevSegment`, so the heap check can find every page.
struct Segment {
  std::uint32_t freePages;
  std::uint32_t residentFree;
  std::uint32_t hostsCaches;
  Segment* nextSegment;
  Segment* prevSegment;
  Page pages[kPagesPerSegment];
};
static_assert(sizeof(Segment) <= kPageBytes);

// The segment holding `p`: its address with the low bits cleared, reached
// by stepping back from `p` itself.
inline Segment* segmentOf(const void* p) noexcept {
  const std::size_t into = reinterpret_cast<std::uintptr_t>(p) & (kSegmentBytes - 1);
  return reinterpret_cast<Segment*>(const_cast<char*>(static_cast<const char*>(p)) - into);
}
inline Page* pageOf(const void* p) noexcept {
  const std::size_t into = reinterpret_cast<std::uintptr_t>(p) & (kSegmentBytes - 1);
  return &segmentOf(p)->pages[into >> kPageShift];
}
inline char* memoryOf(Page* page) noexcept {
  Segment* s = segmentOf(page);
  const auto index = static_cast<std::size_t>(page - s->pages);
  return reinterpret_cast<char*>(s) + index * kPageBytes;
}

// An intrusive doubly linked list of pages.
struct PageList {
  Page* head;
  Page* tail;
  std::uint32_t count;

  void pushFront(Page* p) noexcept {
    p->prev = nullptr;
    p->next = head;
    if (head != nullptr) {
      head->prev = p;
    } else {
      tail = p;
    }
    head = p;
    ++count;
  }
  void remove(Page* p) noexcept {
    if (p->prev != nullptr) {
      p->prev->next = p->next;
    } else {
      head = p->next;
    }
    if (p->next != nullptr) {
      p->next->prev = p->prev;
    } else {
      tail = p->prev;
    }
    --count;
  }
};

// A plain mutex, constant-initialised, so the allocator works before and
// after any constructor of the library runs.
class Lock {
 public:
  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class Guard {
 public:
  explicit Guard(Lock& l) noexcept : l_(l) { l_.lock(); }
  ~Guard() { l_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Lock& l_;
};

// ---- thread caches -------------------------------------------------------------

struct ClassList {
  FreeBlock* head;
  std::uint32_t count;
};

// A thread's cache. `live` is the net count of blocks this thread handed
// out; other threads read it for LiveBlocks, hence the atomic (written
// with plain relaxed stores by its own thread only).
struct ThreadCache {
  std::array<ClassList, kClassCount> lists;
  std::atomic<std::ptrdiff_t> live;
  ThreadCache* nextThread;
  ThreadCache* prevThread;
};

// ---- the allocator's state, in one place ----------------------------------------

struct ClassState {
  Lock lock;
  PageList withRoom;  // pages of this class that can hand out a block
};

struct PoolState {
  Lock lock;
  PageList resident;  // free pages, most recently freed first
  PageList returned;  // free pages whose memory went back to the system
  ThreadCache* spareCaches;
  std::uint32_t cachesOut;  // caches handed to threads and not back among the spare
  char* metaNext;           // thread caches are carved from a page of their own
  char* metaEnd;
  Segment* segments;  // every mapped segment, newest first
  std::uint32_t segmentCount;
};

struct ThreadsState {
  Lock lock;
  ThreadCache* threads;                     // caches of live threads
  std::atomic<std::ptrdiff_t> retiredLive;  // net blocks of threads that ended, and of
                                            // calls made without a cache
  pthread_key_t exitKey;
  std::atomic<int> keyState;  // 0 none, 1 being made, 2 made, 3 none possible
};

struct AllocatorState {
  std::array<ClassState, kClassCount> classes;
  PoolState pool;
  ThreadsState threads;
};

extern constinit AllocatorState g_state;

}  // namespace vellum::utility::detail

#endif  // HMEM_STANDIN_VELLUM_PORTABLE_ALLOCATOR_STATE_H
