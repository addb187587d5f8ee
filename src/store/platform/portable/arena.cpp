#include "store/platform/portable/arena.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "store/platform/portable/mutex_guard.h"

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

namespace {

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
constexpr std::uint32_t kControlBytes = 3640;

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

constexpr std::uint32_t kHeaderBytes = sizeof(BlockHeader);
constexpr std::uint32_t kFooterBytes = 4;
constexpr std::uint32_t kMinBlock = kHeaderBytes + sizeof(FreeLinks);
// A free block's bytes the allocator itself uses at its start, which stay
// resident when its pages go back: the header, the links and the count of
// bytes given back.
constexpr std::uint32_t kReleasedAt = kMinBlock;
constexpr std::uint32_t kHeadBytes = kReleasedAt + 4;
static_assert(kMinBlock + 8 >= kHeaderBytes + sizeof(FreeLinks) + kFooterBytes,
              "every free block above the smallest has room for its footer");
constexpr std::uint32_t kFree = 1u << 31;
constexpr std::uint32_t kPrevFree = 1u << 30;
constexpr std::uint32_t kAbsorbed = 1u << 29;  // live blocks
constexpr std::uint32_t kReleased = 1u << 29;  // free blocks: their pages went back
constexpr std::uint32_t kPrevMin = 1u << 28;
constexpr std::uint32_t kFieldMask = kPrevMin - 1;
static_assert(kMaxArenaBytes - kHeaderBytes <= kFieldMask);
static_assert((kMaxArenaBytes >> 3) <= kFieldMask);
static_assert(kMaxOwner <= 0xFFFF);

// Size classes. Below 256 bytes each class is one exact size (8-byte
// steps); above, each power-of-two range is split into 32 classes. The
// largest block (2^28) lands in first-level class 21.
constexpr unsigned kSlLog2 = 5;
constexpr std::uint32_t kSlCount = 1u << kSlLog2;
constexpr unsigned kFlShift = kSlLog2 + 3;
constexpr std::uint32_t kSmallLimit = 1u << kFlShift;
constexpr unsigned kFlCount = 28 - kFlShift + 2;
static_assert(kFlCount <= 32 && kSlCount <= 32);

constexpr std::uint32_t kMagic = 0x61724d68;  // "hMra"

// Quick lists. In an arena made with kQuick, a released block of at most
// kQuickLargest bytes goes onto the quick list of its size instead of
// being merged with its neighbours, and the next request of that size
// takes it back: neither touches any memory but the block's own header,
// which is where the time of a release or an allocation goes when the
// arena is large and its neighbours are cold. A quick block stays a live
// block of the arena, owned by kQuickOwner, with its list link in its first
// data bytes; at most kQuickDepth wait per size. They are merged for real
// when an allocation finds no free block, so a request is still refused
// only when nothing could serve it.
constexpr unsigned kQuickClasses = 128;
constexpr std::uint32_t kQuickLargest = 16 + 8 * (kQuickClasses - 1);  // 1,032
constexpr std::uint8_t kQuickDepth = 32;
constexpr std::uint32_t kQuickOwner = kMaxOwner + 1;
static_assert(kQuickOwner <= 0xFFFF);

constexpr unsigned quickClassOf(std::uint32_t size) noexcept {
  return (size >> 3) - 2;
}

}  // namespace

// Control structure (at offset 0 of the reservation, within kControlBytes):
//
//   offset 0     u32 magic         kMagic while the arena is alive
//   offset 4     u32 capacity      block area bytes (a multiple of 8)
//   offset 8     u32 mappingBytes  length of the reservation
//   offset 12    u32 liveBlocks
//   offset 16    u32 bytesInUse    sum of live blocks' sizes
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
  std::uint32_t liveBlocks;
  std::uint32_t bytesInUse;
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
  // Page release (see "Giving pages back" below).
  std::uint32_t releasedBytes;       // sizes of the free blocks marked kReleased
  std::uint32_t freedSincePass;      // bytes released by callers since the last pass
  std::uint32_t keptAfterPass;       // residentFree() after the last pass
  std::uint32_t inUseAtPass;         // the most bytesInUse seen since the last pass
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

