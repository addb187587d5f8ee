// The block format's operations: the size classes and free lists, merging
// and carving, and on them the arena's allocation, resizing and release.
//
// The layout of a block (header, links, footer) and of the control
// structure is in internal.h, with the accessors; here is what is done
// with them. A free block sits on the list of its size class (two levels:
// exact sizes below 256 bytes, 32 classes per power of two above), found
// in O(1) through the bitmaps; a released block merges at once with its
// free neighbours, and an allocation carves what it needs from the start
// of a free block, leaving the rest free when it can stand alone. Growth
// tries, in order: in place into a free successor, a move, and last a slide
// down over a free predecessor.
#include <cassert>
#include <cstring>

#include "store/platform/portable/arena/internal.h"
#include "store/platform/portable/arena/quick_lists.h"
#include "store/platform/portable/arena/visibility.h"

namespace hmem::arena {

namespace {

// Takes the free block at b off list (fl, sl); returns how many of its
// bytes went back to the system, which the arena no longer counts.
inline std::uint32_t unlinkFrom(Arena* a, std::uint32_t b, unsigned fl, unsigned sl) noexcept {
  const std::uint32_t w = wordOf(a, b);
  const std::uint32_t released = releasedIn(a, b, w);
  a->releasedBytes -= released;
  const std::uint32_t next = freeNext(a, b);
  const std::uint32_t prev = freePrev(a, b);
  if (next != 0) setFreePrev(a, next, prev);
  if (prev != 0) {
    setFreeNext(a, prev, next);
  } else {
    a->heads[fl][sl] = next;
    if (next == 0) {
      a->slBitmap[fl] &= ~(1u << sl);
      if (a->slBitmap[fl] == 0) a->flBitmap &= ~(1u << fl);
    }
  }
  return released;
}

inline std::uint32_t unlink(Arena* a, std::uint32_t b, std::uint32_t size) noexcept {
  unsigned fl, sl;
  classOf(size, fl, sl);
  return unlinkFrom(a, b, fl, sl);
}

// A free block of at least `need` bytes, or 0; (fl, sl) is its list.
inline std::uint32_t findFree(const Arena* a, std::uint32_t need, unsigned& fl,
                              unsigned& sl) noexcept {
  // Good fit: start at the first class whose every block is big enough.
  std::uint32_t target = need;
  if (need >= kSmallLimit) target += (1u << (log2Floor(need) - kSlLog2)) - 1;
  classOf(target, fl, sl);
  if (fl < kFlCount) {
    std::uint32_t slMap = a->slBitmap[fl] & (~0u << sl);
    if (slMap == 0) {
      const std::uint32_t flMap = a->flBitmap & (~0u << (fl + 1));
      if (flMap != 0) {
        fl = static_cast<unsigned>(std::countr_zero(flMap));
        slMap = a->slBitmap[fl];
      }
    }
    if (slMap != 0) {
      sl = static_cast<unsigned>(std::countr_zero(slMap));
      return a->heads[fl][sl];
    }
  }
  // The good-fit start skips the request's own class, which may still hold
  // a block that fits (in a nearly full arena often the only one). Small
  // classes are exact sizes and were not skipped.
  if (need < kSmallLimit) return 0;
  classOf(need, fl, sl);
  for (std::uint32_t b = headOf(a, fl, sl); b != 0; b = freeNext(a, b)) {
    if (freeSize(wordOf(a, b)) >= need) return b;
  }
  return 0;
}

// Marks the free block at b (word w, not marked) as holding `released`
// bytes given back, at most what its interior holds.
inline void markReleased(Arena* a, std::uint32_t b, std::uint32_t w,
                         std::uint32_t released) noexcept {
  released = std::min(released, interiorBytes(a, b, b + freeSize(w)));
  if (released == 0) return;
  store(a, b + kReleasedAt, released);
  setWord(a, b, w | kReleased);
  a->releasedBytes += released;
}

// Turns the span [b, b + avail), whose successor is live, into a live block
// of `need` bytes holding `requested`, freeing what is left when it can stand
// alone. Returns the block's size. The block's tag (its owner) is the
// caller's to set. What is left was free already: it keeps the stamp of the
// free block the span's end came from (`restTag`), and of the bytes that
// block had given back (`released`) those that lie in its own interior. Which
// pages of a merged block went back is not known, so every byte of the span
// before that interior (the new block, and the page the new header lands
// on) counts as one that did: what is left may count fewer than it holds,
// which a later pass puts right, never more.
inline std::uint32_t carve(Arena* a, std::uint32_t b, std::uint32_t avail, std::uint32_t need,
                           std::uint32_t requested, std::uint32_t prevFreeBits,
                           std::uint32_t released, std::uint32_t restTag) noexcept {
  const std::uint32_t end = b + avail;
  const std::uint32_t rest = avail - need;
  if (rest >= kMinBlock) {
    const std::uint32_t r = b + need;
    setTag(a, r, tagFor(r, ownerIn(restTag)));
    setWord(a, r, kFree | (rest >> 3));
    pushFree(a, r, rest);
    const std::uint32_t taken = interiorFrom(a, r) - b;
    if (released > taken) markReleased(a, r, kFree | (rest >> 3), released - taken);
    markPrevFree(a, end, rest);
    setWord(a, b, requested | prevFreeBits);
    return need;
  }
  clearPrevFree(a, end);
  setWord(a, b, requested | prevFreeBits | absorbedBits(rest));
  return avail;
}

// Frees the span [b, b + size), merging it with free neighbours; returns the
// size of the free block it ends up in, and its start in *start.
inline std::uint32_t freeSpan(Arena* a, std::uint32_t b, std::uint32_t size, bool prevFree,
                              std::uint32_t* start = nullptr) noexcept {
  // What the neighbours had given back, the merged block holds still.
  std::uint32_t released = 0;
  if (prevFree) {
    const std::uint32_t prevSize = prevSizeOf(a, b);
    const std::uint32_t p = b - prevSize;
    released += unlink(a, p, prevSize);
    // The merged header stays behind inside the free block; marking it free
    // lets a second release of the same pointer be refused.
    setWord(a, b, kFree);
    b = p;
    size += prevSize;
  }
  std::uint32_t next = b + size;
  const std::uint32_t nextWord = wordOf(a, next);
  if (nextWord & kFree) {
    const std::uint32_t nextSize = freeSize(nextWord);
    released += unlink(a, next, nextSize);
    size += nextSize;
    next += nextSize;
  }
  // The live successor's guard is written anew, as its predecessor's footer
  // now is: an overrun of the freed block's last byte into it is forgotten
  // rather than left to refuse the successor's own release.
  setTag(a, next, (tagOf(a, next) & 0xFFFF0000u) | guardKey(next));
  setTag(a, b, tagFor(b, stampNow(a)));
  setWord(a, b, kFree | (size >> 3));
  markPrevFree(a, next, size);
  pushFree(a, b, size);
  if (released != 0) markReleased(a, b, kFree | (size >> 3), released);
  if (start != nullptr) *start = b;
  return size;
}

// The header offset of `block` when its place could be a block's in `a`:
// inside the block area and aligned.
inline bool headerAt(const Arena* a, const void* block, std::uint32_t& b) noexcept {
  // A null block lands far past the area, as every pointer below it does.
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(block) -
                              reinterpret_cast<std::uintptr_t>(a) - (kControlBytes + kHeaderBytes);
  if ((data & (kGrain - 1)) != 0 || data > a->capacity - kMinBlock) return false;
  b = static_cast<std::uint32_t>(data) + kControlBytes;
  return true;
}

// Whether the live block at b, of word w, is consistent with both physical
// neighbours: its end inside the area, its successor not told it is free,
// and, when it says its predecessor is free, a free block there of the
// size its footer says. Reads only.
inline bool soundBeside(const Arena* a, std::uint32_t b, std::uint32_t w) noexcept {
  const std::uint32_t end = b + liveSize(w);
  if (end > kControlBytes + a->capacity) return false;
  if (probe(a, end + offsetof(BlockHeader, word)) & kPrevFree) return false;
  if (w & kPrevFree) {
    if (b - kControlBytes < kMinBlock) return false;
    const std::uint32_t prevSize = (w & kPrevMin) ? kMinBlock : probe(a, b - kFooterBytes);
    if (prevSize < kMinBlock || (prevSize & 7) != 0 || prevSize > b - kControlBytes) return false;
    const std::uint32_t p = b - prevSize;
    const std::uint32_t prevWord = probe(a, p + offsetof(BlockHeader, word));
    if ((prevWord & ~kReleased) != (kFree | (prevSize >> 3))) {
      return false;
    }
  }
  return true;
}

// The header offset of `block` when it is plausibly a live block of `a`:
// inside the block area, aligned, marked live, and consistent with both
// physical neighbours. Reads only.
inline bool liveHeader(const Arena* a, const void* block, std::uint32_t& b) noexcept {
  if (a == nullptr || !headerAt(a, block, b)) return false;
  const std::uint32_t w = probe(a, b + offsetof(BlockHeader, word));
  if (w & kFree) return false;
  if ((probe(a, b + offsetof(BlockHeader, tag)) & 0xFFFF) != guardKey(b)) return false;
  return soundBeside(a, b, w);
}

// liveHeader() for a block that must also be `owner`'s (at most kMaxOwner):
// one compare tests its guard and its owner at once. Its word in `w`.
inline bool ownedHeader(const Arena* a, const void* block, std::uint32_t owner, std::uint32_t& b,
                        std::uint32_t& w) noexcept {
  if (!headerAt(a, block, b)) return false;
  if (probe(a, b + offsetof(BlockHeader, tag)) != tagFor(b, owner)) return false;
  w = probe(a, b + offsetof(BlockHeader, word));
  if (w & kFree) return false;
  return soundBeside(a, b, w);
}

// A live block of a caller's: not one waiting on a quick list.
inline bool releasable(const Arena* a, const void* block, std::uint32_t& b) noexcept {
  return liveHeader(a, block, b) && ownerIn(tagOf(a, b)) != kQuickOwner;
}

}  // namespace

std::uint32_t releaseAt(Arena* a, std::uint32_t b, std::uint32_t* start) noexcept {
  const std::uint32_t w = wordOf(a, b);
  const std::uint32_t size = liveSize(w);
  poison(a, b, b + size);
  HMEM_ARENA_TELL_MEMCHECK(memcheckReleased(a, b));
  a->heldBlocks -= 1;
  a->heldBytes -= size;
  return freeSpan(a, b, size, (w & kPrevFree) != 0, start);
}

namespace {

// Resizes the live block at b without moving it: shrinks, or grows into a
// free successor (one waiting on a quick list is taken back for it first).
bool resizeAt(Arena* a, std::uint32_t b, std::uint32_t requested) noexcept {
  const std::uint32_t need = footprint32(requested);
  const std::uint32_t w = wordOf(a, b);
  const std::uint32_t size = liveSize(w);
  const std::uint32_t prevFreeBits = w & (kPrevFree | kPrevMin);
  if (need <= size) {
    const std::uint32_t rest = size - need;
    if (rest >= kMinBlock) {
      setWord(a, b, requested | prevFreeBits);
      a->heldBytes -= rest;
      freeSpan(a, b + need, rest, false);
    } else {
      setWord(a, b, requested | prevFreeBits | absorbedBits(rest));
    }
    expose(a, b, b + size, requested);
    HMEM_ARENA_TELL_MEMCHECK(memcheckResized(a, b, w & kFieldMask, requested));
    if (rest >= kMinBlock) afterRelease(a, rest);
    return true;
  }
  const std::uint32_t next = b + size;
  std::uint32_t nextWord = wordOf(a, next);
  if ((nextWord & kFree) == 0 && dropQuick(a, next)) nextWord = wordOf(a, next);
  if ((nextWord & kFree) == 0 || size + freeSize(nextWord) < need) return false;
  const std::uint32_t nextSize = freeSize(nextWord);
  const std::uint32_t nextTag = tagOf(a, next);
  const std::uint32_t released = unlink(a, next, nextSize);
  const std::uint32_t got =
      carve(a, b, size + nextSize, need, requested, prevFreeBits, released, nextTag);
  a->heldBytes += got - size;
  expose(a, b, b + size + nextSize, requested);
  HMEM_ARENA_TELL_MEMCHECK(memcheckResized(a, b, w & kFieldMask, requested));
  return true;
}

// Last resort for growth: the free predecessor, the block itself and a free
// successor together. The bytes slide down to the predecessor's start.
void* slideDown(Arena* a, std::uint32_t b, std::uint32_t requested) noexcept {
  const std::uint32_t w = wordOf(a, b);
  if ((w & kPrevFree) == 0) return nullptr;
  const std::uint32_t need = footprint32(requested);
  const std::uint32_t prevSize = prevSizeOf(a, b);
  const std::uint32_t p = b - prevSize;
  const std::uint32_t size = liveSize(w);
  const std::uint32_t kept = w & kFieldMask;
  const std::uint32_t next = b + size;
  const std::uint32_t nextWord = wordOf(a, next);
  const std::uint32_t nextSize = (nextWord & kFree) ? freeSize(nextWord) : 0;
  const std::uint32_t span = prevSize + size + nextSize;
  if (span < need) return nullptr;
  // Read before the copy: when the predecessor is smaller than the block,
  // the bytes slide over the block's own header.
  const std::uint32_t owner = ownerIn(tagOf(a, b));
  unlink(a, p, prevSize);
  const std::uint32_t restTag = tagOf(a, nextSize != 0 ? next : p);
  const std::uint32_t released = nextSize != 0 ? unlink(a, next, nextSize) : 0;
  unpoison(a, p + kHeaderBytes, b + kHeaderBytes + kept);
  HMEM_ARENA_TELL_MEMCHECK(memcheckOpenSlide(a, p, b));
  std::memmove(at(a, p + kHeaderBytes), at(a, b + kHeaderBytes), kept);
  HMEM_ARENA_TELL_MEMCHECK(memcheckSlid(a, p, b, kept, requested));
  const std::uint32_t got = carve(a, p, span, need, requested, 0, released, restTag);
  setTag(a, p, tagFor(p, owner));
  a->heldBytes += got - size;
  expose(a, p, p + span, requested);
  return at(a, p + kHeaderBytes);
}

// The release that merges, out of line: most releases wait on a quick
// list, and their path, inlined into the heaps' callers, is left short.
// Flattened, so that the merge itself costs no call; a pass, seldom due,
// stays out of line (passAfterRelease).
[[gnu::noinline, gnu::flatten]] std::uint32_t releaseMerging(Arena* a, std::uint32_t b,
                                                             std::uint32_t size) noexcept {
  const std::uint32_t span = releaseAt(a, b);
  afterRelease(a, size);
  return span;
}

// Releases the live block at b, of `size` bytes, for a caller, onto a quick
// list when it can wait there; returns the size of the free block it became
// (its own, when it waits).
inline std::uint32_t releaseSoon(Arena* a, std::uint32_t b, std::uint32_t size) noexcept {
  if (pushQuick(a, b, size)) return size;
  return releaseMerging(a, b, size);
}

// The last steps of every allocation: the live block at b, of `got` bytes,
// goes to `owner`, zero-filled when asked.
inline void* handOut(Arena* a, std::uint32_t b, std::uint32_t got, std::size_t n, bool zero,
                     std::uint32_t owner, std::size_t* occupied) noexcept {
  setTag(a, b, tagFor(b, owner));
  void* data = at(a, b + kHeaderBytes);
  if (zero) std::memset(data, 0, n);
  if (occupied != nullptr) *occupied = got;
  return data;
}

// Allocates from the free block at b, on list (fl, sl).
void* takeFree(Arena* a, std::uint32_t b, unsigned fl, unsigned sl, std::size_t n, bool zero,
               std::uint32_t owner, std::size_t* occupied) noexcept {
  const auto requested = static_cast<std::uint32_t>(n);
  const std::uint32_t avail = freeSize(wordOf(a, b));
  const std::uint32_t released = unlinkFrom(a, b, fl, sl);
  const std::uint32_t got =
      carve(a, b, avail, footprint32(requested), requested, 0, released, tagOf(a, b));
  a->heldBlocks += 1;
  a->heldBytes += got;
  expose(a, b, b + got, requested);
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, requested));
  return handOut(a, b, got, n, zero, owner, occupied);
}

