// The bounded arena: the portable stand-in for a private heap.
//
// One arena is one address-space reservation of a fixed maximum size, carved
// into blocks by a two-level segregated fit allocator (O(1) allocate and
// release, physical neighbours coalesced at once). The arena never grows past
// its maximum, so allocation fails once it is full, and it fails only then:
// a request is refused only when no free block is large enough for it.
// This header is the arena's face to the heaps and the global objects; its
// insides are in arena/, one file per subject (see arena/internal.h).
//
// Interface (every function tolerates a null arena and does nothing harmful,
// save allocateWithin(), quickFit(), takeQuick() and releaseOf(), which the
// heaps call on every allocation and release with their view's arena and
// owner):
//   create(maximumBytes, options)
//                             A new arena whose block area holds maximumBytes
//                             (rounded down to 8), or null when maximumBytes
//                             is below 16 or above kMaxArenaBytes, or the
//                             reservation cannot be made. Reservations of
//                             destroyed arenas are kept and handed out again,
//                             so a create/destroy pair normally costs no
//                             system call.
//   destroy(a)                Releases the arena and every block in it.
//   allocate(a, n, zero, owner)
//                             A block of at least n bytes, aligned to kGrain,
//                             belonging to `owner` (0 by default, at most
//                             kMaxOwner), or null. With `zero` the n bytes
//                             are zero. n = 0 gives a minimal block.
//   reallocate(a, block, n)   The resized block, which may have moved within
//                             the arena, or null with the old block untouched.
//                             Bytes up to the smaller size are kept; growth is
//                             not zeroed. Null for anything that is not a live
//                             block of `a`.
//   resizeInPlace(a, block, n)  As reallocate, but never moves: true when the
//                             block now holds n bytes at the same address.
//   release(a, block)         True when a live block was freed. False, with
//                             nothing written, for a pointer that is visibly
//                             not a live block of `a` (outside the arena,
//                             misaligned, already freed, inside a block).
//   requestedSize(a, block)   The size last asked for by allocate/reallocate,
//                             or kInvalidSize when block is not live in `a`.
//   owns(a, block)            Whether block is a live block of `a`.
//   ownerOf, blockSize        A live block's owner, and the bytes it occupies.
//   releaseOwned(a, owner)    Releases every live block of one owner.
//   trim(a), holdPages(a, on) Gives back the free pages now, or holds
//                             release passes off for a while (see Pages).
//   liveBlocks, bytesInUse    Live block count and the bytes they occupy,
//                             headers included (see footprint()).
//   capacity(a)               Bytes in the block area.
//   largestFreeBlock(a)       The biggest free block's size: allocate(a, n)
//                             succeeds when footprint(n) <= this, and, in an
//                             arena without blocks waiting on quick lists
//                             (see settle()), only then.
//   check(a, text, room, tallies, owners)
//                             Walks every block and verifies the arena's
//                             bookkeeping; on failure writes a one-line
//                             description into text (room bytes; may be
//                             null). With `tallies`, also counts the live
//                             blocks and bytes of owners below `owners`.
//   cachedReservations()      How many reservations are kept for reuse.
//   releaseCachedReservations()
//                             Unmaps every reservation kept for reuse.
//
// Pages. Memory of free blocks goes back to the system, lazily, with
// madvise(MADV_DONTNEED) of the whole pages inside them. Passes come at
// most once per step of released bytes (1 MiB or a sixteenth of the bytes
// in use, whichever is more). A heap that shrinks gives its free blocks
// back at once, less what it refilled after its last give-back (a heap
// that drains and refills over and over keeps that); one that does not
// shrink gives back only blocks that stayed free a long while, and only
// while its free memory is at least half its live bytes. trim() gives
// back everything free in an arena kept with nothing live, and a destroyed
// arena's reservation keeps only its first 64 KiB resident while it waits
// for reuse. None of this changes what allocate() accepts or where it
// places a block.
//
// One arena is used by one thread at a time; the caller serializes. Different
// arenas may be used concurrently, and create/destroy may be called from any
// number of threads at once.
//
// In AddressSanitizer builds everything in the block area except the
// requested bytes of live blocks is poisoned, so overruns into a block's
// slack, its neighbours or freed memory are reported.
//
// Built with HMEM_VALGRIND, the arena tells memcheck the same: each arena is
// a memory pool and each live block a chunk of exactly its requested bytes,
// the rest of the block area no-access. A program run under
// `valgrind --tool=memcheck` then has overruns, reads of released blocks and
// of a moved block's old place reported, while the arena's own header and
// free-list accesses are not. New blocks are undefined until written (a
// zero-filled one is defined), and so are the bytes a block grows by. The
// build needs valgrind's headers; without the definition nothing of this is
// compiled.
#ifndef HMEM_STORE_PLATFORM_PORTABLE_ARENA_H
#define HMEM_STORE_PLATFORM_PORTABLE_ARENA_H

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define HMEM_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HMEM_ARENA_ASAN 1
#endif
#endif
#ifndef HMEM_ARENA_ASAN
#define HMEM_ARENA_ASAN 0
#endif

