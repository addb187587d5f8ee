// What the sanitizers and memcheck are told about the arena's blocks.
//
// In AddressSanitizer builds everything in the block area but the requested
// bytes of live blocks is poisoned, so overruns into a block's slack, its
// neighbours and freed memory are reported; built with HMEM_VALGRIND, each
// arena is a memcheck memory pool and each live block a chunk of it. Every
// allocation and release passes through here, so it is all inline, and
// empty in other builds (save the touched area expose() keeps).
#ifndef HMEM_STORE_PLATFORM_PORTABLE_ARENA_VISIBILITY_H
#define HMEM_STORE_PLATFORM_PORTABLE_ARENA_VISIBILITY_H

#include "store/platform/portable/arena/internal.h"

namespace hmem::arena {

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
// exposeTouched() is the sanitizers' part alone, for a block inside the
// touched area already (one taken back from a quick list: it was handed
// out before, and a pass, which alone lowers touchedEnd, merges the quick
// blocks first).
inline void exposeTouched([[maybe_unused]] Arena* a, [[maybe_unused]] std::uint32_t b,
                          [[maybe_unused]] std::uint32_t spanEnd,
                          [[maybe_unused]] std::uint32_t requested) noexcept {
#if HMEM_ARENA_ASAN
  poison(a, b, spanEnd);
  unpoison(a, b + kHeaderBytes, b + kHeaderBytes + requested);
#endif
}

inline void expose(Arena* a, std::uint32_t b, std::uint32_t spanEnd,
                   std::uint32_t requested) noexcept {
  exposeTouched(a, b, spanEnd, requested);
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

}  // namespace hmem::arena

#endif  // HMEM_STORE_PLATFORM_PORTABLE_ARENA_VISIBILITY_H
