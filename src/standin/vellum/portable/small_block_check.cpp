// The small-block allocator's heap check, over pages of its own.
//
// A page's use (in the pool, carved, holding thread caches) and class
// change only under the pool's lock, and a carved page's blocks and figures
// under its class's lock; only the thread caches change without a lock.
// So the check looks at the pool under the pool's lock, then at each class
// in turn under that class's lock and the pool's (the order every path
// takes them), and each look sees a state that holds together:
//
//   segments  aligned to their size, linked both ways, as many as counted,
//             every page in a known use;
//   the pool  its two lists of free pages linked both ways, their counts,
//             every page on them free, and each segment's counts of its
//             free and resident free pages;
//   classes   every page on a class's list of pages with room carved for
//             that class and with room, and every carved page with room on
//             its class's list;
//   pages     a carved page's end at the end of its last whole block, its
//             carved part ending on a block, its free list inside the carved
//             part, on block boundaries and without a cycle, and its count of
//             blocks in use equal to the blocks carved less those free.
//
// Then every block of a carved page that is neither on the page's free list
// nor waiting in a thread's cache is reported as live. A block in a cache
// is told by its first word, the link to the next block of the cache: null
// or the address of a block of the same class. A live block whose first
// word is such an address would be taken for a cached one and not reported;
// its contents are its owner's, and the pointer blocks, whose first word is
// a size no larger than the block, never look like one.
//
// Blocks above the classes are mapped one by one and not kept anywhere;
// the check does not see them.
#include <sys/mman.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "standin/vellum/small_block_allocator.h"

#ifndef HMEM_SMALL_BLOCKS_FROM_MALLOC
#include "standin/vellum/portable/allocator_state.h"
#endif

namespace vellum::utility {

#ifdef HMEM_SMALL_BLOCKS_FROM_MALLOC

// Every block is the C library's, and the memory tool of the build watches
// it: there is nothing here to walk.
std::size_t SmallBlockAllocator::UsableSize(std::size_t size) noexcept {
  return size;
}

int SmallBlockAllocator::CheckHeap(Problem /*problem*/, LiveBlock /*live*/,
                                   void* /*context*/) noexcept {
  return 0;
}

bool SmallBlockAllocator::SeesBlocks() noexcept {
  return false;
}

#else

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace)

const void* vp(const void* p) {
  return p;
}

// The faults found, each as one line.
class Faults {
 public:
  Faults(SmallBlockAllocator::Problem problem, void* context)
      : problem_(problem), context_(context) {}

  void fault(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    ++count_;
    if (problem_ == nullptr) return;
    char line[224] = "small blocks: ";
    const std::size_t prefix = std::strlen(line);
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
    (void)std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
    va_end(args);
    problem_(line, context_);
  }
  int count() const { return count_; }

 private:
  SmallBlockAllocator::Problem problem_;
  void* context_;
  int count_ = 0;
};

// Calls each(page) for every page of every segment; the pool's lock is
// held.
template <typename Each>
void forEachPage(Each each) {
  std::uint32_t left = g_state.pool.segmentCount;
  for (Segment* s = g_state.pool.segments; s != nullptr && left > 0; s = s->nextSegment, --left) {
    for (std::size_t i = 1; i < kPagesPerSegment; ++i) each(&s->pages[i]);
  }
}

bool isSegment(const Segment* s) noexcept {
  std::uint32_t left = g_state.pool.segmentCount;
  for (const Segment* it = g_state.pool.segments; it != nullptr && left > 0;
       it = it->nextSegment, --left) {
    if (it == s) return true;
  }
  return false;
}

// Whether p is the start of a carved block of class cls: in a known
// segment, on a page carved for that class, inside its carved part.
bool isCarvedBlock(const void* p, std::size_t cls, const Segment* near) noexcept {
  if (p == nullptr) return false;
  const Segment* s = segmentOf(p);
  if (s != near && !isSegment(s)) return false;
  const Page* page = pageOf(p);
  if (page == &s->pages[0] || page->use != kCarved || page->cls != cls) return false;
  const char* memory = memoryOf(const_cast<Page*>(page));
  const auto* at = static_cast<const char*>(p);
  return at < page->bump && static_cast<std::size_t>(at - memory) % kClassSize[cls] == 0;
}

