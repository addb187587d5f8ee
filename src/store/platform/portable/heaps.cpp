// Private heaps, as bounded views over shared arenas.
//
// Every heap is a view of one shared arena (a space): its blocks are blocks
// of the space, tagged with the view's owner number, and the view keeps
// the bytes they occupy and their count. A view refuses an allocation by
// its own measure, exactly when the footprints of its blocks would pass its
// maximum, so a heap never grows past its maximum (save the sliver a block
// may take beside it, 8 bytes at most, which leaves the view no room) and
// purge-and-retry is as real here as with the system's heaps. The blocks of all views interleave
// in the space: a block freed in one heap serves the next allocation of any
// other, while its memory is still in the cache, and making or destroying a
// heap costs a few stores instead of a reservation.
//
// Spaces are reserved as needed (kSpaceBytes of address space each, pages
// touched only as they are used). Each space holds the maxima of all its
// views, so a view's room is never room another view has taken: a new view
// goes to the newest space when it can still hold one more view's maximum
// (with the sliver a view may pass it by), else a new space is reserved.
// What one view frees serves the others meanwhile. A view's room can still
// be cut up by the blocks around it, so what a heap reports it can place is
// the lesser of its room and the largest free block of its space. A space
// with no views left is released, save the newest. A
// heap whose maximum passes kSharedLimit (the record pool's, whose blocks
// are never freed) gets a space of its own, so that what lives for ever
// does not sit among blocks that come and go.
// View records live in pages of their own, outside the spaces, so that a
// space holds nothing but the heaps' blocks; a destroyed heap's record is
// kept for the next one, with its number (the owner its blocks are tagged
// with), last in, first out. At an unload, with no heap left, the kept
// space and the record pages go back to the system (giveBackKeptHeaps).
//
// The heaps share memory, so every use of every heap must be serialized by
// the caller (the store uses them under its lock only).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "store/platform/platform.h"
#include "store/platform/portable/arena.h"
#include "store/platform/portable/unload.h"

