// The small-block allocator on Windows: one private, growable heap of the
// system's, made on first use. The system heap serializes itself, reuses
// freed memory across sizes (its low-fragmentation front end serves small
// blocks) and gives back what it no longer needs, and it keeps no
// per-thread state of ours: a thread that used it exits normally even after
// the library has been unloaded.
//
// The heap is destroyed when the library is unloaded with nothing live in
// it, so a host that loads and unloads the library keeps no heap per load;
// with blocks still live it stays, and the host can still read them.
//
// Requests are rounded up to 16 bytes, the heap's own granule on 64 bits
// (and twice it on 32), so that every block's room is known from its size
// alone. The heap check is the system's: HeapValidate over the whole heap,
// then, if it is sound, a HeapWalk under the heap's lock for the blocks
// handed out.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "standin/vellum/small_block_allocator.h"

namespace vellum::utility {

namespace {

struct HeapState {
  std::atomic<HANDLE> heap{nullptr};
  std::atomic<std::ptrdiff_t> live{0};
};
constinit HeapState g_heap;

HANDLE heap() noexcept {
  HANDLE h = g_heap.heap.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  HANDLE made = HeapCreate(0, 0, 0);
  if (made == nullptr) return nullptr;
  if (!g_heap.heap.compare_exchange_strong(h, made, std::memory_order_acq_rel)) {
    HeapDestroy(made);  // another thread made it first
    return h;
  }
  return made;
}

// Runs when the library is unloaded (and at process exit).
__attribute__((destructor)) void destroyHeapIfEmpty() {
  if (g_heap.live.load(std::memory_order_acquire) != 0) return;
  HANDLE h = g_heap.heap.exchange(nullptr, std::memory_order_acq_rel);
  if (h != nullptr) HeapDestroy(h);
}

}  // namespace

std::size_t SmallBlockAllocator::UsableSize(std::size_t size) noexcept {
  return size == 0 ? 16 : (size + 15) & ~std::size_t{15};
}

void* SmallBlockAllocator::Allocate(std::size_t size) noexcept {
  HANDLE h = heap();
  if (h == nullptr) return nullptr;
  if (size > SIZE_MAX - 15) return nullptr;
  void* p = HeapAlloc(h, 0, UsableSize(size));
  if (p != nullptr) g_heap.live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void SmallBlockAllocator::Dispose(void* address, std::size_t /*size*/) noexcept {
  if (address == nullptr) return;
  HANDLE h = g_heap.heap.load(std::memory_order_acquire);
  if (h == nullptr) return;
  if (HeapFree(h, 0, address) != 0) g_heap.live.fetch_sub(1, std::memory_order_relaxed);
}

std::ptrdiff_t SmallBlockAllocator::LiveBlocks() noexcept {
  return g_heap.live.load(std::memory_order_relaxed);
}

int SmallBlockAllocator::CheckHeap(Problem problem, LiveBlock live, void* context) noexcept {
  HANDLE h = g_heap.heap.load(std::memory_order_acquire);
  if (h == nullptr) return 0;
  if (HeapValidate(h, 0, nullptr) == 0) {
    // A damaged heap is not walked.
    if (problem != nullptr) problem("small blocks: HeapValidate reports the heap damaged", context);
    return 1;
  }
  if (live == nullptr || HeapLock(h) == 0) return 0;
  PROCESS_HEAP_ENTRY entry{};
  entry.lpData = nullptr;
  while (HeapWalk(h, &entry) != 0) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0 || entry.cbData < kHeadBytes) continue;
    unsigned char head[kHeadBytes];
    std::memcpy(head, entry.lpData, sizeof head);
    live(entry.lpData, entry.cbData, head, context);
  }
  HeapUnlock(h);
  return 0;
}

bool SmallBlockAllocator::SeesBlocks() noexcept {
  return true;
}

}  // namespace vellum::utility
