// The arena's insides, shared by its files (arena/*.cpp): the reservation
// and block layouts, the control structure, and the accessors every part
// uses to read and write headers, links and footers, inline so that the
// split into files costs no call. Nothing outside the portable platform
// includes this; arena.h is the arena's face to the rest.
//
// The parts: blocks.cpp (the block format's operations: size classes, free
// lists, merging, carving; allocation, resizing and release),
// quick_lists.cpp, pages.cpp (giving pages back), reservations.cpp (their
// cache, and an arena's creation and destruction), visibility.h (what the
// sanitizers and memcheck are told), check.cpp (the arena's check).
#ifndef HMEM_STORE_PLATFORM_PORTABLE_ARENA_INTERNAL_H
#define HMEM_STORE_PLATFORM_PORTABLE_ARENA_INTERNAL_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "store/platform/portable/arena.h"

#if HMEM_ARENA_ASAN
#include <sanitizer/asan_interface.h>
// Headers and free-list links live in poisoned memory; the functions that
// read and write them are left uninstrumented instead of unpoisoning around
// each access, which would also unpoison a live neighbour's bytes when a
// stray pointer is being validated.
#define HMEM_ARENA_RAW __attribute__((no_sanitize("address")))
#else
#define HMEM_ARENA_RAW
#endif

#ifdef HMEM_VALGRIND
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>
// Memcheck is told about every block; the statement is dropped entirely from
// other builds.
#define HMEM_ARENA_TELL_MEMCHECK(statement) statement
#else
#define HMEM_ARENA_TELL_MEMCHECK(statement) static_cast<void>(0)
#endif

