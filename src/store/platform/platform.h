// The contract of the platform memory services the handle store is built on.
//
// Every piece of handle memory comes from here: private heaps for zones and
// the record pool, movable global memory objects for large blocks, pages for
// the store's own tables, a readability probe and per-thread cells. One
// implementation per platform supplies these `native` functions, each in a
// folder of its own (win32/: the real Win32 services; portable/: the
// library's own stand-ins); the build compiles exactly one. The store calls
// them through store/platform_calls.h, which adds what every platform
// shares: fault injection for tests and counts of live platform objects.
//
// What callers rely on, whatever the platform:
//   heapCreate(kHeapNoSerialize, initial, maximum)
//       A heap, or null. The heap never grows past `maximum`, so allocations
//       fail once it is full. Heaps do no locking of their own, and they may
//       share memory (the portable heaps are views of shared arenas): the
//       caller serializes every use of every heap, creating and destroying
//       included.
//   heapAlloc(heap, kHeapNoSerialize [| kHeapZeroMemory] [| kHeapPlaceCompact], n)
//       A block of at least n bytes, aligned to 16 on 64-bit builds and to
//       8 on 32-bit builds, or null. With
//       kHeapZeroMemory the n bytes are zero. kHeapPlaceCompact is a hint
//       for blocks being moved together to give memory back: place them
//       where they pack closest to one another (the portable heaps: at the
//       start of the largest free area of the memory the heaps share); a
//       platform may ignore it.
//   heapReAlloc(heap, kHeapNoSerialize, block, n)
//       The resized block, which may have moved within the same heap, or
//       null, in which case the old block is untouched. Contents up to the
//       smaller size are preserved; growth is not zero-filled.
//   heapFree(heap, kHeapNoSerialize, block)      true on success.
//   heapSize(heap, kHeapNoSerialize, block)      the size last requested.
//   heapSizeAndFree(heap, kHeapNoSerialize, block)
//                          heapSize, then heapFree, in one step.
//   heapRoomFit(heap)      the largest n the heap's own bound (its maximum
//                          less what its blocks occupy) leaves room for, or
//                          SIZE_MAX when the platform cannot tell. No larger
//                          request can be placed; cheap enough to ask after
//                          every free.
//   heapDestroy(heap)      releases the heap and every block in it at once.
//   heapLargestFit(heap)   the largest n for which heapAlloc would succeed
//                          now (any n from 1 to it does, none above it), or
//                          SIZE_MAX when the platform cannot tell.
//   heapBlockCount(heap)   how many blocks are allocated in the heap now (a
//                          walk of the heap: for checks, not for hot paths).
//   heapsHoldPages(hold)   while held, memory freed in heaps stays resident;
//                          letting go gives every heap's free pages back to
//                          the system at once. For a run of frees given back
//                          as a whole (a compaction), which would otherwise
//                          pay the platform's own page release step by step.
//                          Changes nothing any heap call answers; a platform
//                          whose heaps manage their pages may ignore it.
//   heapIdle(heap)         the heap is kept for later with next to nothing
//                          in it: give back what its freed blocks held, as
//                          destroying it would have. Changes nothing any
//                          heap call answers.
//   globalAlloc(kGmemMoveable [| kGmemZeroInit], n)
//       A memory object or null; zero-filled with kGmemZeroInit.
//   globalLargest()        the largest n globalAlloc or globalReAlloc could
//                          ever grant, memory and address space permitting;
//                          for any larger n they fail, whatever is freed.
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
//   yieldThread()          lets another thread run, briefly.
//   processAlone()         true only while the process has one thread, so
//                          that nothing another thread does can come
//                          between two of this thread's steps; false
//                          whenever the platform cannot tell. Cheap enough
//                          for every allocation.
//   threadCell(c) / setThreadCell(c, v)
//                          a few 32-bit values per thread (ThreadCell), 0
//                          until the thread first sets them. Keeping them
//                          allocates nothing and leaves nothing to tear down
//                          when a thread ends, so a thread may outlive the
//                          library. Neither changes the system's own
//                          per-thread error value.
//   addToThreadCell(c, d)  adds d to the cell in one step, also where the
//                          cells fall back to one value for the whole
//                          process; returns the new value.
//   giveBackKept()         gives back to the system what the binding keeps
//                          for reuse after the heaps and objects using it
//                          are gone (the portable binding: arenas kept
//                          empty, cached reservations, the pages of its
//                          heap records), leaving the binding as at load,
//                          save what a live heap or object still uses.
//                          Called by the store at an unload, once it has
//                          destroyed every heap and freed every object,
//                          with the manager lock held.
//   codeModule(address, path, room)
//                          the loaded module (program or library) whose code
//                          holds `address`: its file's path in `path` (`room`
//                          bytes, cut short if need be) and the address as
//                          that file numbers it, which is what a symbolizer
//                          given the file takes (addr2line -e path address);
//                          {false, 0} when no module holds it. Asks the
//                          system's loader, which takes a lock of its own:
//                          never called with the manager lock held.
//
// What the binding needs from the layers above it, which they define:
//   lockAboveForFork() / unlockAboveAfterFork()
//                          take the manager lock before the process forks,
//                          and give it back after, in the parent and in the
//                          child. A platform that can fork holds the lock,
//                          then its own locks, across the fork, so that a
//                          child forked while another thread is inside the
//                          library finds every lock free and what each one
//                          guards whole.
#ifndef HMEM_STORE_PLATFORM_PLATFORM_H
#define HMEM_STORE_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace hmem::platform {