// An allocation of n bytes (footprint `need`) that no quick block served:
// the general fit, once more after merging the quick blocks.
void* allocateFree(Arena* a, std::size_t n, std::uint32_t need, bool zero, std::uint32_t owner,
                   std::size_t* occupied) noexcept {
  if (n > a->capacity - kHeaderBytes) return nullptr;
  unsigned fl, sl;
  std::uint32_t b = findFree(a, need, fl, sl);
  if (b == 0 && a->quickBlocks != 0) {
    flushQuick(a);
    b = findFree(a, need, fl, sl);
  }
  if (b == 0) return nullptr;
  return takeFree(a, b, fl, sl, n, zero, owner, occupied);
}

}  // namespace

void* allocate(Arena* a, std::size_t n, bool zero, std::uint32_t owner,
               std::size_t* occupied) noexcept {
  if (a == nullptr || n > a->capacity - kHeaderBytes || owner > kMaxOwner) return nullptr;
  const auto requested = static_cast<std::uint32_t>(n);
  const std::uint32_t need = footprint32(requested);
  if (need <= kQuickLargest) {
    if (const std::uint32_t q = popQuick(a, need, requested); q != 0) {
      return handOut(a, q, need, n, zero, owner, occupied);
    }
  }
  return allocateFree(a, n, need, zero, owner, occupied);
}