namespace hmem::platform::native {

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr std::size_t kSpaceBytes = arena::kMaxArenaBytes;
#else
constexpr std::size_t kSpaceBytes = std::size_t{64} << 20;
#endif
constexpr std::size_t kMaxSpaces = 64;
constexpr std::size_t kSharedLimit = std::size_t{1} << 20;

struct Space;

// A heap: a view of a space.
struct View {
  Space* space;         // null while the record is kept for reuse
  std::uint32_t owner;  // the tag of its blocks, 1 and up
  std::uint32_t limit;  // the bytes its blocks may occupy: its maximum
  // The bytes its blocks occupy, headers included (bits 0-31), and their
  // count (bits 32-63): one add or subtract keeps both on every allocation
  // and release.
  std::uint64_t tally;
  View* nextFree;           // kept records of destroyed views
  std::uint64_t checkedIn;  // the walk of its space its last check was served from
};

// View records, carved from pages of kViewPageBytes as needed. Each page
// starts with the address of the page made before it, so that every page
// can be found and given back.
constexpr std::size_t kViewPageBytes = 65536;
struct alignas(16) ViewPage {
  ViewPage* previous;
};
static_assert(sizeof(ViewPage) == 16 && sizeof(ViewPage) % alignof(View) == 0);

// What the last check of a space found, and the space's state then.
struct CheckMemo {
  std::uint64_t stamp;  // the space's stamp when checked; 0: never
  std::uint64_t walk;   // which walk of all spaces' it is
  bool sound;
  char problem[160];
  arena::OwnerTally* tallies;  // by owner, [0, owners)
  std::size_t owners;
};

struct Space {
  arena::Arena* arena;
  std::uint32_t liveViews;
  std::size_t reserved;  // the live views' maxima, each with kViewSliver
  std::uint64_t stamp;   // counts changes, so a check can be reused
  CheckMemo memo;
};

// Spaces sit in fixed slots (views point at theirs); a released space's
// slot is reused.
struct HeapsState {
  Space spaces[kMaxSpaces];
  Space* newest;  // where new views go
  View* freeViews;
  ViewPage* viewPages;  // the newest page of view records
  char* viewNext;       // the rest of it
  char* viewEnd;
  std::uint32_t nextOwner = 1;  // the next owner number never handed out
  std::uint64_t walks = 0;      // walks of a space by the check, all spaces
};
constinit HeapsState g_heaps{};

View* viewOf(HeapId heap) noexcept {
  return reinterpret_cast<View*>(heap);
}

constexpr std::uint64_t kOneBlock = std::uint64_t{1} << 32;
std::uint32_t usedIn(const View& v) noexcept {
  return static_cast<std::uint32_t>(v.tally);
}
std::uint32_t blocksIn(const View& v) noexcept {
  return static_cast<std::uint32_t>(v.tally >> 32);
}

// Bytes a block of n occupies, or more than any view holds.
std::size_t footprintOf(std::size_t n) noexcept {
  return arena::footprint(n);
}

// What a view may occupy beyond its maximum: a block that took the sliver
// beside it (see arena::footprint) may carry it 8 bytes past.
constexpr std::size_t kViewSliver = 8;

// The bytes of footprint the view may still take. A view carried past its
// maximum by a sliver has no room at all.
std::uint32_t roomIn(const View& v) noexcept {
  const std::uint32_t used = usedIn(v);
  return used < v.limit ? v.limit - used : 0;
}

// The largest request whose footprint fits in `room` bytes.
std::size_t fitFor(std::size_t room) noexcept {
  if (room < 16) return 0;
  return (room & ~(arena::kGrain - 1)) - 8;
}

// fitFor(roomIn(v)), with one test: a view left less than 16 bytes of room
// fits nothing.
std::size_t fitIn(const View& v) noexcept {
  const std::uint32_t used = usedIn(v);
  if (v.limit < used + 16) return 0;
  return ((v.limit - used) & ~(arena::kGrain - 1)) - 8;
}

void forgetMemo(Space& s) noexcept {
  pagesFree(s.memo.tallies, s.memo.owners * sizeof(arena::OwnerTally));
  s.memo = CheckMemo{};
}

Space* newSpace(bool own, std::size_t bytes) noexcept {
  HeapsState& h = g_heaps;
  for (Space& s : h.spaces) {
    if (s.arena != nullptr) continue;
    // A heap of its own needs its view record and blocks of its maximum.
    arena::Arena* a = arena::create(bytes, own ? 0u : unsigned{arena::kQuick});
    if (a == nullptr) return nullptr;
    s = Space{};
    s.arena = a;
    if (!own) h.newest = &s;
    return &s;
  }
  return nullptr;
}

// A space with no views gives its memory back; its view records go with it.
void releaseSpace(Space& s) noexcept {
  arena::destroy(s.arena);
  forgetMemo(s);
  s = Space{};
}

// Releases a space left without views, unless it is the newest, which only
// gives its free pages back.
void releaseIfUnused(Space& s) noexcept {
  if (s.liveViews != 0) return;
  if (&s == g_heaps.newest) {
    arena::trim(s.arena);
    return;
  }
  releaseSpace(s);
}

// A view of the space was destroyed, or left idle (kept with next to
// nothing in it). Blocks waiting on the quick lists that outnumber what is
// live are left over from a burst that is over: merged, they leave the
// space whole again for the heaps to come. A space left with no views
// gives back what releaseIfUnused gives; one left with only the idle view,
// which keeps it, gives its free pages back.
void afterLastUse(Space& s, bool idle) noexcept {
  if (arena::quickBlocks(s.arena) > 8 * arena::liveBlocks(s.arena) + 64) arena::settle(s.arena);
  if (!idle) {
    releaseIfUnused(s);
  } else if (s.liveViews == 1) {
    arena::trim(s.arena);
  }
}

// The space a new view of `limit` bytes goes to.
Space* spaceFor(std::size_t limit) noexcept {
  if (limit > kSharedLimit) {
    // Room for the view's record too, and the heap's blocks' headers are
    // within its maximum already.
    return newSpace(true, limit + 256);
  }
  Space* newest = g_heaps.newest;
  if (newest != nullptr &&
      arena::capacity(newest->arena) - newest->reserved >= limit + kViewSliver) {
    return newest;
  }
  Space* previous = newest;
  Space* made = newSpace(false, kSpaceBytes);
  if (made != nullptr && previous != nullptr) releaseIfUnused(*previous);
  return made;
}

// A view record: a kept one, or a new one with the next owner number.
View* takeView() noexcept {
  HeapsState& h = g_heaps;
  if (View* v = h.freeViews) {
    h.freeViews = v->nextFree;
    return v;
  }
  if (h.nextOwner > arena::kMaxOwner) return nullptr;
  if (static_cast<std::size_t>(h.viewEnd - h.viewNext) < sizeof(View)) {
    void* page = pagesAlloc(kViewPageBytes);
    if (page == nullptr) return nullptr;
    h.viewPages = ::new (page) ViewPage{h.viewPages};
    h.viewNext = static_cast<char*>(page) + sizeof(ViewPage);
    h.viewEnd = static_cast<char*>(page) + kViewPageBytes;
  }
  auto* v = ::new (static_cast<void*>(h.viewNext)) View{};
  h.viewNext += sizeof(View);
  v->owner = h.nextOwner++;
  return v;
}

}  // namespace