namespace {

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

// Distinct per position and unlikely in user data.
constexpr std::uint32_t guardKey(std::uint32_t off) noexcept {
  return (((off * 0x9E3779B1u) ^ 0x5BD1E995u) >> 16) & 0xFFFF;
}
constexpr std::uint32_t tagFor(std::uint32_t off, std::uint32_t owner) noexcept {
  return (owner << 16) | guardKey(off);
}
constexpr std::uint32_t ownerIn(std::uint32_t tag) noexcept {
  return tag >> 16;
}
// A free block's stamp sits where a live block's owner does: the release
// clock, in units of 2^kStampShift bytes.
constexpr unsigned kStampShift = 16;
inline std::uint32_t stampNow(const Arena* a) noexcept {
  return a->releaseClock >> kStampShift;
}

constexpr std::uint32_t kGrain32 = kGrain;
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

// ---- sanitizer visibility -------------------------------------------------

inline void poison([[maybe_unused]] Arena* a, [[maybe_unused]] std::uint32_t from,
                   [[maybe_unused]] std::uint32_t to) noexcept {
#if HMEM_ARENA_ASAN
  ASAN_POISON_MEMORY_REGION(at(a, from), to - from);
#endif
}

inline void unpoison([[maybe_unused]] Arena* a, [[maybe_unused]] std::uint32_t from,
                     [[maybe_unused]] std::uint32_t to) noexcept {
#if HMEM_ARENA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(at(a, from), to - from);
#endif
}

// Makes exactly the requested bytes of the block at b addressable, and the
// rest of [b, spanEnd) not. The span is poisoned first because unpoisoning
// never shrinks the readable prefix of a last granule: after a shrink the bytes
// past the new size would otherwise stay readable.
inline void expose([[maybe_unused]] Arena* a, [[maybe_unused]] std::uint32_t b,
                   [[maybe_unused]] std::uint32_t spanEnd,
                   [[maybe_unused]] std::uint32_t requested) noexcept {
#if HMEM_ARENA_ASAN
  poison(a, b, spanEnd);
  unpoison(a, b + kHeaderBytes, b + kHeaderBytes + requested);
#endif
  // The span may reach into the free block carved from, and that free
  // block's header and links are all of it that the carving wrote.
  const std::uint32_t touched = std::min(spanEnd, b + footprint32(requested) + kMinBlock);
  a->touchedEnd = std::max(a->touchedEnd, touched);
}

// ---- memcheck visibility ----------------------------------------------------
//
// With HMEM_VALGRIND each arena is a memcheck memory pool and each live block
// a chunk of it covering exactly its requested bytes, so the tool reports
// stray accesses to heap blocks as it does for malloc blocks. Everything
// else in the block area (headers, free links, slack, free blocks) is
// no-access. New blocks and the bytes a block grows by are undefined; a
// zero-filled block becomes defined through its memset. These are called
// only through HMEM_ARENA_TELL_MEMCHECK.
//
// The pool's red zones are 8 bytes: before a block its own header, after it
// slack or the next block's header, never another block's data. Memcheck
// only marks them no-access, as they already are, and with them it can name
// an overrun as one past the block rather than as a stray address.

#ifdef HMEM_VALGRIND
inline void memcheckCreated(Arena* a) noexcept {
  VALGRIND_CREATE_MEMPOOL(a, kHeaderBytes, 0);
  (void)VALGRIND_MAKE_MEM_NOACCESS(at(a, kControlBytes), a->mappingBytes - kControlBytes);
}

inline void memcheckDestroyed(Arena* a) noexcept {
  VALGRIND_DESTROY_MEMPOOL(a);
  (void)VALGRIND_MAKE_MEM_NOACCESS(at(a, kControlBytes), a->mappingBytes - kControlBytes);
}

inline void memcheckAllocated(Arena* a, std::uint32_t b, std::uint32_t requested) noexcept {
  VALGRIND_MEMPOOL_ALLOC(a, at(a, b + kHeaderBytes), requested);
}

inline void memcheckReleased(Arena* a, std::uint32_t b) noexcept {
  VALGRIND_MEMPOOL_FREE(a, at(a, b + kHeaderBytes));
}

// The block at b holds `now` bytes instead of `had`, in the same place.
inline void memcheckResized(Arena* a, std::uint32_t b, std::uint32_t had,
                            std::uint32_t now) noexcept {
  char* data = at(a, b + kHeaderBytes);
  VALGRIND_MEMPOOL_CHANGE(a, data, data, now);
  if (now < had) {
    (void)VALGRIND_MAKE_MEM_NOACCESS(data + now, had - now);
  } else {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(data + had, now - had);
  }
}

// The `kept` bytes of the block at b are about to slide down to the block at
// p: the bytes between the two data addresses become writable.
inline void memcheckOpenSlide(Arena* a, std::uint32_t p, std::uint32_t b) noexcept {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(at(a, p + kHeaderBytes), b - p);
}

// They have slid, and the block now holds `requested` (more than `kept`):
// the chunk follows them, the tail of the old bytes that the copy did not
// overwrite is closed, and the growth opened as undefined (which reopens
// whatever of that tail the block still covers).
inline void memcheckSlid(Arena* a, std::uint32_t p, std::uint32_t b, std::uint32_t kept,
                         std::uint32_t requested) noexcept {
  char* to = at(a, p + kHeaderBytes);
  VALGRIND_MEMPOOL_CHANGE(a, at(a, b + kHeaderBytes), to, requested);
  (void)VALGRIND_MAKE_MEM_NOACCESS(to + kept, b - p);
  (void)VALGRIND_MAKE_MEM_UNDEFINED(to + kept, requested - kept);
}
#endif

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

// The header offset of `block` when it is plausibly a live block of `a`:
// inside the block area, aligned, marked live, and consistent with both
// physical neighbours. Reads only.
inline bool liveHeader(const Arena* a, const void* block, std::uint32_t& b) noexcept {
  if (a == nullptr || block == nullptr) return false;
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(block) -
                              reinterpret_cast<std::uintptr_t>(a) - (kControlBytes + kHeaderBytes);
  if ((data & (kGrain - 1)) != 0 || data > a->capacity - kMinBlock) return false;
  b = static_cast<std::uint32_t>(data) + kControlBytes;
  const std::uint32_t w = probe(a, b + offsetof(BlockHeader, word));
  if (w & kFree) return false;
  const std::uint32_t end = b + liveSize(w);
  if (end > kControlBytes + a->capacity) return false;
  if (probe(a, end + offsetof(BlockHeader, word)) & kPrevFree) return false;
  if ((probe(a, b + offsetof(BlockHeader, tag)) & 0xFFFF) != guardKey(b)) return false;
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

// A live block of a caller's: not one waiting on a quick list.
inline bool releasable(const Arena* a, const void* block, std::uint32_t& b) noexcept {
  return liveHeader(a, block, b) && ownerIn(tagOf(a, b)) != kQuickOwner;
}

inline std::uint32_t releaseAt(Arena* a, std::uint32_t b, std::uint32_t* start = nullptr) noexcept {
  const std::uint32_t w = wordOf(a, b);
  const std::uint32_t size = liveSize(w);
  poison(a, b, b + size);
  HMEM_ARENA_TELL_MEMCHECK(memcheckReleased(a, b));
  a->liveBlocks -= 1;
  a->bytesInUse -= size;
  return freeSpan(a, b, size, (w & kPrevFree) != 0, start);
}

// When the block at q waits on a quick list, takes it off and releases it
// for real (it merges with free neighbours); true when it did.
bool dropQuick(Arena* a, std::uint32_t q) noexcept {
  if (a->quickBlocks == 0 || (wordOf(a, q) & kFree) != 0 || ownerIn(tagOf(a, q)) != kQuickOwner) {
    return false;
  }
  const std::uint32_t size = liveSize(wordOf(a, q));
  const unsigned c = quickClassOf(size);
  // The lists are short (kQuickDepth): find q's predecessor.
  std::uint32_t prev = 0;
  std::uint32_t at = a->quickHeads[c];
  for (unsigned k = 0; k < a->quickCounts[c] && at != q; ++k) {
    prev = at;
    at = load(a, at + kHeaderBytes);
  }
  if (at != q) return false;
  const std::uint32_t next = load(a, q + kHeaderBytes);
  if (prev == 0) {
    a->quickHeads[c] = next;
  } else {
    store(a, prev + kHeaderBytes, next);
  }
  a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] - 1);
  a->quickBlocks -= 1;
  a->quickBytes -= size;
  a->liveBlocks += 1;  // releaseAt counts a live block leaving
  a->bytesInUse += size;
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, q, 0));
  releaseAt(a, q);
  return true;
}