void* allocateWithin(Arena* a, std::size_t n, bool zero, std::uint32_t owner, std::uint32_t room,
                     std::size_t& occupied) noexcept {
  // The caller's arena and owner are its own, never null or out of range
  // (see arena.h).
  assert(a != nullptr && owner <= kMaxOwner);
  if (n >= room || n > kMaxArenaBytes) return nullptr;
  const auto requested = static_cast<std::uint32_t>(n);
  const std::uint32_t need = footprint32(requested);
  if (need > room) return nullptr;
  if (need <= kQuickLargest) {
    if (const std::uint32_t q = popQuick(a, need, requested); q != 0) {
      return handOut(a, q, need, n, zero, owner, &occupied);
    }
  }
  return allocateFree(a, n, need, zero, owner, &occupied);
}

std::uint32_t quickFit(const Arena* a, std::size_t n, std::uint32_t room) noexcept {
  assert(a != nullptr);
  // A footprint within the room is above n, as allocateWithin asks.
  if (n > kQuickLargest) return 0;
  const std::uint32_t need = footprint32(static_cast<std::uint32_t>(n));
  if (need > kQuickLargest || need > room) return 0;
  return a->quickCounts[quickClassOf(need)] != 0 ? need : 0;
}

void* takeQuick(Arena* a, std::uint32_t need, std::size_t n, std::uint32_t owner) noexcept {
  assert(a != nullptr && owner <= kMaxOwner && need == quickFit(a, n, need));
  // A list's blocks lie past the control structure, never at offset 0.
  const std::uint32_t q = popQuick(a, need, static_cast<std::uint32_t>(n));
  if (q == 0) __builtin_unreachable();
  return handOut(a, q, need, n, false, owner, nullptr);
}

