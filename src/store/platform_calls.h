// How the store calls the platform memory services: every call goes through
// these wrappers, which add what all platforms share. Fault injection lets
// tests fail any allocation site on demand, and counts of live heaps and
// global objects let the store's checker prove that nothing the platform
// gave was lost. The checker reaches the platform through here too.
#ifndef HMEM_STORE_PLATFORM_CALLS_H
#define HMEM_STORE_PLATFORM_CALLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/fault_injection.h"
#include "store/platform/platform.h"

namespace hmem::platform {

// Live platform allocations, for leak checks: heaps and global objects that
// exist now. Blocks inside a heap go away with the heap.
struct LiveCounts {
  std::atomic<std::int64_t> heaps{0};
  std::atomic<std::int64_t> globalObjects{0};
};
extern constinit LiveCounts g_liveCounts;

inline LiveCounts& liveCounts() noexcept {
  return g_liveCounts;
}

inline HeapId heapCreate(std::uint32_t options, std::size_t initialSize,
                         std::size_t maximumSize) noexcept {
  if (faults::shouldFail(faults::Site::kHeapCreate)) return nullptr;
  HeapId heap = native::heapCreate(options, initialSize, maximumSize);
  if (heap != nullptr) liveCounts().heaps.fetch_add(1, std::memory_order_relaxed);
  return heap;
}

inline void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes,
                       faults::Site site = faults::Site::kHeapAlloc) noexcept {
  if (faults::shouldFail(site)) return nullptr;
  return native::heapAlloc(heap, flags, bytes);
}

inline void* heapReAlloc(HeapId heap, std::uint32_t flags, void* block,
                         std::size_t bytes) noexcept {
  if (faults::shouldFail(faults::Site::kHeapReAlloc)) return nullptr;
  return native::heapReAlloc(heap, flags, block, bytes);
}

inline bool heapFree(HeapId heap, std::uint32_t flags, void* block) noexcept {
  return native::heapFree(heap, flags, block);
}

inline std::size_t heapSize(HeapId heap, std::uint32_t flags, const void* block) noexcept {
  return native::heapSize(heap, flags, block);
}

inline std::size_t heapLargestFit(HeapId heap) noexcept {
  return native::heapLargestFit(heap);
}

inline std::size_t heapRoomFit(HeapId heap) noexcept {
  return native::heapRoomFit(heap);
}

using native::heapIdle;
using native::heapsHoldPages;

using native::Freed;
inline Freed heapSizeAndFree(HeapId heap, std::uint32_t flags, void* block) noexcept {
  return native::heapSizeAndFree(heap, flags, block);
}

inline void heapDestroy(HeapId heap) noexcept {
  native::heapDestroy(heap);
  liveCounts().heaps.fetch_sub(1, std::memory_order_relaxed);
}

inline GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept {
  if (faults::shouldFail(faults::Site::kGlobalAlloc)) return nullptr;
  GlobalObject object = native::globalAlloc(flags, bytes);
  if (object != nullptr) liveCounts().globalObjects.fetch_add(1, std::memory_order_relaxed);
  return object;
}

// The first lock of a new object is an injection site. Re-locking an object
// that is already locked cannot fail on a real system (a locked object cannot
// be discarded), so callers pass Site::kNone for it.
inline void* globalLock(GlobalObject object,
                        faults::Site site = faults::Site::kGlobalLock) noexcept {
  if (site != faults::Site::kNone && faults::shouldFail(site)) return nullptr;
  return native::globalLock(object);
}

inline GlobalObject globalHandle(const void* data) noexcept {
  return native::globalHandle(data);
}

inline void globalUnlock(GlobalObject object) noexcept {
  native::globalUnlock(object);
}

inline GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes,
                                  std::uint32_t flags) noexcept {
  if (faults::shouldFail(faults::Site::kGlobalReAlloc)) return nullptr;
  return native::globalReAlloc(object, bytes, flags);
}

inline void globalFree(GlobalObject object) noexcept {
  native::globalFree(object);
  liveCounts().globalObjects.fetch_sub(1, std::memory_order_relaxed);
}

inline bool isBadReadPtr(const void* address, std::size_t bytes) noexcept {
  return native::isBadReadPtr(address, bytes);
}

// For the checker: a walk of the heap's blocks, and its own bookkeeping.
inline std::size_t heapBlockCount(HeapId heap) noexcept {
  return native::heapBlockCount(heap);
}
inline bool heapCheck(HeapId heap, char* text, std::size_t room) noexcept {
  return native::heapCheck(heap, text, room);
}

using native::addToThreadCell;
using native::CodeAddress;
using native::codeModule;
using native::giveBackKept;
using native::globalLargest;
using native::pagesAlloc;
using native::pagesFree;
using native::processAlone;
using native::setThreadCell;
using native::threadCell;
using native::yieldThread;

}  // namespace hmem::platform

#endif  // HMEM_STORE_PLATFORM_CALLS_H