inline void afterRelease(Arena* a, std::uint32_t freed) noexcept;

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
      a->bytesInUse -= rest;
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
  a->bytesInUse += got - size;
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
  a->bytesInUse += got - size;
  expose(a, p, p + span, requested);
  return at(a, p + kHeaderBytes);
}

// ---- quick lists -------------------------------------------------------------

// Puts the live block at b on its quick list, if it is small enough and
// the list has room; true when it did.
inline bool pushQuick(Arena* a, std::uint32_t b) noexcept {
  if ((a->options & kQuick) == 0) return false;
  const std::uint32_t size = liveSize(wordOf(a, b));
  if (size > kQuickLargest) return false;
  const unsigned c = quickClassOf(size);
  if (a->quickCounts[c] == kQuickDepth) return false;
  poison(a, b, b + size);
  HMEM_ARENA_TELL_MEMCHECK(memcheckReleased(a, b));
  setTag(a, b, tagFor(b, kQuickOwner));
  // As a merging release does, the successor's guard is written anew.
  const std::uint32_t next = b + size;
  setTag(a, next, (tagOf(a, next) & 0xFFFF0000u) | guardKey(next));
  store(a, b + kHeaderBytes, a->quickCounts[c] != 0 ? a->quickHeads[c] : 0);
  a->quickHeads[c] = b;
  a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] + 1);
  a->liveBlocks -= 1;
  a->bytesInUse -= size;
  a->quickBlocks += 1;
  a->quickBytes += size;
  return true;
}