void* reallocate(Arena* a, void* block, std::size_t n) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return nullptr;
  // The block's own owner, and no bound but the arena's.
  Resized ignored{};
  return reallocateOf(a, block, n, ownerIn(tagOf(a, b)), kMaxArenaBytes, ignored);
}

namespace {

// The largest block on the free list of the largest sizes, or 0 when
// nothing is free; its size in `size` and its list in (fl, sl).
std::uint32_t largestOnTopList(const Arena* a, unsigned& fl, unsigned& sl,
                               std::uint32_t& size) noexcept {
  size = 0;
  if (a->flBitmap == 0) return 0;
  fl = log2Floor(a->flBitmap);
  sl = log2Floor(a->slBitmap[fl]);
  std::uint32_t best = 0;
  for (std::uint32_t b = a->heads[fl][sl]; b != 0; b = freeNext(a, b)) {
    const std::uint32_t bytes = freeSize(wordOf(a, b));
    if (bytes > size) {
      best = b;
      size = bytes;
    }
  }
  return best;
}

}  // namespace

void* allocateCompact(Arena* a, std::size_t n, bool zero, std::uint32_t owner,
                      std::size_t* occupied) noexcept {
  if (a == nullptr || n > a->capacity - kHeaderBytes || owner > kMaxOwner) return nullptr;
  unsigned fl = 0, sl = 0;
  std::uint32_t bestSize = 0;
  const std::uint32_t best = largestOnTopList(a, fl, sl, bestSize);
  // Nothing listed is large enough: allocate() merges what waits on the
  // quick lists before it gives up.
  if (best == 0 || bestSize < footprint32(static_cast<std::uint32_t>(n))) {
    return allocate(a, n, zero, owner, occupied);
  }
  return takeFree(a, best, fl, sl, n, zero, owner, occupied);
}