HeapId heapCreate(std::uint32_t /*options*/, std::size_t /*initialSize*/,
                  std::size_t maximumSize) noexcept {
  if (maximumSize == 0 || maximumSize > kSpaceBytes / 2) return nullptr;
  View* v = takeView();
  if (v == nullptr) return nullptr;
  Space* s = spaceFor(maximumSize);
  if (s == nullptr) {
    v->nextFree = g_heaps.freeViews;
    g_heaps.freeViews = v;
    return nullptr;
  }
  v->space = s;
  v->limit = static_cast<std::uint32_t>(maximumSize);
  v->tally = 0;
  v->nextFree = nullptr;
  ++s->liveViews;
  s->reserved += maximumSize + kViewSliver;
  ++s->stamp;
  return reinterpret_cast<HeapId>(v);
}

void heapDestroy(HeapId heap) noexcept {
  View* v = viewOf(heap);
  if (v == nullptr) return;
  Space* s = v->space;
  if (blocksIn(*v) != 0) arena::releaseOwned(s->arena, v->owner);
  s->reserved -= v->limit + kViewSliver;
  v->space = nullptr;
  v->tally = 0;
  v->nextFree = g_heaps.freeViews;
  g_heaps.freeViews = v;
  --s->liveViews;
  ++s->stamp;
  afterLastUse(*s, false);
}

void heapIdle(HeapId heap) noexcept {
  Space& s = *viewOf(heap)->space;
  ++s.stamp;
  afterLastUse(s, true);
}

namespace {

// A block placed in the view: its count and the bytes it occupies.
void countPlaced(View* v, std::size_t occupied) noexcept {
  v->tally += kOneBlock + occupied;
  ++v->space->stamp;
}

// heapAlloc past the quick lists: everything but a plain request that a
// block waiting on one serves. Out of line, so that the quick path does
// not save and restore the registers this needs.
[[gnu::noinline]] void* heapAllocFurther(View* v, std::uint32_t flags, std::size_t bytes) noexcept {
  std::size_t occupied = 0;
  const bool zero = (flags & kHeapZeroMemory) != 0;
  void* block = nullptr;
  if ((flags & kHeapPlaceCompact) == 0) {
    block = arena::allocateWithin(v->space->arena, bytes, zero, v->owner, roomIn(*v), occupied);
  } else if (const std::size_t need = footprintOf(bytes);
             need != arena::kInvalidSize && need <= roomIn(*v)) {
    block = arena::allocateCompact(v->space->arena, bytes, zero, v->owner, &occupied);
  }
  if (block == nullptr) return nullptr;
  countPlaced(v, occupied);
  return block;
}

}  // namespace

void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes) noexcept {
  View* v = viewOf(heap);
  if ((flags & (kHeapPlaceCompact | kHeapZeroMemory)) == 0) {
    arena::Arena* a = v->space->arena;
    if (const std::uint32_t need = arena::quickFit(a, bytes, roomIn(*v)); need != 0) {
      // Counted first, so that the view is done with before the block is
      // taken.
      const std::uint32_t owner = v->owner;
      countPlaced(v, need);
      return arena::takeQuick(a, need, bytes, owner);
    }
  }
  return heapAllocFurther(v, flags, bytes);
}

void* heapReAlloc(HeapId heap, std::uint32_t /*flags*/, void* block, std::size_t bytes) noexcept {
  View* v = viewOf(heap);
  arena::Resized r{};
  void* resized = arena::reallocateOf(v->space->arena, block, bytes, v->owner, roomIn(*v), r);
  // Counted even when it fails: the attempt may have merged blocks waiting
  // on the quick lists.
  ++v->space->stamp;
  if (resized == nullptr) return nullptr;
  v->tally = v->tally - r.had + r.now;
  return resized;
}

bool heapFree(HeapId heap, std::uint32_t /*flags*/, void* block) noexcept {
  return heapSizeAndFree(heap, 0, block).freed();
}

