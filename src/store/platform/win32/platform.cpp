// The platform memory services on Windows: the real Win32 private heaps,
// movable global memory objects and a readability probe.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "store/platform/platform.h"

namespace hmem::platform::native {

namespace {

HANDLE heapOf(HeapId heap) noexcept {
  return reinterpret_cast<HANDLE>(heap);
}
HGLOBAL globalOf(GlobalObject object) noexcept {
  return reinterpret_cast<HGLOBAL>(object);
}

bool readable(DWORD protect) noexcept {
  if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (protect & kReadable) != 0;
}

}  // namespace

HeapId heapCreate(std::uint32_t options, std::size_t initialSize,
                  std::size_t maximumSize) noexcept {
  return reinterpret_cast<HeapId>(HeapCreate(options, initialSize, maximumSize));
}

void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes) noexcept {
  // The system's heaps place blocks as they see fit: the placement hint is
  // not a Win32 flag.
  return HeapAlloc(heapOf(heap), flags & ~kHeapPlaceCompact, bytes);
}

void* heapReAlloc(HeapId heap, std::uint32_t flags, void* block, std::size_t bytes) noexcept {
  return HeapReAlloc(heapOf(heap), flags, block, bytes);
}

bool heapFree(HeapId heap, std::uint32_t flags, void* block) noexcept {
  return HeapFree(heapOf(heap), flags, block) != 0;
}

std::size_t heapSize(HeapId heap, std::uint32_t flags, const void* block) noexcept {
  return HeapSize(heapOf(heap), flags, block);
}

void heapDestroy(HeapId heap) noexcept {
  HeapDestroy(heapOf(heap));
}

std::size_t heapLargestFit(HeapId /*heap*/) noexcept {
  // A Win32 heap cannot say cheaply what its largest free block is; callers
  // then simply try it.
  return SIZE_MAX;
}

void heapsHoldPages(bool /*hold*/) noexcept {
  // Win32 heaps decommit free memory by their own rules.
}

void heapIdle(HeapId /*heap*/) noexcept {
  // As above: the heap decommits what its freed blocks held by itself.
}

void giveBackKept() noexcept {
  // Destroyed Win32 heaps and freed objects go straight back to the system.
}

Freed heapSizeAndFree(HeapId heap, std::uint32_t flags, void* block) noexcept {
  const std::size_t size = HeapSize(heapOf(heap), flags, block);
  // A block whose size the heap cannot tell stays where it is, with its
  // handle: freeing it would leave the handle naming freed memory.
  if (size == static_cast<SIZE_T>(-1)) return Freed{Freed::kNotFreed};
  return Freed{HeapFree(heapOf(heap), flags, block) != 0 ? size : Freed::kNotFreed};
}

std::size_t heapRoomFit(HeapId /*heap*/) noexcept {
  // As heapLargestFit: the heap does not tell.
  return SIZE_MAX;
}

std::size_t heapBlockCount(HeapId heap) noexcept {
  // The heap is used without serialization, and the caller holds the lock
  // that serializes every use of it, so it can be walked without HeapLock.
  std::size_t busy = 0;
  PROCESS_HEAP_ENTRY entry{};
  entry.lpData = nullptr;
  while (HeapWalk(heapOf(heap), &entry) != 0) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) ++busy;
  }
  return busy;
}

bool heapCheck(HeapId heap, char* text, std::size_t room) noexcept {
  if (HeapValidate(heapOf(heap), 0, nullptr) != 0) return true;
  static constexpr char kDamaged[] = "HeapValidate reports the heap damaged";
  if (text != nullptr && room != 0) {
    const std::size_t n = room < sizeof kDamaged ? room - 1 : sizeof kDamaged - 1;
    std::memcpy(text, kDamaged, n);
    text[n] = '\0';
  }
  return false;
}

// GlobalAlloc sets no limit of its own: what memory and the address space
// allow.
std::size_t globalLargest() noexcept {
  return SIZE_MAX;
}

GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept {
  return reinterpret_cast<GlobalObject>(GlobalAlloc(flags, bytes));
}

void* globalLock(GlobalObject object) noexcept {
  return GlobalLock(globalOf(object));
}

GlobalObject globalHandle(const void* data) noexcept {
  return reinterpret_cast<GlobalObject>(GlobalHandle(data));
}