struct HeapTag;
struct GlobalTag;
using HeapId = HeapTag*;
using GlobalObject = GlobalTag*;

inline constexpr std::uint32_t kHeapNoSerialize = 0x1;
inline constexpr std::uint32_t kHeapZeroMemory = 0x8;
inline constexpr std::uint32_t kHeapPlaceCompact = 0x10000;  // ours: never passed on to Win32
inline constexpr std::uint32_t kGmemMoveable = 0x2;
inline constexpr std::uint32_t kGmemZeroInit = 0x40;

enum class ThreadCell : std::uint8_t {
  kLastError,    // the handle operations' last-error cell
  kReportDepth,  // diagnostics: reports being delivered on this thread
  kExportDepth,  // debug modes: exports under way on this thread, the outermost watched
  kCount,
};

// Defined by the store, and called by the binding as the module is unloaded
// (on Windows by FreeLibrary, never at the process's end; elsewhere from the
// module's destructor, which the process's end runs too). With no handle
// live it gives back everything the store made, then what the binding keeps
// (giveBackKept), and leaves both as at load; with a handle live it keeps
// everything, so the host can still read what it holds. It takes the
// manager lock only if no thread holds it, and never waits for one: at the
// process's end other threads may still be running, inside the library
// too. Everything it changes is under that lock, so a thread that calls in
// later finds the store as at load and starts afresh.
void moduleUnloading() noexcept;

void lockAboveForFork() noexcept;
void unlockAboveAfterFork() noexcept;

namespace native {
HeapId heapCreate(std::uint32_t options, std::size_t initialSize, std::size_t maximumSize) noexcept;
void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes) noexcept;
void* heapReAlloc(HeapId heap, std::uint32_t flags, void* block, std::size_t bytes) noexcept;
bool heapFree(HeapId heap, std::uint32_t flags, void* block) noexcept;
std::size_t heapSize(HeapId heap, std::uint32_t flags, const void* block) noexcept;
void heapDestroy(HeapId heap) noexcept;
GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept;
std::size_t globalLargest() noexcept;
void* globalLock(GlobalObject object) noexcept;
GlobalObject globalHandle(const void* data) noexcept;
void globalUnlock(GlobalObject object) noexcept;
GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes, std::uint32_t flags) noexcept;
void globalFree(GlobalObject object) noexcept;
bool isBadReadPtr(const void* address, std::size_t bytes) noexcept;
void yieldThread() noexcept;
bool processAlone() noexcept;
std::int32_t threadCell(ThreadCell cell) noexcept;
void setThreadCell(ThreadCell cell, std::int32_t value) noexcept;
std::int32_t addToThreadCell(ThreadCell cell, std::int32_t delta) noexcept;
void* pagesAlloc(std::size_t bytes) noexcept;
void pagesFree(void* pages, std::size_t bytes) noexcept;
std::size_t heapLargestFit(HeapId heap) noexcept;
std::size_t heapRoomFit(HeapId heap) noexcept;
std::size_t heapBlockCount(HeapId heap) noexcept;
void heapsHoldPages(bool hold) noexcept;
void heapIdle(HeapId heap) noexcept;
void giveBackKept() noexcept;
// One word, so that it comes back in a register: a block that was not
// freed has no size, and says so with kNotFreed there.
struct Freed {
  static constexpr std::size_t kNotFreed = SIZE_MAX;
  std::size_t size;  // the block's size as last requested; kNotFreed: not freed
  bool freed() const noexcept { return size != kNotFreed; }
};
Freed heapSizeAndFree(HeapId heap, std::uint32_t flags, void* block) noexcept;
// Verifies a heap's own bookkeeping where the platform can (the portable
// arena walks its blocks); on failure writes a one-line description into
// `text` (`room` bytes).
bool heapCheck(HeapId heap, char* text, std::size_t room) noexcept;
struct CodeAddress {
  bool known;
  std::uintptr_t inFile;  // the address as the module's file numbers it
};
CodeAddress codeModule(const void* address, char* path, std::size_t room) noexcept;
}  // namespace native

}  // namespace hmem::platform

#endif  // HMEM_STORE_PLATFORM_PLATFORM_H