void* reallocateOf(Arena* a, void* block, std::size_t n, std::uint32_t owner, std::size_t roomLeft,
                   Resized& out) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b) || ownerIn(tagOf(a, b)) != owner || n > a->capacity - kHeaderBytes) {
    return nullptr;
  }
  out.had = liveSize(wordOf(a, b));
  // The caller's bound: what the block may occupy at most.
  if (footprint32(static_cast<std::uint32_t>(n)) > roomLeft + out.had) return nullptr;
  const auto requested = static_cast<std::uint32_t>(n);
  if (resizeAt(a, b, requested)) {
    out.now = liveSize(wordOf(a, b));
    return block;
  }
  const std::uint32_t kept = wordOf(a, b) & kFieldMask;
  std::size_t occupied = 0;
  if (void* moved = allocate(a, n, false, owner, &occupied)) {
    std::memcpy(moved, block, kept);
    releaseAt(a, b);
    afterRelease(a, static_cast<std::uint32_t>(out.had));
    out.now = occupied;
    return moved;
  }
  void* slid = slideDown(a, b, requested);
  if (slid != nullptr) {
    std::uint32_t p = 0;
    (void)liveHeader(a, slid, p);
    out.now = liveSize(wordOf(a, p));
  }
  return slid;
}

bool resizeInPlace(Arena* a, void* block, std::size_t n) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b) || n > a->capacity - kHeaderBytes) return false;
  return resizeAt(a, b, static_cast<std::uint32_t>(n));
}