namespace hmem::arena {

struct Arena;

inline constexpr std::size_t kMaxArenaBytes = std::size_t{256} << 20;
// Blocks carry an owner: 0, or the view of a shared arena they belong to,
// at most kMaxOwner.
inline constexpr std::uint32_t kMaxOwner = 0xFFFE;
inline constexpr std::uint32_t kNoOwner = 0xFFFFFFFFu;
inline constexpr std::size_t kInvalidSize = static_cast<std::size_t>(-1);
// The alignment of every block's data, and the step of the sizes blocks
// occupy: 16 bytes on 64-bit builds, as the system heaps and the C
// library's allocator give there, so a host may keep any value in a block;
// 8 on 32-bit builds.
inline constexpr std::size_t kGrain = sizeof(void*) == 8 ? 16 : 8;

// Bytes a block of n requested bytes occupies: an 8-byte header and n, up
// to the next multiple of kGrain, at least 16 in all. A block may occupy 8
// bytes more when the free space left beside it was too small to stand
// alone (on 64-bit builds only at the end of the area, whose size is a
// multiple of 8). kInvalidSize for requests no arena can hold.
constexpr std::size_t footprint(std::size_t n) noexcept {
  if (n > kMaxArenaBytes - 8) return kInvalidSize;
  return n <= 8 ? 16 : ((n + 8 + kGrain - 1) & ~(kGrain - 1));
}

// Options of create().
enum : unsigned {
  // Small released blocks wait on quick lists by size instead of merging at
  // once (see arena/quick_lists.cpp): for arenas under heavy churn.
  kQuick = 1,
  // Set by holdPages(): no release passes for now.
  kPagesHeld = 2,
};
Arena* create(std::size_t maximumBytes, unsigned options = 0) noexcept;
void destroy(Arena* a) noexcept;

void* allocate(Arena* a, std::size_t n, bool zero, std::uint32_t owner = 0,
               std::size_t* occupied = nullptr) noexcept;
// allocate() for a caller whose blocks may occupy `room` bytes more at
// most: null, changing nothing, when footprint(n) passes it. The bytes the
// block occupies go to `occupied`.
// `a` is a live arena and `owner` at most kMaxOwner.
void* allocateWithin(Arena* a, std::size_t n, bool zero, std::uint32_t owner, std::uint32_t room,
                     std::size_t& occupied) noexcept;
// allocateWithin()'s first step alone, which serves most small requests,
// in two: quickFit() is the footprint of a block waiting on the quick list
// of n's size that stays within `room`, or 0 when there is none (and the
// caller goes on with allocateWithin()); takeQuick() takes that block for
// `owner`, not zero-filled.
std::uint32_t quickFit(const Arena* a, std::size_t n, std::uint32_t room) noexcept;
void* takeQuick(Arena* a, std::uint32_t need, std::size_t n, std::uint32_t owner) noexcept;
// As allocate, but at the start of the largest free block: blocks moved
// one after another pack together there, and leave where they were.
void* allocateCompact(Arena* a, std::size_t n, bool zero, std::uint32_t owner,
                      std::size_t* occupied) noexcept;
void* reallocate(Arena* a, void* block, std::size_t n) noexcept;
bool resizeInPlace(Arena* a, void* block, std::size_t n) noexcept;
bool release(Arena* a, void* block) noexcept;

std::size_t requestedSize(const Arena* a, const void* block) noexcept;
bool owns(const Arena* a, const void* block) noexcept;
// The owner a live block was allocated for, or kNoOwner.
std::uint32_t ownerOf(const Arena* a, const void* block) noexcept;
// The bytes a live block occupies, header included, or kInvalidSize.
std::size_t blockSize(const Arena* a, const void* block) noexcept;
// A live block's figures, found with one look at its header.
struct Description {
  std::uint32_t owner;
  std::size_t requested;
  std::size_t occupied;  // bytes, header included
};
bool describe(const Arena* a, const void* block, Description& out) noexcept;
// Releases a live block of `owner` (false, changing nothing, for anything
// else), telling its figures and the size of the free block it became part
// of. `a` is a live arena and `owner` at most kMaxOwner.
struct Released {
  std::size_t requested;
  std::size_t occupied;
  std::size_t span;
};
bool releaseOf(Arena* a, void* block, std::uint32_t owner, Released& out) noexcept;
// reallocate() for a live block of `owner` whose new footprint may exceed
// its old one by at most `roomLeft` bytes; tells the bytes it occupied and
// occupies. Null, changing nothing, otherwise or when nothing fits.
struct Resized {
  std::size_t had;
  std::size_t now;
};
void* reallocateOf(Arena* a, void* block, std::size_t n, std::uint32_t owner, std::size_t roomLeft,
                   Resized& out) noexcept;
// Merges every block waiting on a quick list, and how many wait.
void settle(Arena* a) noexcept;
// Gives every whole free page back now, when at least 1 MiB of free memory
// may be resident: for an arena kept with nothing live in it.
void trim(Arena* a) noexcept;
// While held, releases make no page release pass; letting go gives every
// whole free page back at once. For a run of releases whose memory is given
// back as a whole afterwards, which would otherwise pay a pass (and its
// system calls) for every step of it.
void holdPages(Arena* a, bool hold) noexcept;
std::size_t quickBlocks(const Arena* a) noexcept;
// Releases every live block of `owner`; returns how many there were.
std::size_t releaseOwned(Arena* a, std::uint32_t owner) noexcept;

std::size_t liveBlocks(const Arena* a) noexcept;
std::size_t bytesInUse(const Arena* a) noexcept;
std::size_t capacity(const Arena* a) noexcept;
std::size_t largestFreeBlock(const Arena* a) noexcept;
// What check() counts for each owner: its live blocks and the bytes they
// occupy (headers included).
struct OwnerTally {
  std::size_t blocks;
  std::size_t bytes;
};
bool check(const Arena* a, char* text, std::size_t room, OwnerTally* tallies = nullptr,
           std::size_t owners = 0) noexcept;

std::size_t cachedReservations() noexcept;
void releaseCachedReservations() noexcept;
// The reservation cache's lock, held across a fork (see fork.cpp).
void lockReservationsForFork() noexcept;
void unlockReservationsAfterFork() noexcept;

}  // namespace hmem::arena

#endif  // HMEM_STORE_PLATFORM_PORTABLE_ARENA_H