// Takes a quick block of exactly `need` bytes for `requested`, or 0.
inline std::uint32_t popQuick(Arena* a, std::uint32_t need, std::uint32_t requested) noexcept {
  if ((a->options & kQuick) == 0 || need > kQuickLargest) return 0;
  const unsigned c = quickClassOf(need);
  if (a->quickCounts[c] == 0) return 0;
  const std::uint32_t b = a->quickHeads[c];
  a->quickHeads[c] = load(a, b + kHeaderBytes);
  a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] - 1);
  setWord(a, b, requested | (wordOf(a, b) & (kPrevFree | kPrevMin)));
  a->quickBlocks -= 1;
  a->quickBytes -= need;
  a->liveBlocks += 1;
  a->bytesInUse += need;
  expose(a, b, b + need, requested);
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, requested));
  return b;
}

// Merges every quick block for real.
void flushQuick(Arena* a) noexcept {
  for (unsigned c = 0; c < kQuickClasses; ++c) {
    while (a->quickCounts[c] != 0) {
      const std::uint32_t b = a->quickHeads[c];
      a->quickHeads[c] = load(a, b + kHeaderBytes);
      a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] - 1);
      const std::uint32_t size = liveSize(wordOf(a, b));
      a->quickBlocks -= 1;
      a->quickBytes -= size;
      // releaseAt counts a live block leaving; the quick block was not one.
      a->liveBlocks += 1;
      a->bytesInUse += size;
      HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, 0));
      releaseAt(a, b);
    }
  }
}

// ---- giving pages back -------------------------------------------------------
//
// Free blocks keep their pages resident until a pass hands the whole pages
// inside them back with madvise(MADV_DONTNEED): every page of a free block
// but the one holding its header and links and the one holding its footer,
// which the allocator reads and writes. The block is then marked kReleased,
// and a block carved from it passes the mark on to what is left of it. Two
// estimates steer the passes: the memory that may be resident (the touched
// area, up to touchedEnd, less the released free blocks), and of it the
// free part (less the live and the quick blocks too).
//
// When. The decision is made after a caller's release, and only once
// callers have released a step (passStep(): 1 MiB or a sixteenth of the
// bytes in use, whichever is more) since the last pass, and the resident
// free memory has grown by a step over what the last pass left: churn
// pays one pass per step at most, and a heap whose scattered holes hold no
// whole page runs no passes that find nothing.
//
// Which blocks. A heap whose bytes in use have fallen by a step from the
// most it held since the last pass is letting memory go: a give-back pass hands back free blocks,
// the largest first, without waiting. A heap that is not shrinking runs an
// aging pass, and only while its resident free memory is at least half of
// what it holds in use: it gives back just the blocks that have stayed
// free while callers released as many bytes as the heap holds (a free
// block's stamp is the release clock when it became free), so memory
// reused soon, as when blocks grow by moving, keeps its pages and costs no
// page faults.
//
// What is kept. A heap that empties and fills again over and over would
// pay page faults for all it refills each time. A give-back therefore
// keeps as much resident free memory as the heap's resident memory grew
// after the last give-back that gave anything back; a heap that drains
// once, or never refills, keeps none. What a heap keeps resident beyond
// its live blocks is the pages they share with free space, what was freed
// in about the last two steps, and that learnt refill.
//
// trim() is a give-back for an arena kept with nothing live in it; with
// less than kTrimFloor of resident free memory it makes no system call.
// holdPages() holds passes off for a run of releases and lets go with one
// give-back that keeps nothing. A pass merges the quick blocks first, so
// that their neighbours can join into whole free pages, and walks only the
// lists of blocks large enough to hold a whole page.

constexpr std::uint32_t kNever = 0xFFFFFFFFu;

// What a destroyed arena's cached reservation keeps resident at most.
constexpr std::uint32_t kKeptOnDestroy = 64 << 10;

// What trim() leaves resident without a system call.
constexpr std::uint32_t kTrimFloor = 1 << 20;

inline std::uint32_t passStep(const Arena* a) noexcept {
  return std::max<std::uint32_t>(std::uint32_t{1} << 20, a->bytesInUse / 16);
}

// Bytes of the block area that may be resident: the touched area less the
// free blocks given back.
inline std::uint32_t residentBytes(const Arena* a) noexcept {
  const std::uint32_t touched = a->touchedEnd - kControlBytes;
  return touched > a->releasedBytes ? touched - a->releasedBytes : 0;
}

inline std::uint32_t residentFree(const Arena* a) noexcept {
  const std::uint64_t held =
      std::uint64_t{a->bytesInUse} + a->quickBytes + a->releasedBytes + kControlBytes;
  return a->touchedEnd > held ? static_cast<std::uint32_t>(a->touchedEnd - held) : 0;
}