std::size_t heapSize(HeapId heap, std::uint32_t /*flags*/, const void* block) noexcept {
  View* v = viewOf(heap);
  arena::Description d{};
  if (!arena::describe(v->space->arena, block, d) || d.owner != v->owner)
    return arena::kInvalidSize;
  return d.requested;
}

Freed heapSizeAndFree(HeapId heap, std::uint32_t /*flags*/, void* block) noexcept {
  View* v = viewOf(heap);
  arena::Released r{};
  if (!arena::releaseOf(v->space->arena, block, v->owner, r)) return Freed{Freed::kNotFreed};
  v->tally -= kOneBlock + r.occupied;
  ++v->space->stamp;
  return Freed{r.requested};
}

// The view's own measure (see heapLargestFit).
std::size_t heapRoomFit(HeapId heap) noexcept {
  return fitIn(*viewOf(heap));
}

void heapsHoldPages(bool hold) noexcept {
  for (Space& s : g_heaps.spaces) {
    if (s.arena != nullptr) arena::holdPages(s.arena, hold);
  }
}

std::size_t heapBlockCount(HeapId heap) noexcept {
  return blocksIn(*viewOf(heap));
}

// What the view's bound leaves room for, unless the space it shares is cut
// up too finely to place that: then the space's largest free block, once
// the blocks waiting on its quick lists have merged (what an allocation
// that finds no room does first).
std::size_t heapLargestFit(HeapId heap) noexcept {
  View* v = viewOf(heap);
  const std::size_t room = fitIn(*v);
  arena::Arena* a = v->space->arena;
  std::size_t free = fitFor(arena::largestFreeBlock(a));
  if (free < room && arena::quickBlocks(a) != 0) {
    arena::settle(a);
    ++v->space->stamp;
    free = fitFor(arena::largestFreeBlock(a));
  }
  return free < room ? free : room;
}

void giveBackKeptHeaps() noexcept {
  HeapsState& h = g_heaps;
  bool viewsLive = false;
  for (Space& s : h.spaces) {
    if (s.arena == nullptr) continue;
    if (s.liveViews != 0) {
      viewsLive = true;
      continue;
    }
    if (&s == h.newest) h.newest = nullptr;
    releaseSpace(s);
  }
  // A live heap's record sits in these pages, among the kept ones.
  if (viewsLive) return;
  for (ViewPage* page = h.viewPages; page != nullptr;) {
    ViewPage* previous = page->previous;
    pagesFree(page, kViewPageBytes);
    page = previous;
  }
  h = HeapsState{};
}

bool heapCheck(HeapId heap, char* text, std::size_t room) noexcept {
  View* v = viewOf(heap);
  Space& s = *v->space;
  CheckMemo& m = s.memo;
  // A check of every heap walks each space once for all its views: a walk
  // serves the views of its space until the space changes, or until a view
  // it has served asks again (a new check, which must look at what the host
  // may have written since).
  if (m.stamp != s.stamp + 1 || v->checkedIn == m.walk) {
    forgetMemo(s);
    m.owners = g_heaps.nextOwner;
    m.tallies = static_cast<arena::OwnerTally*>(pagesAlloc(m.owners * sizeof(arena::OwnerTally)));
    m.sound = arena::check(s.arena, m.problem, sizeof m.problem, m.tallies,
                           m.tallies != nullptr ? m.owners : 0);
    m.stamp = s.stamp + 1;
    m.walk = ++g_heaps.walks;
  }
  v->checkedIn = m.walk;
  const char* problem = nullptr;
  char line[160];
  if (!m.sound) {
    problem = m.problem;
  } else if (s.reserved > arena::capacity(s.arena)) {
    problem = "the views' maxima exceed their space";
  } else if (m.tallies != nullptr && v->owner < m.owners &&
             (m.tallies[v->owner].blocks != blocksIn(*v) ||
              m.tallies[v->owner].bytes != usedIn(*v))) {
    (void)std::snprintf(line, sizeof line,
                        "the view counts %u blocks of %u bytes, its space %zu of %zu", blocksIn(*v),
                        usedIn(*v), m.tallies[v->owner].blocks, m.tallies[v->owner].bytes);
    problem = line;
  } else if (usedIn(*v) > v->limit + 8 * blocksIn(*v)) {
    problem = "the view holds more than its maximum";
  }
  if (problem == nullptr) return true;
  if (text != nullptr && room != 0) {
    const std::size_t n = std::strlen(problem) < room ? std::strlen(problem) : room - 1;
    std::memcpy(text, problem, n);
    text[n] = '\0';
  }
  return false;
}

}  // namespace hmem::platform::native