// One page list: linked both ways, as long as it says, every page in the
// state `use`. Calls each(page) for every page on it.
template <typename Each>
void checkPageList(Faults& f, const PageList& list, const char* name, std::uint8_t use,
                   std::uint32_t bound, Each each) {
  std::uint32_t count = 0;
  const Page* prev = nullptr;
  for (const Page* p = list.head; p != nullptr; p = p->next) {
    if (count > bound) {
      f.fault("%s does not end (a cycle)", name);
      return;
    }
    if (!isSegment(segmentOf(p)) || p == &segmentOf(p)->pages[0]) {
      f.fault("%s holds %p, which is no page", name, vp(p));
      return;
    }
    if (p->prev != prev)
      f.fault("%s: page %p has prev %p, expected %p", name, vp(p), vp(p->prev), vp(prev));
    if (p->use != use) f.fault("%s holds page %p, which is in use %u", name, vp(p), p->use);
    each(p);
    prev = p;
    ++count;
  }
  if (list.tail != prev) f.fault("%s ends at %p, its tail says %p", name, vp(prev), vp(list.tail));
  if (list.count != count) f.fault("%s counts %u pages, it holds %u", name, list.count, count);
}

// Copies a block's first bytes. Its owner writes them without a lock (a
// thread handing the block out or giving it back), so the read is one
// snapshot that the caller judges, not a synchronised one: the thread
// sanitizer is told not to count it.
__attribute__((no_sanitize("thread"))) void readHead(const char* block, unsigned char* head) {
  // One load where the machine has one for the whole head, so that a write
  // under way is seen before or after, not half of it.
  using Word = std::uint64_t __attribute__((may_alias));
  static_assert(sizeof(Word) == SmallBlockAllocator::kHeadBytes);
  const Word word = *reinterpret_cast<const Word*>(block);
  std::memcpy(head, &word, sizeof word);
}

// A carved page: its figures and its free list; then its live blocks. The
// page's class's lock and the pool's are held.
void checkCarvedPage(Faults& f, Page* p, SmallBlockAllocator::LiveBlock live, void* context) {
  const std::uint32_t size = kClassSize[p->cls];
  char* memory = memoryOf(p);
  if (p->end != memory + (kPageBytes / size) * size) {
    f.fault("page %p of %u-byte blocks ends at %p, not at its last block", vp(p), size, vp(p->end));
    return;
  }
  if (p->bump < memory || p->bump > p->end ||
      static_cast<std::size_t>(p->bump - memory) % size != 0) {
    f.fault("page %p of %u-byte blocks: its carved part ends at %p, not on a block", vp(p), size,
            vp(p->bump));
    return;
  }
  const auto carved = static_cast<std::uint32_t>(static_cast<std::size_t>(p->bump - memory) / size);
  // A bit for every block of the page on its free list.
  std::array<std::uint64_t, kPageBytes / 16 / 64> onFreeList{};
  std::uint32_t free = 0;
  for (const FreeBlock* b = p->free; b != nullptr; b = b->next) {
    const auto* at = reinterpret_cast<const char*>(b);
    if (at < memory || at >= p->bump || static_cast<std::size_t>(at - memory) % size != 0) {
      f.fault("page %p of %u-byte blocks: its free list holds %p, which is no block of it", vp(p),
              size, vp(b));
      return;
    }
    const std::size_t i = static_cast<std::size_t>(at - memory) / size;
    if ((onFreeList[i / 64] >> (i % 64) & 1) != 0) {
      f.fault("page %p of %u-byte blocks: its free list does not end (a cycle)", vp(p), size);
      return;
    }
    onFreeList[i / 64] |= std::uint64_t{1} << (i % 64);
    ++free;
  }
  if (p->used != carved - free) {
    f.fault("page %p of %u-byte blocks counts %u in use, but %u are carved and %u free", vp(p),
            size, p->used, carved, free);
  }
  if (p->hasRoom != (p->free != nullptr || p->bump != p->end)) {
    f.fault("page %p of %u-byte blocks says it %s room", vp(p), size,
            p->hasRoom ? "has" : "has no");
  }
  if (live == nullptr) return;
  const Segment* segment = segmentOf(p);
  for (std::uint32_t i = 0; i < carved; ++i) {
    if ((onFreeList[i / 64] >> (i % 64) & 1) != 0) continue;
    const char* block = memory + std::size_t{i} * size;
    // Read once: the block's owner may give it back meanwhile, and what
    // decides that it is live is also what the caller reads of it.
    unsigned char head[SmallBlockAllocator::kHeadBytes];
    readHead(block, head);
    void* first = nullptr;
    std::memcpy(&first, head, sizeof first);
    if (first == nullptr || isCarvedBlock(first, p->cls, segment)) continue;  // in a cache
    live(block, size, head, context);
  }
}

}  // namespace