// Hands back the whole pages of [from, to); errno is the caller's, as
// before. False when the system refused.
inline bool returnPages(Arena* a, std::uint32_t from, std::uint32_t to) noexcept {
  const int saved = errno;
  const bool done = ::madvise(at(a, from), to - from, MADV_DONTNEED) == 0;
  errno = saved;
  return done;
}

enum class Pass : std::uint8_t {
  kAging,     // gives back blocks an earlier pass saw free already
  kGiveBack,  // gives back the largest blocks first, down to what is kept
};

// Walks the free blocks large enough to hold a whole page, largest first;
// returns how many bytes went back. With kGiveBack the walk ends once the
// free memory that may be resident is at most `keep`.
std::uint32_t releasePass(Arena* a, Pass kind, std::uint32_t keep) noexcept {
  if (a->quickBlocks != 0) flushQuick(a);
  const std::uint32_t page = a->pageBytes;
  const std::uint32_t areaEnd = kControlBytes + a->capacity;
  unsigned fl0, sl0;
  classOf(page + kHeadBytes + kFooterBytes, fl0, sl0);
  std::uint32_t given = 0;
  const std::uint32_t now = stampNow(a);
  const std::uint32_t age = std::max(passStep(a), a->bytesInUse) >> kStampShift;
  for (unsigned fl = kFlCount; fl-- > fl0;) {
    if (((a->flBitmap >> fl) & 1) == 0) continue;
    for (unsigned sl = kSlCount; sl-- > 0;) {
      for (std::uint32_t b = headOf(a, fl, sl); b != 0; b = freeNext(a, b)) {
        const std::uint32_t residentNow = residentFree(a);
        if (kind == Pass::kGiveBack && residentNow <= keep) return given;
        const std::uint32_t w = wordOf(a, b);
        const std::uint32_t end = b + freeSize(w);
        const std::uint32_t from = interiorFrom(a, b);
        // Everything past the touched area, which only the last block
        // reaches, was never resident.
        const std::uint32_t to =
            std::min(interiorTo(a, end), (a->touchedEnd + page - 1) & ~(page - 1));
        const std::uint32_t had = releasedIn(a, b, w);
        if (to <= from || to - from < had + page) continue;  // nothing more to give
        if (kind == Pass::kAging && ((now - ownerIn(tagOf(a, b))) & 0xFFFF) < age) continue;
        // A give-back leaves what it keeps resident: a block it would go
        // below that for stays.
        if (kind == Pass::kGiveBack && to - from - had > residentNow - keep) continue;
        if (!returnPages(a, from, to)) return given;
        given += to - from - had;
        a->releasedBytes -= had;
        if (end == areaEnd) {
          // The last block stays unmarked: the touched area ends at its
          // first page given back instead, so the estimates count just its
          // resident start.
          if (had != 0) setWord(a, b, w & ~kReleased);
          a->touchedEnd = from;
          continue;
        }
        store(a, b + kReleasedAt, to - from);
        setWord(a, b, w | kReleased);
        a->releasedBytes += to - from;
      }
    }
  }
  return given;
}

// The heap is letting go of memory (it has shrunk by a step, or has nothing
// live left): free memory goes back without waiting, all but as much as the
// heap's resident memory grew after the last give-back, which a heap that
// empties and fills again over and over needs again each time.
void giveBack(Arena* a, bool keepNothing) noexcept {
  std::uint32_t keep = 0;
  if (!keepNothing && a->residentAtGiveBack != kNever &&
      a->peakSinceGiveBack > a->residentAtGiveBack) {
    keep = a->peakSinceGiveBack - a->residentAtGiveBack;
  }
  if (keep != 0 && residentFree(a) <= keep + passStep(a)) return;
  if (releasePass(a, Pass::kGiveBack, keep) == 0) return;
  a->residentAtGiveBack = residentBytes(a);
  a->peakSinceGiveBack = a->residentAtGiveBack;
}

// Starts the pass bookkeeping afresh after a pass or a give-back.
inline void passDone(Arena* a) noexcept {
  a->freedSincePass = 0;
  a->inUseAtPass = a->bytesInUse;
  a->keptAfterPass = residentFree(a);
}

// After a caller's release of `freed` bytes: a pass when one is due.
inline void afterRelease(Arena* a, std::uint32_t freed) noexcept {
  a->freedSincePass += freed;
  a->releaseClock += freed;
  const std::uint32_t step = passStep(a);
  if (a->freedSincePass < step) return;
  // Sampled once a step: the peaks since the last pass and give-back (a
  // heap may fill without releasing anything; its first releases after
  // that find it near its peak).
  a->peakSinceGiveBack = std::max(a->peakSinceGiveBack, residentBytes(a));
  a->inUseAtPass = std::max(a->inUseAtPass, a->bytesInUse);
  if ((a->options & kPagesHeld) != 0) return;
  const std::uint32_t resident = residentFree(a);
  a->keptAfterPass = std::min(a->keptAfterPass, resident);
  if (resident - a->keptAfterPass < step) return;
  if (a->bytesInUse + step <= a->inUseAtPass) {
    giveBack(a, false);
  } else if (resident >= a->bytesInUse / 2) {
    (void)releasePass(a, Pass::kAging, 0);
  }
  passDone(a);
}

