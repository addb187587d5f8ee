// The core library's small-block allocator: fixed-size blocks handed out
// from per-thread caches, taken back together with their size.
//
// What callers rely on:
//   Allocate(size)         at least `size` bytes, or null when no memory can
//                          be had. Never throws. Blocks up to
//                          kLargestSmallBlock bytes are 16-byte aligned,
//                          larger ones as the C library's malloc aligns.
//   Dispose(address, size) gives a block back; `size` must be the size it was
//                          allocated with. Null is ignored. A block may be
//                          given back on any thread, not only the one that
//                          allocated it.
// Both are safe to call from any number of threads at once.
//
// Blocks up to kLargestSmallBlock bytes come from size classes; each thread
// keeps a short free list per class, refilled from and spilled to shared
// lists in batches, so most calls touch only the calling thread's cache.
// Memory taken for small blocks is kept for reuse, not given back to the
// system. Larger blocks go to the C library's allocator.
#ifndef HMEM_VENDOR_VELLUM_SMALL_BLOCK_ALLOCATOR_H
#define HMEM_VENDOR_VELLUM_SMALL_BLOCK_ALLOCATOR_H

#include <cstddef>

namespace vellum::utility {

class SmallBlockAllocator {
 public:
  static constexpr std::size_t kLargestSmallBlock = 32768;

  static void* Allocate(std::size_t size) noexcept;
  static void Dispose(void* address, std::size_t size) noexcept;

  // Figures for tests: blocks handed out and not yet given back, across all
  // threads (exact only while no other thread is allocating).
  static std::ptrdiff_t LiveBlocks() noexcept;
};

}  // namespace vellum::utility

#endif  // HMEM_VENDOR_VELLUM_SMALL_BLOCK_ALLOCATOR_H