namespace hmem::arena {

// Reservation layout:
//
//   [0, kControlBytes)               the Arena control structure (below)
//   [kControlBytes, + capacity)      the block area, tiled by blocks
//   [.. + capacity, +8)              end marker: a header with no block, so
//                                    the last block has a successor to flag
//                                    itself free in, like every other block
//
// Every position inside the reservation is a 32-bit offset from its start.
// Blocks start at kControlBytes or later, so offset 0 serves as "none" in the lists.
// The first block shares the control structure's page: a new arena's first
// small allocation touches one page, not two. Its data, 8 bytes in, lies on
// the grain, and every block's size but the last one's is a multiple of the
// grain, so every block's data does.
inline constexpr std::uint32_t kControlBytes = 3640;

// Block header (8 bytes, at the block's start; the data follows it):
//
//   offset 0  u32 tag       bits 16-31 of a live block: its owner (0:
//                           none), the view of a shared arena the block
//                           belongs to; of a free block: its stamp, the
//                           release clock (bytes callers have released, in
//                           64 KiB units, modulo 2^16) when it became free;
//                           bits 0-15 guardKey(offset of this header), which
//                           lets release() tell a pointer into the middle of
//                           a block from a block
//   offset 4  u32 word      bit 31 kFree      this block is free
//                           bit 30 kPrevFree  the previous block is free
//                           bit 29 kAbsorbed  (live) the block holds 8 bytes
//                                             beyond footprint(requested),
//                                             a remainder too small to free
//                           bit 28 kPrevMin   the previous block is free and
//                                             of the smallest size, 16
//                           bit 29 kReleased  (free) its whole pages went
//                                             back to the system
//                           bits 0-27         live: the requested size
//                           bits 0-26         free: the block size / 8
//
// A free block keeps its list links in the first 8 data bytes and, from 24
// bytes up, its size in its last 4 (its footer), so the next block finds
// its start without a header field of its own. A free block of the
// smallest size, 16, has no room for a footer: the next block's kPrevMin
// says its size instead.
//
//   offset 8         u32 next  next block on the same free list, or 0
//   offset 12        u32 prev  previous block on that list, or 0
//   offset 16        u32 released  with kReleased: how many of its bytes
//                              went back to the system (more than 0)
//   offset size - 4  u32 size  the free block's size (from 24 bytes)
//
// Requested sizes stay below 2^28 because the block area is at most 2^28
// bytes; free sizes are stored in 8-byte units.
struct BlockHeader {
  std::uint32_t tag;
  std::uint32_t word;
};
struct FreeLinks {
  std::uint32_t next;
  std::uint32_t prev;
};
static_assert(sizeof(BlockHeader) == 8 && offsetof(BlockHeader, word) == 4);
static_assert(sizeof(FreeLinks) == 8 && offsetof(FreeLinks, prev) == 4);

inline constexpr std::uint32_t kHeaderBytes = sizeof(BlockHeader);
inline constexpr std::uint32_t kFooterBytes = 4;
inline constexpr std::uint32_t kMinBlock = kHeaderBytes + sizeof(FreeLinks);
// A free block's bytes the allocator itself uses at its start, which stay
// resident when its pages go back: the header, the links and the count of
// bytes given back.
inline constexpr std::uint32_t kReleasedAt = kMinBlock;
inline constexpr std::uint32_t kHeadBytes = kReleasedAt + 4;
static_assert(kMinBlock + 8 >= kHeaderBytes + sizeof(FreeLinks) + kFooterBytes,
              "every free block above the smallest has room for its footer");
inline constexpr std::uint32_t kFree = 1u << 31;
inline constexpr std::uint32_t kPrevFree = 1u << 30;
inline constexpr std::uint32_t kAbsorbed = 1u << 29;  // live blocks
inline constexpr std::uint32_t kReleased = 1u << 29;  // free blocks: their pages went back
inline constexpr std::uint32_t kPrevMin = 1u << 28;
inline constexpr std::uint32_t kFieldMask = kPrevMin - 1;
static_assert(kMaxArenaBytes - kHeaderBytes <= kFieldMask);
static_assert((kMaxArenaBytes >> 3) <= kFieldMask);
static_assert(kMaxOwner <= 0xFFFF);

// Size classes. Below 256 bytes each class is one exact size (8-byte
// steps); above, each power-of-two range is split into 32 classes. The
// largest block (2^28) lands in first-level class 21.
inline constexpr unsigned kSlLog2 = 5;
inline constexpr std::uint32_t kSlCount = 1u << kSlLog2;
inline constexpr unsigned kFlShift = kSlLog2 + 3;
inline constexpr std::uint32_t kSmallLimit = 1u << kFlShift;
inline constexpr unsigned kFlCount = 28 - kFlShift + 2;
static_assert(kFlCount <= 32 && kSlCount <= 32);

inline constexpr std::uint32_t kMagic = 0x61724d68;  // "hMra"

// Quick lists (quick_lists.cpp): released blocks of at most kQuickLargest
// bytes wait by size, owned by kQuickOwner. A list holds one size, and the
// sizes step by the grain (a block that took the sliver beside it, off the
// grain, waits on none): 16 to 2,048 bytes on 64-bit builds, 16 to 1,032
// on 32-bit ones. Up to kQuickDepth wait on a list of at most
// kQuickDeepest bytes, a quarter of that on one of larger blocks, so that
// what the lists keep from merging stays about what it was when they
// ended at 1,032 bytes.
inline constexpr unsigned kQuickClasses = 128;
inline constexpr unsigned kQuickShift = kGrain == 16 ? 4 : 3;
static_assert(kGrain == 1u << kQuickShift);
inline constexpr std::uint32_t kQuickLargest =
    kMinBlock + ((kQuickClasses - 1) << kQuickShift);  // 2,048 or 1,032
inline constexpr std::uint8_t kQuickDepth = 32;
inline constexpr std::uint32_t kQuickDeepest = 1032;
inline constexpr unsigned kQuickDeepLists = (kQuickDeepest - kMinBlock) / kGrain + 1;
inline constexpr std::uint32_t kQuickOwner = kMaxOwner + 1;
static_assert(kQuickOwner <= 0xFFFF);

// The list of a block of `size` bytes; kQuickClasses or more when it has
// none. Rotating the bits below the grain to the top puts every size off
// the grain past the lists, as every size past the largest is.
constexpr unsigned quickClassOf(std::uint32_t size) noexcept {
  return std::rotr(size - kMinBlock, kQuickShift);
}
static_assert(quickClassOf(kMinBlock) == 0 && quickClassOf(kQuickLargest) == kQuickClasses - 1 &&
              quickClassOf(kQuickLargest + kGrain) >= kQuickClasses &&
              (kGrain == 8 || quickClassOf(kMinBlock + 8) >= kQuickClasses));
constexpr unsigned quickDepthOf(unsigned c) noexcept {
  return c < kQuickDeepLists ? kQuickDepth : kQuickDepth / 4;
}
// Whether list c holds quickDepthOf(c) blocks already: one test while it
// holds fewer than the shallow lists' depth, as it mostly does.
constexpr bool quickFull(unsigned c, std::uint8_t count) noexcept {
  return count >= kQuickDepth / 4 && (count >= kQuickDepth || c >= kQuickDeepLists);
}
static_assert([] {
  for (unsigned c = 0; c < kQuickClasses; ++c) {
    for (std::uint8_t n = 0; n <= kQuickDepth; ++n) {
      if (quickFull(c, n) != (n >= quickDepthOf(c))) return false;
    }
  }
  return true;
}());

// Control structure (at offset 0 of the reservation, within kControlBytes):
//
//   offset 0     u32 magic         kMagic while the arena is alive
//   offset 4     u32 capacity      block area bytes (a multiple of 8)
//   offset 8     u32 mappingBytes  length of the reservation
//   offset 12    u32 heldBlocks    live blocks, those waiting on quick
//                                  lists included (a quick block is live
//                                  to the block format)
//   offset 16    u32 heldBytes     the sum of their sizes
//   offset 20    u32 flBitmap      bit f: some class in first level f is
//                                  non-empty
//   offset 24    u32 touchedEnd    end of the memory blocks have used:
//                                  the highest block handed out, with
//                                  the header of the free block after it,
//                                  lowered when a pass gives back the last
//                                  block's pages; bounds the re-poisoning
//                                  on destroy in sanitizer builds and the
//                                  estimate of resident free memory
//   offset 28    u32 options       create()'s options, and kPagesHeld
//   offset 32    u32 slBitmap[24]  bit s of [f]: list (f, s) is non-empty
//                                  (22 used)
//   offset 128   u32 heads[22][32] first block of each free list whose
//                                  bitmap bit is set; a list whose bit is
//                                  clear is empty, whatever its head says
//                                  (so a reused reservation need not clear
//                                  the heads)
//   offset 2944  quick lists, then the figures of page release (below)
//
// All fields are fixed-width so the layout is the same on 32 and 64 bits.
struct Arena {
  std::uint32_t magic;
  std::uint32_t capacity;
  std::uint32_t mappingBytes;
  std::uint32_t heldBlocks;
  std::uint32_t heldBytes;
  std::uint32_t flBitmap;
  std::uint32_t touchedEnd;
  std::uint32_t options;
  std::uint32_t slBitmap[24];
  std::uint32_t heads[kFlCount][kSlCount];
  // Quick lists (with kQuick): recently released small blocks, by size.
  std::uint32_t quickHeads[kQuickClasses];
  std::uint8_t quickCounts[kQuickClasses];
  std::uint32_t quickBlocks;
  std::uint32_t quickBytes;
  // Page release (see pages.cpp).
  std::uint32_t releasedBytes;       // sizes of the free blocks marked kReleased
  std::uint32_t freedSincePass;      // bytes released by callers since the last pass
  std::uint32_t keptAfterPass;       // residentFree() after the last pass
  std::uint32_t inUseAtPass;         // the most inUse() seen since the last pass
  std::uint32_t releaseClock;        // bytes callers have released, modulo 2^32
  std::uint32_t residentAtGiveBack;  // residentBytes() after the last give-back, or kNever
  std::uint32_t peakSinceGiveBack;   // the most residentBytes() seen since
  std::uint32_t pageBytes;
};
static_assert(offsetof(Arena, capacity) == 4);
static_assert(offsetof(Arena, flBitmap) == 20);
static_assert(offsetof(Arena, touchedEnd) == 24);
static_assert(offsetof(Arena, slBitmap) == 32);
static_assert(offsetof(Arena, heads) == 128);
static_assert(offsetof(Arena, quickHeads) == 2944);
static_assert(sizeof(Arena) <= kControlBytes);
static_assert((kControlBytes + kHeaderBytes) % kGrain == 0, "blocks' data lies on the grain");

// Headers and free links. Under memcheck every byte of the block area
// outside live blocks is no-access, so these open the four bytes for just
// the access and close them again.
HMEM_ARENA_RAW inline std::uint32_t load(const Arena* a, std::uint32_t off) noexcept {
#ifdef HMEM_VALGRIND
  const char* p = reinterpret_cast<const char*>(a) + off;
  (void)VALGRIND_MAKE_MEM_DEFINED(p, 4);
  const std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(p);
  (void)VALGRIND_MAKE_MEM_NOACCESS(p, 4);
  return v;
#else
  return *reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(a) + off);
#endif
}

