// The portable stand-ins for the platform memory services: private heaps are
// bounded arenas, global memory objects are ordinary allocations with a small
// header, and the readability probe asks the kernel to copy the bytes.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "store/arena.h"
#include "store/platform.h"

namespace hmem::platform::native {

namespace {

arena::Arena* arenaOf(HeapId heap) noexcept {
  return reinterpret_cast<arena::Arena*>(heap);
}

// A global memory object: this header, then the data. `GlobalHandle` finds
// the header just below the data address. 16 bytes keep the data aligned as
// malloc aligns, on 32 and 64 bits.
struct alignas(16) GlobalHeader {
  std::uint32_t magic;
  std::uint32_t locks;
  std::size_t size;
};
static_assert(sizeof(GlobalHeader) == 16);
constexpr std::uint32_t kGlobalMagic = 0x474C4F42;  // "GLOB"

GlobalHeader* headerOf(GlobalObject object) noexcept {
  return reinterpret_cast<GlobalHeader*>(object);
}

}  // namespace

HeapId heapCreate(std::uint32_t /*options*/, std::size_t /*initialSize*/,
                  std::size_t maximumSize) noexcept {
  // Every heap here is bounded; the whole maximum is reserved at once.
  if (maximumSize == 0) return nullptr;
  return reinterpret_cast<HeapId>(arena::create(maximumSize));
}

void* heapAlloc(HeapId heap, std::uint32_t flags, std::size_t bytes) noexcept {
  return arena::allocate(arenaOf(heap), bytes, (flags & kHeapZeroMemory) != 0);
}

void* heapReAlloc(HeapId heap, std::uint32_t /*flags*/, void* block, std::size_t bytes) noexcept {
  return arena::reallocate(arenaOf(heap), block, bytes);
}

bool heapFree(HeapId heap, std::uint32_t /*flags*/, void* block) noexcept {
  return arena::release(arenaOf(heap), block);
}

std::size_t heapSize(HeapId heap, std::uint32_t /*flags*/, const void* block) noexcept {
  return arena::requestedSize(arenaOf(heap), block);
}

void heapDestroy(HeapId heap) noexcept {
  arena::destroy(arenaOf(heap));
}

Freed heapSizeAndFree(HeapId heap, std::uint32_t /*flags*/, void* block) noexcept {
  Freed f{false, 0, SIZE_MAX};
  std::size_t span = 0;
  if (!arena::release(arenaOf(heap), block, &f.size, &span)) return f;
  f.freed = true;
  f.fitAfter = span >= 16 ? span - 8 : 0;  // a block of n bytes occupies n + 8, rounded
  return f;
}

std::size_t heapBlockCount(HeapId heap) noexcept {
  return arena::liveBlocks(arenaOf(heap));
}

std::size_t heapLargestFit(HeapId heap) noexcept {
  // A block of n bytes occupies footprint(n): n rounded up to 8, plus its
  // 8-byte header, at least 16.
  const std::size_t largest = arena::largestFreeBlock(arenaOf(heap));
  return largest >= 16 ? largest - 8 : 0;
}

bool heapCheck(HeapId heap, const char** problem) noexcept {
  return arena::check(arenaOf(heap), problem);
}

GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept {
  if (bytes > SIZE_MAX - sizeof(GlobalHeader)) return nullptr;
  const std::size_t total = sizeof(GlobalHeader) + bytes;
  void* room = (flags & kGmemZeroInit) != 0 ? std::calloc(1, total) : std::malloc(total);
  if (room == nullptr) return nullptr;
  auto* header = ::new (room) GlobalHeader{kGlobalMagic, 0, bytes};
  return reinterpret_cast<GlobalObject>(header);
}

void* globalLock(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr || header->magic != kGlobalMagic) return nullptr;
  ++header->locks;
  return header + 1;
}

GlobalObject globalHandle(const void* data) noexcept {
  if (data == nullptr) return nullptr;
  auto* header = const_cast<GlobalHeader*>(static_cast<const GlobalHeader*>(data) - 1);
  return reinterpret_cast<GlobalObject>(header);
}

void globalUnlock(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header != nullptr && header->locks > 0) --header->locks;
}

GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes, std::uint32_t flags) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr || header->magic != kGlobalMagic) return nullptr;
  if (bytes > SIZE_MAX - sizeof(GlobalHeader)) return nullptr;
  const std::size_t oldSize = header->size;
  void* room = std::realloc(header, sizeof(GlobalHeader) + bytes);
  if (room == nullptr) return nullptr;  // the old object is untouched
  header = static_cast<GlobalHeader*>(room);
  header->size = bytes;
  if ((flags & kGmemZeroInit) != 0 && bytes > oldSize) {
    std::memset(reinterpret_cast<unsigned char*>(header + 1) + oldSize, 0, bytes - oldSize);
  }
  return reinterpret_cast<GlobalObject>(header);
}

void globalFree(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr) return;
  header->magic = 0;
  std::free(header);
}

bool isBadReadPtr(const void* address, std::size_t bytes) noexcept {
  if (bytes == 0) return false;
  if (address == nullptr) return true;
  // The kernel copies the bytes for us and reports EFAULT for any it cannot
  // read, so the probe never faults and needs no signal handler.
  unsigned char sink[64];
  const auto* from = static_cast<const unsigned char*>(address);
  while (bytes > 0) {
    const std::size_t chunk = bytes < sizeof sink ? bytes : sizeof sink;
    iovec local{sink, chunk};
    iovec remote{const_cast<unsigned char*>(from), chunk};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(chunk)) {
      return true;
    }
    from += chunk;
    bytes -= chunk;
  }
  return false;
}

}  // namespace hmem::platform::native