// Releases the live block at b for a caller, onto a quick list when it can
// wait there; returns the size of the free block it became (its own, when
// it waits).
inline std::uint32_t releaseSoon(Arena* a, std::uint32_t b) noexcept {
  const std::uint32_t size = liveSize(wordOf(a, b));
  if (pushQuick(a, b)) return size;
  const std::uint32_t span = releaseAt(a, b);
  afterRelease(a, size);
  return span;
}

// ---- reservations ---------------------------------------------------------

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

// check()'s table of the free blocks and their marks, in pages mapped for
// the check and unmapped after it.
class CheckScratch {
 public:
  explicit CheckScratch(std::size_t entries) noexcept
      : entries_(entries), bytes_(entries * (sizeof(std::uint32_t) + sizeof(bool))) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    room_ = p == MAP_FAILED ? nullptr : p;
  }
  ~CheckScratch() {
    if (room_ != nullptr) ::munmap(room_, bytes_);
  }
  CheckScratch(const CheckScratch&) = delete;
  CheckScratch& operator=(const CheckScratch&) = delete;

  std::uint32_t* freeBlocks() const noexcept { return static_cast<std::uint32_t*>(room_); }
  // Zero (false) as mapped.
  bool* seen() const noexcept {
    return room_ == nullptr ? nullptr : reinterpret_cast<bool*>(freeBlocks() + entries_);
  }

 private:
  std::size_t entries_;
  std::size_t bytes_;
  void* room_ = nullptr;
};

#ifndef NDEBUG
// Debug builds: the bytes of the whole pages [from, to) that are resident,
// as the system sees them, or kNever when it cannot tell. errno is the
// caller's, as before.
std::uint32_t residentIn(const Arena* a, std::uint32_t from, std::uint32_t to) noexcept {
  const int saved = errno;
  const std::uint32_t page = a->pageBytes;
  unsigned char pages[256];
  std::uint32_t resident = 0;
  for (std::uint32_t p = from; p < to;) {
    const std::uint32_t count = std::min<std::uint32_t>((to - p) / page, sizeof pages);
    char* start = const_cast<char*>(reinterpret_cast<const char*>(a)) + p;
    if (::mincore(start, std::size_t{count} * page, pages) != 0) {
      errno = saved;
      return kNever;
    }
    for (std::uint32_t i = 0; i < count; ++i) resident += (pages[i] & 1) != 0 ? page : 0;
    p += count * page;
  }
  errno = saved;
  return resident;
}
#endif

// Where check() describes what it found: the caller's buffer.
struct ProblemText {
  char* text;
  std::size_t room;
};

bool fail(ProblemText problem, const char* what, std::uint32_t off) noexcept {
  if (problem.text != nullptr && problem.room != 0) {
    (void)std::snprintf(problem.text, problem.room, "%s (block at area offset %lu)", what,
                        static_cast<unsigned long>(off - kControlBytes));
  }
  return false;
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
  a->liveBlocks = 0;
  a->bytesInUse = 0;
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

namespace {

// The last steps of every allocation: the live block at b, of `got` bytes,
// goes to `owner`, zero-filled when asked.
void* handOut(Arena* a, std::uint32_t b, std::uint32_t got, std::size_t n, bool zero,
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
  a->liveBlocks += 1;
  a->bytesInUse += got;
  expose(a, b, b + got, requested);
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, requested));
  return handOut(a, b, got, n, zero, owner, occupied);
}

}  // namespace

void* allocate(Arena* a, std::size_t n, bool zero, std::uint32_t owner,
               std::size_t* occupied) noexcept {
  if (a == nullptr || n > a->capacity - kHeaderBytes || owner > kMaxOwner) return nullptr;
  const auto requested = static_cast<std::uint32_t>(n);
  const std::uint32_t need = footprint32(requested);
  if (const std::uint32_t q = popQuick(a, need, requested); q != 0) {
    return handOut(a, q, need, n, zero, owner, occupied);
  }
  unsigned fl, sl;
  std::uint32_t b = findFree(a, need, fl, sl);
  if (b == 0 && a->quickBlocks != 0) {
    flushQuick(a);
    b = findFree(a, need, fl, sl);
  }
  if (b == 0) return nullptr;
  return takeFree(a, b, fl, sl, n, zero, owner, occupied);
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
    std::uint32_t p;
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
  releaseSoon(a, b);
  return true;
}