HMEM_ARENA_RAW inline void store(Arena* a, std::uint32_t off, std::uint32_t v) noexcept {
#ifdef HMEM_VALGRIND
  char* p = reinterpret_cast<char*>(a) + off;
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, 4);
  *reinterpret_cast<std::uint32_t*>(p) = v;
  (void)VALGRIND_MAKE_MEM_NOACCESS(p, 4);
#else
  *reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(a) + off) = v;
#endif
}

// A header word at an offset worked out from a caller's pointer, before the
// pointer is known to be a live block: it may lie inside one, among bytes
// the caller owns. Under memcheck their state is noted byte by byte and put
// back after the read, so checking a stray pointer changes nothing the tool
// sees. Elsewhere it is load().
#ifdef HMEM_VALGRIND
HMEM_ARENA_RAW inline std::uint32_t probe(const Arena* a, std::uint32_t off) noexcept {
  const char* p = reinterpret_cast<const char*>(a) + off;
  unsigned char vbits[4];
  bool addressable[4];
  for (unsigned i = 0; i < 4; ++i) addressable[i] = VALGRIND_GET_VBITS(p + i, &vbits[i], 1) == 1;
  (void)VALGRIND_MAKE_MEM_DEFINED(p, 4);
  const std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(p);
  for (unsigned i = 0; i < 4; ++i) {
    if (addressable[i]) {
      (void)VALGRIND_SET_VBITS(p + i, &vbits[i], 1);
    } else {
      (void)VALGRIND_MAKE_MEM_NOACCESS(p + i, 1);
    }
  }
  return v;
}
#else
inline std::uint32_t probe(const Arena* a, std::uint32_t off) noexcept {
  return load(a, off);
}
#endif