void globalUnlock(GlobalObject object) noexcept {
  GlobalUnlock(globalOf(object));
}

GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes, std::uint32_t flags) noexcept {
  return reinterpret_cast<GlobalObject>(GlobalReAlloc(globalOf(object), bytes, flags));
}

void globalFree(GlobalObject object) noexcept {
  GlobalFree(globalOf(object));
}

bool isBadReadPtr(const void* address, std::size_t bytes) noexcept {
  // IsBadReadPtr itself touches the memory and can consume a guard page,
  // leaving a thread's stack without one; asking the memory manager about
  // the region's state and protection never touches it.
  if (bytes == 0) return false;
  if (address == nullptr) return true;
  auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t last = at + (bytes - 1);
  if (last < at) return true;  // wraps the address space
  for (;;) {
    MEMORY_BASIC_INFORMATION info;
    // The walk goes by addresses, up to the top of the address space.
    const auto* region = reinterpret_cast<const void*>(at);  // NOLINT(performance-no-int-to-ptr)
    if (VirtualQuery(region, &info, sizeof info) == 0) return true;
    if (info.State != MEM_COMMIT || !readable(info.Protect)) return true;
    const std::uintptr_t regionEnd =
        reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd == 0 || regionEnd > last) return false;  // the region covers the rest
    at = regionEnd;
  }
}

namespace {

// The per-thread cells are slots of the system's thread-local storage,
// taken when the library loads and given back when it unloads. The values
// live in the slots themselves, so nothing is allocated per thread. Should
// no slot be free, one process-wide value stands in.
constexpr int kCells = static_cast<int>(ThreadCell::kCount);

struct ThreadCellState {
  DWORD slots[kCells] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES};
  std::atomic<std::int32_t> shared[kCells] = {};
};
static_assert(kCells == 3);
constinit ThreadCellState g_cells;

__attribute__((constructor)) void takeCellSlots() {
  for (DWORD& slot : g_cells.slots) slot = TlsAlloc();
}

__attribute__((destructor)) void giveCellSlots() {
  for (DWORD& slot : g_cells.slots) {
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    slot = TLS_OUT_OF_INDEXES;
  }
}

}  // namespace

void* pagesAlloc(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void pagesFree(void* pages, std::size_t /*bytes*/) noexcept {
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

void yieldThread() noexcept {
  SwitchToThread();
}

// Windows starts threads of its own in a process (the loader's, a thread
// pool's), so no count of the host's threads says that none other runs.
bool processAlone() noexcept {
  return false;
}

std::int32_t threadCell(ThreadCell cell) noexcept {
  const auto i = static_cast<int>(cell);
  const DWORD slot = g_cells.slots[i];
  if (slot == TLS_OUT_OF_INDEXES) return g_cells.shared[i].load(std::memory_order_relaxed);
  // TlsGetValue clears the thread's last-error value; the host's is kept.
  const DWORD hostError = GetLastError();
  const auto value = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(TlsGetValue(slot)));
  SetLastError(hostError);
  return value;
}

void setThreadCell(ThreadCell cell, std::int32_t value) noexcept {
  const auto i = static_cast<int>(cell);
  const DWORD slot = g_cells.slots[i];
  if (slot == TLS_OUT_OF_INDEXES) {
    g_cells.shared[i].store(value, std::memory_order_relaxed);
    return;
  }
  // A slot holds a pointer; the cell's value is kept as one.
  TlsSetValue(slot, reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                        static_cast<std::intptr_t>(value)));
}

std::int32_t addToThreadCell(ThreadCell cell, std::int32_t delta) noexcept {
  const auto i = static_cast<int>(cell);
  // The one process-wide value is changed by threads at once: in one step.
  if (g_cells.slots[i] == TLS_OUT_OF_INDEXES) {
    return g_cells.shared[i].fetch_add(delta, std::memory_order_relaxed) + delta;
  }
  const std::int32_t value = threadCell(cell) + delta;
  setThreadCell(cell, value);
  return value;
}

}  // namespace hmem::platform::native

// The loader's call as the module comes and goes. At an unload
// (FreeLibrary: `reserved` null) the store gives back what it made; at the
// process's end (`reserved` set) the other threads have been stopped
// wherever they were, and the system takes everything back itself.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) hmem::platform::moduleUnloading();
  return TRUE;
}