bool release(Arena* a, void* block) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return false;
  releaseSoon(a, b, liveSize(wordOf(a, b)));
  return true;
}

bool releaseOf(Arena* a, void* block, std::uint32_t owner, Released& out) noexcept {
  std::uint32_t b, w;
  assert(a != nullptr && owner <= kMaxOwner);
  if (!ownedHeader(a, block, owner, b, w)) return false;
  const std::uint32_t size = liveSize(w);
  out.requested = w & kFieldMask;
  out.occupied = size;
  out.span = releaseSoon(a, b, size);
  return true;
}

bool describe(const Arena* a, const void* block, Description& out) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return false;
  const std::uint32_t w = wordOf(a, b);
  out.owner = ownerIn(tagOf(a, b));
  out.requested = w & kFieldMask;
  out.occupied = liveSize(w);
  return true;
}

std::size_t requestedSize(const Arena* a, const void* block) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return kInvalidSize;
  return wordOf(a, b) & kFieldMask;
}

bool owns(const Arena* a, const void* block) noexcept {
  std::uint32_t b;
  return releasable(a, block, b);
}

std::uint32_t ownerOf(const Arena* a, const void* block) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return kNoOwner;
  return ownerIn(tagOf(a, b));
}

std::size_t blockSize(const Arena* a, const void* block) noexcept {
  std::uint32_t b;
  if (!releasable(a, block, b)) return kInvalidSize;
  return liveSize(wordOf(a, b));
}

std::size_t releaseOwned(Arena* a, std::uint32_t owner) noexcept {
  if (a == nullptr) return 0;
  std::size_t released = 0;
  std::uint32_t freed = 0;
  const std::uint32_t end = kControlBytes + a->capacity;
  std::uint32_t b = kControlBytes;
  while (b < end) {
    const std::uint32_t w = wordOf(a, b);
    if ((w & kFree) == 0 && ownerIn(tagOf(a, b)) == owner) {
      // The walk goes on after the free block the release merged into.
      std::uint32_t start = b;
      freed += liveSize(w);
      const std::uint32_t merged = releaseAt(a, b, &start);
      ++released;
      b = start + merged;
    } else {
      b += sizeOf(w);
    }
  }
  if (freed != 0) afterRelease(a, freed);
  return released;
}

std::size_t liveBlocks(const Arena* a) noexcept {
  return a != nullptr ? liveCount(a) : 0;
}
std::size_t bytesInUse(const Arena* a) noexcept {
  return a != nullptr ? inUse(a) : 0;
}
std::size_t capacity(const Arena* a) noexcept {
  return a != nullptr ? a->capacity : 0;
}

std::size_t largestFreeBlock(const Arena* a) noexcept {
  if (a == nullptr) return 0;
  unsigned fl = 0, sl = 0;
  std::uint32_t size = 0;
  (void)largestOnTopList(a, fl, sl, size);
  return size;
}

}  // namespace hmem::arena