// The fields of the block header at b, and of a free block's links, by
// name (see the layouts above).
inline std::uint32_t wordOf(const Arena* a, std::uint32_t b) noexcept {
  return load(a, b + offsetof(BlockHeader, word));
}
inline void setWord(Arena* a, std::uint32_t b, std::uint32_t w) noexcept {
  store(a, b + offsetof(BlockHeader, word), w);
}
inline std::uint32_t tagOf(const Arena* a, std::uint32_t b) noexcept {
  return load(a, b + offsetof(BlockHeader, tag));
}
inline void setTag(Arena* a, std::uint32_t b, std::uint32_t tag) noexcept {
  store(a, b + offsetof(BlockHeader, tag), tag);
}
// The previous block's size, valid while kPrevFree is set: the smallest
// size when kPrevMin says so, else the footer just below b.
inline std::uint32_t prevSizeOf(const Arena* a, std::uint32_t b) noexcept {
  if (wordOf(a, b) & kPrevMin) return kMinBlock;
  return load(a, b - kFooterBytes);
}
// The block at b learns that the free block of `size` bytes before it is
// free: the size goes into that block's footer, or into kPrevMin.
inline void markPrevFree(Arena* a, std::uint32_t b, std::uint32_t size) noexcept {
  std::uint32_t w = (wordOf(a, b) & ~kPrevMin) | kPrevFree;
  if (size == kMinBlock) {
    w |= kPrevMin;
  } else {
    store(a, b - kFooterBytes, size);
  }
  setWord(a, b, w);
}
inline void clearPrevFree(Arena* a, std::uint32_t b) noexcept {
  setWord(a, b, wordOf(a, b) & ~(kPrevFree | kPrevMin));
}
inline std::uint32_t freeNext(const Arena* a, std::uint32_t b) noexcept {
  return load(a, b + kHeaderBytes + offsetof(FreeLinks, next));
}
inline void setFreeNext(Arena* a, std::uint32_t b, std::uint32_t next) noexcept {
  store(a, b + kHeaderBytes + offsetof(FreeLinks, next), next);
}
inline std::uint32_t freePrev(const Arena* a, std::uint32_t b) noexcept {
  return load(a, b + kHeaderBytes + offsetof(FreeLinks, prev));
}
inline void setFreePrev(Arena* a, std::uint32_t b, std::uint32_t prev) noexcept {
  store(a, b + kHeaderBytes + offsetof(FreeLinks, prev), prev);
}

