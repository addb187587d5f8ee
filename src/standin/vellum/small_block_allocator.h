// The core library's small-block allocator: blocks handed out by size and
// taken back together with that size.
//
// What callers rely on:
//   Allocate(size)         at least `size` bytes, or null when no memory can
//                          be had. Never throws. Every block is aligned to at
//                          least 8 bytes.
//   Dispose(address, size) gives a block back; `size` must be the size it was
//                          allocated with. Null is ignored. A block may be
//                          given back on any thread, not only the one that
//                          allocated it.
// Both are safe to call from any number of threads at once, and from a
// thread that is exiting. Memory freed in one size can serve any other, and
// memory with nothing live in it goes back to the system. Nothing here calls
// the C library's allocator: a host may build its own malloc on top of this.
// A thread that used the allocator may outlive the library (a host that
// unloads it): the allocator keeps no per-thread state that needs the
// library's code when the thread ends.
//
// One implementation per platform; the build picks one: over a private
// growable heap of the system on Windows, over pages of its own elsewhere.
#ifndef HMEM_STANDIN_VELLUM_SMALL_BLOCK_ALLOCATOR_H
#define HMEM_STANDIN_VELLUM_SMALL_BLOCK_ALLOCATOR_H

#include <cstddef>

namespace vellum::utility {

class SmallBlockAllocator {
 public:
  // The largest size served from the allocator's size classes where it has
  // them; larger blocks are mapped one by one.
  static constexpr std::size_t kLargestSmallBlock = 32768;

  static void* Allocate(std::size_t size) noexcept;
  static void Dispose(void* address, std::size_t size) noexcept;

  // Figures for tests: blocks handed out and not yet given back, across all
  // threads (exact only while no other thread is allocating).
  static std::ptrdiff_t LiveBlocks() noexcept;

  // The bytes a block allocated with `size` may use: at least `size`, and
  // for the blocks CheckHeap reports, exactly what it reports.
  static std::size_t UsableSize(std::size_t size) noexcept;

  // The heap check. Verifies the allocator's own bookkeeping, calling
  // `problem` with a one-line description of each fault, then calls `live`
  // for every block it holds as handed out, with the bytes the block has
  // room for and a copy of its first kHeadBytes as they were when the check
  // took it for handed out (another thread may be giving it back). Returns
  // how many problems it found. Both callbacks run while the allocator's
  // locks are held: they may read the blocks, but must not call Allocate or
  // Dispose. Blocks being handed out or given back on other threads
  // meanwhile may be seen either way, and a live block's bytes may change
  // under the callback (compare them with the head). Where the blocks come
  // from the C library's allocator (builds for memory tools, which watch
  // the blocks themselves), there is nothing to walk: see SeesBlocks().
  static constexpr std::size_t kHeadBytes = 8;
  using Problem = void (*)(const char* problem, void* context);
  using LiveBlock = void (*)(const void* block, std::size_t usable, const void* head,
                             void* context);
  static int CheckHeap(Problem problem, LiveBlock live, void* context) noexcept;
  // Whether CheckHeap sees the blocks handed out.
  static bool SeesBlocks() noexcept;
};

}  // namespace vellum::utility

#endif  // HMEM_STANDIN_VELLUM_SMALL_BLOCK_ALLOCATOR_H
