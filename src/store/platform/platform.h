// The platform memory services the handle store is built on.
//
// Every piece of handle memory comes from here: private heaps for zones and
// the record pool, movable global memory objects for large blocks, and a
// readability probe. One implementation per platform supplies the `native`
// functions (the real Win32 services, or the portable stand-ins); the build
// compiles exactly one of them. The inline wrappers below add what both share:
// fault injection for tests and counters of live platform allocations.
//
// What callers rely on, whatever the platform:
//   heapCreate(kHeapNoSerialize, initial, maximum)
//       A heap, or null. The heap never grows past `maximum`, so allocations
//       fail once it is full. Heaps do no locking of their own: the caller
//       serializes every use of one heap. Creating and destroying different
//       heaps from different threads at once is safe.
//   heapAlloc(heap, kHeapNoSerialize [| kHeapZeroMemory], n)
//       A block of at least n bytes, 8-byte aligned, or null. With
//       kHeapZeroMemory the n bytes are zero.
//   heapReAlloc(heap, kHeapNoSerialize, block, n)
//       The resized block, which may have moved within the same heap, or
//       null, in which case the old block is untouched. Contents up to the
//       smaller size are preserved; growth is not zero-filled.
//   heapFree(heap, kHeapNoSerialize, block)      true on success.
//   heapSize(heap, kHeapNoSerialize, block)      the size last requested.
//   heapSizeAndFree(heap, kHeapNoSerialize, block)
//                          heapSize, then heapFree, in one step; also, where
//                          the platform can tell, the largest n a heapAlloc
//                          could place in the space the block left (after
//                          merging with free neighbours), else SIZE_MAX.
//   heapDestroy(heap)      releases the heap and every block in it at once.
//   heapLargestFit(heap)   the largest n for which heapAlloc would succeed
//                          now (any n from 1 to it does, none above it), or
//                          SIZE_MAX when the platform cannot tell.
//   heapBlockCount(heap)   how many blocks are allocated in the heap now (a
//                          walk of the heap: for checks, not for hot paths).
//   globalAlloc(kGmemMoveable [| kGmemZeroInit], n)
//       A memory object or null; zero-filled with kGmemZeroInit.
//   globalLock(object)     its data address, or null. An object stays locked
//                          for as long as a handle holds that address.
//   globalHandle(data)     the object whose locked data is at `data`.
//   globalUnlock(object)   releases one lock.
//   globalReAlloc(object, n, kGmemMoveable)
//       The object, whose data may have moved (re-lock to learn where), or
//       null with the old object untouched. Contents up to the smaller size
//       are preserved.
//   globalFree(object)     frees the object.
//   isBadReadPtr(p, n)     true when any of the n bytes at p cannot be read;
//                          never faults.
//   pagesAlloc(bytes)      zero-filled memory of at least `bytes`, in whole
//                          pages taken from the system itself (never from
//                          the C library's allocator), or null. For the
//                          store's own side tables and scratch space.
//   pagesFree(p, bytes)    gives such memory back; `bytes` as asked.
//   threadCell(c) / setThreadCell(c, v)
//                          a few 32-bit values per thread (ThreadCell), 0
//                          until the thread first sets them. Keeping them
//                          allocates nothing and leaves nothing to tear down
//                          when a thread ends, so a thread may outlive the
//                          library. Neither changes the system's own
//                          per-thread error value.
#ifndef HMEM_STORE_PLATFORM_H
#define HMEM_STORE_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "store/fault_injection.h"

namespace hmem::platform {

struct HeapTag;
struct GlobalTag;
using HeapId = HeapTag*;
using GlobalObject = GlobalTag*;

inline constexpr std::uint32_t kHeapNoSerialize = 0x1;
inline constexpr std::uint32_t kHeapZeroMemory = 0x8;
inline constexpr std::uint32_t kGmemMoveable = 0x2;
inline constexpr std::uint32_t kGmemZeroInit = 0x40;

enum class ThreadCell : std::uint8_t {
  kLastError,    // the handle operations' last-error cell
  kReportDepth,  // diagnostics: reports being delivered on this thread
  kCount,
};

namespace native {
HeapId heapCreate(std::uint32_t options, std::size_t initialSize, std::size_t maximumSize) noexcept;
void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes) noexcept;
void* heapReAlloc(HeapId heap, std::uint32_t flags, void* block, std::size_t bytes) noexcept;
bool heapFree(HeapId heap, std::uint32_t flags, void* block) noexcept;
std::size_t heapSize(HeapId heap, std::uint32_t flags, const void* block) noexcept;
void heapDestroy(HeapId heap) noexcept;
GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept;
void* globalLock(GlobalObject object) noexcept;
GlobalObject globalHandle(const void* data) noexcept;
void globalUnlock(GlobalObject object) noexcept;
GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes, std::uint32_t flags) noexcept;
void globalFree(GlobalObject object) noexcept;
bool isBadReadPtr(const void* address, std::size_t bytes) noexcept;
std::int32_t threadCell(ThreadCell cell) noexcept;
void setThreadCell(ThreadCell cell, std::int32_t value) noexcept;
void* pagesAlloc(std::size_t bytes) noexcept;
void pagesFree(void* pages, std::size_t bytes) noexcept;
std::size_t heapLargestFit(HeapId heap) noexcept;
std::size_t heapBlockCount(HeapId heap) noexcept;
struct Freed {
  bool freed;
  std::size_t size;      // the block's size as last requested
  std::size_t fitAfter;  // largest request that fits where the block was; SIZE_MAX: unknown
};
Freed heapSizeAndFree(HeapId heap, std::uint32_t flags, void* block) noexcept;
// Verifies a heap's own bookkeeping where the platform can (the portable
// arena walks its blocks); writes a one-line description on failure.
bool heapCheck(HeapId heap, const char** problem) noexcept;
}  // namespace native

// Live platform allocations, for leak checks: heaps and global objects that
// exist now. Blocks inside a heap go away with the heap.
struct LiveCounts {
  std::atomic<std::int64_t> heaps{0};
  std::atomic<std::int64_t> globalObjects{0};
};
LiveCounts& liveCounts() noexcept;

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

using native::pagesAlloc;
using native::pagesFree;
using native::setThreadCell;
using native::threadCell;

}  // namespace hmem::platform

#endif  // HMEM_STORE_PLATFORM_H