inline char* at(Arena* a, std::uint32_t off) noexcept {
  return reinterpret_cast<char*>(a) + off;
}

// Distinct per position and unlikely in user data. Never zero: a stale
// header inside a free block reads as zeros once its page has gone back to
// the system, and a second release of its pointer must still be refused.
constexpr std::uint32_t guardKey(std::uint32_t off) noexcept {
  return ((((off * 0x9E3779B1u) ^ 0x5BD1E995u) >> 16) & 0xFFFF) | 1u;
}
constexpr std::uint32_t tagFor(std::uint32_t off, std::uint32_t owner) noexcept {
  return (owner << 16) | guardKey(off);
}
constexpr std::uint32_t ownerIn(std::uint32_t tag) noexcept {
  return tag >> 16;
}
// A free block's stamp sits where a live block's owner does: the release
// clock, in units of 2^kStampShift bytes.
inline constexpr unsigned kStampShift = 16;
inline std::uint32_t stampNow(const Arena* a) noexcept {
  return a->releaseClock >> kStampShift;
}

inline constexpr std::uint32_t kGrain32 = kGrain;
constexpr std::uint32_t footprint32(std::uint32_t n) noexcept {
  return std::max<std::uint32_t>(kMinBlock, (n + kHeaderBytes + kGrain32 - 1) & ~(kGrain32 - 1));
}
static_assert(footprint32(0) == footprint(0) && footprint32(9) == footprint(9) &&
              footprint32(17) == footprint(17));

constexpr std::uint32_t freeSize(std::uint32_t w) noexcept {
  return (w & kFieldMask) << 3;
}
constexpr std::uint32_t absorbedBits(std::uint32_t rest) noexcept {
  return rest != 0 ? kAbsorbed : 0;
}
constexpr std::uint32_t liveSize(std::uint32_t w) noexcept {
  return footprint32(w & kFieldMask) + ((w & kAbsorbed) != 0 ? 8 : 0);
}
constexpr std::uint32_t sizeOf(std::uint32_t w) noexcept {
  return (w & kFree) ? freeSize(w) : liveSize(w);
}

inline unsigned log2Floor(std::uint32_t v) noexcept {
  return static_cast<unsigned>(std::bit_width(v)) - 1;
}

inline void classOf(std::uint32_t size, unsigned& fl, unsigned& sl) noexcept {
  if (size < kSmallLimit) {
    fl = 0;
    sl = size >> 3;
  } else {
    const unsigned lg = log2Floor(size);
    fl = lg - (kFlShift - 1);
    sl = (size >> (lg - kSlLog2)) ^ kSlCount;
  }
}

// ---- free lists -------------------------------------------------------------

// The first block of list (fl, sl), or 0 when the list is empty.
inline std::uint32_t headOf(const Arena* a, unsigned fl, unsigned sl) noexcept {
  return ((a->slBitmap[fl] >> sl) & 1) != 0 ? a->heads[fl][sl] : 0;
}

inline void pushFree(Arena* a, std::uint32_t b, std::uint32_t size) noexcept {
  unsigned fl, sl;
  classOf(size, fl, sl);
  const std::uint32_t head = headOf(a, fl, sl);
  setFreeNext(a, b, head);
  setFreePrev(a, b, 0);
  if (head != 0) setFreePrev(a, head, b);
  a->heads[fl][sl] = b;
  a->flBitmap |= 1u << fl;
  a->slBitmap[fl] |= 1u << sl;
}