std::size_t SmallBlockAllocator::UsableSize(std::size_t size) noexcept {
  return size > kLargestSmallBlock ? size : kClassSize[classOf(size)];
}

int SmallBlockAllocator::CheckHeap(Problem problem, LiveBlock live, void* context) noexcept {
  Faults f(problem, context);
  PoolState& pool = g_state.pool;
  {
    // Segments, the use of each page, and the pool's free pages.
    const Guard guard(pool.lock);
    std::uint32_t segments = 0;
    const Segment* prevSegment = nullptr;
    for (const Segment* s = pool.segments; s != nullptr; s = s->nextSegment) {
      if (segments > pool.segmentCount) {
        f.fault("the list of segments does not end (a cycle)");
        break;
      }
      if ((reinterpret_cast<std::uintptr_t>(s) & (kSegmentBytes - 1)) != 0) {
        f.fault("segment %p is not aligned to its size", vp(s));
        break;
      }
      if (s->prevSegment != prevSegment) f.fault("segment %p: prev link is broken", vp(s));
      std::uint32_t pooled = 0;
      for (std::size_t i = 1; i < kPagesPerSegment; ++i) {
        const Page* p = &s->pages[i];
        if (p->use == kPooled) {
          ++pooled;
        } else if (p->use == kCarved && p->cls >= kClassCount) {
          f.fault("page %p is carved for class %u, which does not exist", vp(p), p->cls);
        } else if (p->use != kCarved && p->use != kCaches) {
          f.fault("page %p is in no known state (%u)", vp(p), p->use);
        }
      }
      if (s->freePages != pooled) {
        f.fault("segment %p counts %u free pages, it holds %u", vp(s), s->freePages, pooled);
      }
      prevSegment = s;
      ++segments;
    }
    if (segments != pool.segmentCount) {
      f.fault("the list of segments holds %u, %u are counted", segments, pool.segmentCount);
    }
    const std::uint32_t bound = pool.segmentCount * kUsablePages;
    checkPageList(f, pool.returned, "the pool's returned pages", kPooled, bound,
                  [](const Page*) {});
    checkPageList(f, pool.resident, "the pool's resident pages", kPooled, bound,
                  [](const Page*) {});
    std::uint32_t left = pool.segmentCount;
    for (const Segment* s = pool.segments; s != nullptr && left > 0; s = s->nextSegment, --left) {
      std::uint32_t resident = 0;
      std::uint32_t limit = pool.resident.count;
      for (const Page* p = pool.resident.head; p != nullptr && limit > 0; p = p->next, --limit) {
        if (segmentOf(p) == s) ++resident;
      }
      if (s->residentFree != resident) {
        f.fault("segment %p counts %u resident free pages, the pool holds %u of it", vp(s),
                s->residentFree, resident);
      }
    }
  }

  // Each class: its carved pages, their blocks, and its list of pages with
  // room.
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    ClassState& c = g_state.classes[cls];
    const Guard classGuard(c.lock);
    const Guard poolGuard(pool.lock);
    std::uint32_t withRoom = 0;
    forEachPage([&](Page* p) {
      if (p->use != kCarved || p->cls != cls) return;
      checkCarvedPage(f, p, live, context);
      if (p->hasRoom) ++withRoom;
    });
    char name[64];
    (void)std::snprintf(name, sizeof name, "the list of %u-byte pages with room", kClassSize[cls]);
    std::uint32_t onList = 0;
    checkPageList(f, c.withRoom, name, kCarved, pool.segmentCount * kUsablePages,
                  [&](const Page* p) {
                    ++onList;
                    if (p->cls != cls || !p->hasRoom) {
                      f.fault("%s holds page %p, carved for another class or full", name, vp(p));
                    }
                  });
    if (onList != withRoom) {
      f.fault("%s holds %u pages, %u pages of the class have room", name, onList, withRoom);
    }
  }
  return f.count();
}

bool SmallBlockAllocator::SeesBlocks() noexcept {
  return true;
}

#endif  // HMEM_SMALL_BLOCKS_FROM_MALLOC

}  // namespace vellum::utility