bool releaseOf(Arena* a, void* block, std::uint32_t owner, Released& out) noexcept {
  std::uint32_t b;
  if (!liveHeader(a, block, b) || ownerIn(tagOf(a, b)) != owner || owner == kQuickOwner) {
    return false;
  }
  const std::uint32_t w = wordOf(a, b);
  out.requested = w & kFieldMask;
  out.occupied = liveSize(w);
  out.span = releaseSoon(a, b);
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

void trim(Arena* a) noexcept {
  if (a == nullptr || (a->options & kPagesHeld) != 0 || residentFree(a) < kTrimFloor) return;
  giveBack(a, false);
  passDone(a);
}

void holdPages(Arena* a, bool hold) noexcept {
  if (a == nullptr) return;
  if (hold) {
    a->options |= kPagesHeld;
    return;
  }
  a->options &= ~unsigned{kPagesHeld};
  giveBack(a, true);
  passDone(a);
}

void settle(Arena* a) noexcept {
  if (a != nullptr && a->quickBlocks != 0) flushQuick(a);
}

std::size_t quickBlocks(const Arena* a) noexcept {
  return a != nullptr ? a->quickBlocks : 0;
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
  return a != nullptr ? a->liveBlocks : 0;
}
std::size_t bytesInUse(const Arena* a) noexcept {
  return a != nullptr ? a->bytesInUse : 0;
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

// NOLINTNEXTLINE(readability-non-const-parameter): fail() writes the description into text
bool check(const Arena* a, char* text, std::size_t room, OwnerTally* tallies,
           std::size_t owners) noexcept {
  const ProblemText problem{text, room};
  if (a == nullptr || a->magic != kMagic) return fail(problem, "not a live arena", kControlBytes);
  const std::uint32_t begin = kControlBytes;
  const std::uint32_t end = kControlBytes + a->capacity;

  // Physical walk: the blocks must tile the area and agree with each other.
  std::uint32_t live = 0, used = 0, freeCount = 0, released = 0;
  bool prevFree = false;
  std::uint32_t prevSize = 0;
  std::uint32_t b = begin;
  while (b < end) {
    const std::uint32_t w = wordOf(a, b);
    const std::uint32_t size = sizeOf(w);
    if (size < kMinBlock || (size & 7) != 0 || size > end - b) {
      return fail(problem, "block size does not tile the area", b);
    }
    if ((b + kHeaderBytes) % kGrain != 0) return fail(problem, "block data off the grain", b);
    if (((w & kPrevFree) != 0) != prevFree) {
      return fail(problem, "prev-free flag disagrees with the previous block", b);
    }
    if (((w & kPrevMin) != 0) != (prevFree && prevSize == kMinBlock)) {
      return fail(problem, "prev-min flag disagrees with the previous block", b);
    }
    if (prevFree && prevSizeOf(a, b) != prevSize) {
      return fail(problem, "the previous free block's footer disagrees with its size", b);
    }
    const std::uint32_t tag = tagOf(a, b);
    if ((tag & 0xFFFF) != guardKey(b)) return fail(problem, "header guard is wrong", b);
    if (w & kFree) {
      if (prevFree) return fail(problem, "two adjacent free blocks", b);
      ++freeCount;
      if (w & kReleased) {
        const std::uint32_t r = load(a, b + kReleasedAt);
        if (r == 0 || r > interiorBytes(a, b, b + size)) {
          return fail(problem, "a free block's given-back bytes exceed its interior", b);
        }
#ifndef NDEBUG
        // The figure against the system's own view of the pages.
        const std::uint32_t from = interiorFrom(a, b);
        const std::uint32_t resident = residentIn(a, from, interiorTo(a, b + size));
        if (resident != kNever && r > interiorTo(a, b + size) - from - resident) {
          return fail(problem, "a free block counts resident pages as given back", b);
        }
#endif
        released += r;
      }
    } else {
      ++live;
      used += size;
      if (tallies != nullptr && ownerIn(tag) < owners) {
        tallies[ownerIn(tag)].blocks += 1;
        tallies[ownerIn(tag)].bytes += size;
      }
    }
    prevFree = (w & kFree) != 0;
    prevSize = size;
    b += size;
  }
  const std::uint32_t endWord = wordOf(a, end);
  if ((endWord & kFree) != 0 || ((endWord & kPrevFree) != 0) != prevFree ||
      ((endWord & kPrevMin) != 0) != (prevFree && prevSize == kMinBlock) ||
      (prevFree && prevSizeOf(a, end) != prevSize) || (tagOf(a, end) & 0xFFFF) != guardKey(end)) {
    return fail(problem, "end marker disagrees with the last block", end);
  }
  if (live != a->liveBlocks + a->quickBlocks)
    return fail(problem, "live block count disagrees", end);
  if (used != a->bytesInUse + a->quickBytes) return fail(problem, "bytes in use disagree", end);
  if (released != a->releasedBytes) return fail(problem, "released bytes disagree", end);
  if (a->touchedEnd < kControlBytes || a->touchedEnd > end + kHeaderBytes) {
    return fail(problem, "touched area outside the arena", end);
  }

  // The quick lists hold exactly the blocks owned by kQuickOwner, each on
  // the list of its size.
  std::uint32_t quick = 0, quickBytes = 0;
  for (unsigned c = 0; c < kQuickClasses; ++c) {
    std::uint32_t q = a->quickHeads[c];
    for (unsigned k = 0; k < a->quickCounts[c]; ++k, q = load(a, q + kHeaderBytes)) {
      if (q < begin || q >= end || (q & 7) != 0)
        return fail(problem, "quick list link outside the area", q);
      const std::uint32_t w = wordOf(a, q);
      if ((w & kFree) != 0 || ownerIn(tagOf(a, q)) != kQuickOwner) {
        return fail(problem, "quick list holds a block that is not waiting there", q);
      }
      if (quickClassOf(liveSize(w)) != c) return fail(problem, "quick block on the wrong list", q);
      ++quick;
      quickBytes += liveSize(w);
    }
  }
  if (quick != a->quickBlocks || quickBytes != a->quickBytes) {
    return fail(problem, "quick block count disagrees", begin);
  }

  // Bitmaps must describe exactly the non-empty lists.
  if ((a->flBitmap >> kFlCount) != 0 || a->slBitmap[kFlCount] != 0) {
    return fail(problem, "bitmap bits beyond the last class", begin);
  }
  for (unsigned fl = 0; fl < kFlCount; ++fl) {
    if (((a->flBitmap >> fl) & 1) != (a->slBitmap[fl] != 0 ? 1u : 0u)) {
      return fail(problem, "first-level bitmap disagrees with its second level", begin);
    }
    for (unsigned sl = 0; sl < kSlCount; ++sl) {
      if (((a->slBitmap[fl] >> sl) & 1) != 0 && a->heads[fl][sl] == 0) {
        return fail(problem, "second-level bitmap marks an empty list", begin);
      }
    }
  }

  // Every free block on exactly the list of its class. The walk yields the
  // free blocks in address order, so membership is a binary search. The
  // table comes from pages of its own (never the C library's allocator);
  // without them each listed block is only checked to be free.
  const CheckScratch scratch(freeCount + 1);
  std::uint32_t* freeBlocks = scratch.freeBlocks();
  bool* seen = scratch.seen();
  if (freeBlocks != nullptr) {
    std::uint32_t i = 0;
    for (b = begin; b < end; b += sizeOf(wordOf(a, b))) {
      if (wordOf(a, b) & kFree) freeBlocks[i++] = b;
    }
  }
  std::uint32_t listed = 0;
  for (unsigned fl = 0; fl < kFlCount; ++fl) {
    for (unsigned sl = 0; sl < kSlCount; ++sl) {
      std::uint32_t prev = 0;
      for (b = headOf(a, fl, sl); b != 0; prev = b, b = freeNext(a, b)) {
        if (++listed > freeCount) return fail(problem, "more listed blocks than free blocks", b);
        if (b < begin || b >= end || (b & 7) != 0) {
          return fail(problem, "free list link outside the area", b);
        }
        if (freeBlocks != nullptr) {
          const std::uint32_t* first = freeBlocks;
          const std::uint32_t* last = first + freeCount;
          const std::uint32_t* found = std::lower_bound(first, last, b);
          if (found == last || *found != b) {
            return fail(problem, "listed block is not a free block", b);
          }
          bool& mark = seen[static_cast<std::size_t>(found - first)];
          if (mark) return fail(problem, "free block listed twice", b);
          mark = true;
        } else if ((wordOf(a, b) & kFree) == 0) {
          return fail(problem, "listed block is not a free block", b);
        }
        unsigned f, s;
        classOf(freeSize(wordOf(a, b)), f, s);
        if (f != fl || s != sl) return fail(problem, "free block on the wrong list", b);
        if (freePrev(a, b) != prev) return fail(problem, "free list back link broken", b);
      }
    }
  }
  if (listed != freeCount) return fail(problem, "free block missing from the lists", end);
  return true;
}

std::size_t cachedReservations() noexcept {
  MutexGuard guard(g_reservations.lock);
  return g_reservations.count +
         (g_reservations.hot.load(std::memory_order_acquire) != nullptr ? 1 : 0);
}

void lockReservationsForFork() noexcept {
  pthread_mutex_lock(&g_reservations.lock);
}

void unlockReservationsAfterFork() noexcept {
  pthread_mutex_unlock(&g_reservations.lock);
}

}  // namespace hmem::arena