// The bytes of the free block at b (word w) that went back to the system.
inline std::uint32_t releasedIn(const Arena* a, std::uint32_t b, std::uint32_t w) noexcept {
  return (w & kReleased) != 0 ? load(a, b + kReleasedAt) : 0;
}

// The whole pages inside the free block [b, end) that may go back: past
// its head, before its footer.
inline std::uint32_t interiorFrom(const Arena* a, std::uint32_t b) noexcept {
  return (b + kHeadBytes + a->pageBytes - 1) & ~(a->pageBytes - 1);
}
inline std::uint32_t interiorTo(const Arena* a, std::uint32_t end) noexcept {
  return (end - kFooterBytes) & ~(a->pageBytes - 1);
}
inline std::uint32_t interiorBytes(const Arena* a, std::uint32_t b, std::uint32_t end) noexcept {
  const std::uint32_t from = interiorFrom(a, b);
  const std::uint32_t to = interiorTo(a, end);
  return to > from ? to - from : 0;
}

// Page release's "none" (see pages.cpp).
inline constexpr std::uint32_t kNever = 0xFFFFFFFFu;

// Shared between the files, each defined in the file of its subject.
// blocks.cpp: releases the live block at b for real, merging it with free
// neighbours; returns the size of the free block it ends up in, and its
// start in *start.
std::uint32_t releaseAt(Arena* a, std::uint32_t b, std::uint32_t* start = nullptr) noexcept;
// quick_lists.cpp (and quick_lists.h, inline)
void flushQuick(Arena* a) noexcept;
bool dropQuick(Arena* a, std::uint32_t q) noexcept;
// pages.cpp
bool returnPages(Arena* a, std::uint32_t from, std::uint32_t to) noexcept;
void passAfterRelease(Arena* a, std::uint32_t step, std::uint32_t resident) noexcept;

// The live blocks callers hold, and the bytes they occupy: those held less
// those waiting on quick lists.
inline std::uint32_t liveCount(const Arena* a) noexcept {
  return a->heldBlocks - a->quickBlocks;
}
inline std::uint32_t inUse(const Arena* a) noexcept {
  return a->heldBytes - a->quickBytes;
}

// Page release's figures (see pages.cpp), read on every caller's release.
// The step of released bytes between passes: 1 MiB or a sixteenth of the
// bytes in use, whichever is more.
inline std::uint32_t passStep(const Arena* a) noexcept {
  return std::max<std::uint32_t>(std::uint32_t{1} << 20, inUse(a) / 16);
}

// Bytes of the block area that may be resident: the touched area less the
// free blocks given back.
inline std::uint32_t residentBytes(const Arena* a) noexcept {
  const std::uint32_t touched = a->touchedEnd - kControlBytes;
  return touched > a->releasedBytes ? touched - a->releasedBytes : 0;
}

inline std::uint32_t residentFree(const Arena* a) noexcept {
  const std::uint64_t held = std::uint64_t{a->heldBytes} + a->releasedBytes + kControlBytes;
  return a->touchedEnd > held ? static_cast<std::uint32_t>(a->touchedEnd - held) : 0;
}

// After a caller's release of `freed` bytes: a pass when one is due (the
// decision is pages.cpp's "When"; it runs on every release, the pass
// itself out of line).
inline void afterRelease(Arena* a, std::uint32_t freed) noexcept {
  a->freedSincePass += freed;
  a->releaseClock += freed;
  const std::uint32_t step = passStep(a);
  if (a->freedSincePass < step) return;
  // Sampled once a step: the peaks since the last pass and give-back (a
  // heap may fill without releasing anything; its first releases after
  // that find it near its peak).
  a->peakSinceGiveBack = std::max(a->peakSinceGiveBack, residentBytes(a));
  a->inUseAtPass = std::max(a->inUseAtPass, inUse(a));
  if ((a->options & kPagesHeld) != 0) return;
  const std::uint32_t resident = residentFree(a);
  a->keptAfterPass = std::min(a->keptAfterPass, resident);
  if (resident - a->keptAfterPass < step) return;
  passAfterRelease(a, step, resident);
}

}  // namespace hmem::arena

#endif  // HMEM_STORE_PLATFORM_PORTABLE_ARENA_INTERNAL_H
