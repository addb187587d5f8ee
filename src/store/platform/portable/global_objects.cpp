// Global memory objects, over the library's own memory.
//
// An object is a 16-byte header and then the data; GlobalHandle finds the
// header just below the data address. Objects below kOwnMappingBytes live in
// global arenas: bounded arenas (arena.h) of kArenaBytes reserved on demand,
// tried newest first, so many medium objects cost neither a mapping each
// (a process has a limited number) nor page granularity. Larger objects get
// a mapping of their own, which a resize grows or shrinks with mremap,
// moving pages rather than bytes, as the real services do. An arena left
// without objects is destroyed, save the newest, kept for the next object
// until an unload gives it back (giveBackKeptGlobalArenas).
//
// The real global memory services are safe to call from any thread, and so
// are these: one lock serializes them.
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "store/platform/platform.h"
#include "store/platform/portable/arena.h"
#include "store/platform/portable/fork.h"
#include "store/platform/portable/mutex_guard.h"
#include "store/platform/portable/unload.h"

namespace hmem::platform::native {

namespace {

// Object header. `where` is the index of the object's arena, or kOwnMapping.
// The data follows at offset 16, which keeps it aligned as the arena aligns
// its blocks (arena::kGrain) in an arena, and to 16 in a mapping.
struct GlobalHeader {
  std::uint32_t magic;
  std::uint16_t locks;
  std::uint16_t where;
  std::uint32_t size;
  std::uint32_t spare;
};
static_assert(sizeof(GlobalHeader) == 16);
constexpr std::uint32_t kGlobalMagic = 0x474C4F42;  // "GLOB"
constexpr std::uint16_t kOwnMapping = 0xFFFF;

constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;
constexpr std::size_t kArenaBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxArenas = 64;
constexpr std::size_t kGranule = 4096;

struct GlobalState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  arena::Arena* arenas[kMaxArenas] = {};
  std::size_t arenaCount = 0;  // arenas [0, arenaCount) may be null (destroyed)
};
constinit GlobalState g_globals;

GlobalHeader* headerOf(GlobalObject object) noexcept {
  return reinterpret_cast<GlobalHeader*>(object);
}
GlobalObject objectOf(GlobalHeader* header) noexcept {
  return reinterpret_cast<GlobalObject>(header);
}

std::size_t mappingLength(std::size_t bytes) noexcept {
  return (sizeof(GlobalHeader) + bytes + kGranule - 1) & ~(kGranule - 1);
}

bool fits32(std::size_t bytes) noexcept {
  return bytes <= UINT32_MAX - sizeof(GlobalHeader);
}

// Writes the header of a new object of `bytes` at the start of `memory`.
GlobalHeader* stampObject(void* memory, std::uint16_t where, std::size_t bytes) noexcept {
  return ::new (memory) GlobalHeader{kGlobalMagic, 0, where, static_cast<std::uint32_t>(bytes), 0};
}

// A new object of `bytes` in an arena, or null; the lock is held.
GlobalHeader* inArenaLocked(std::size_t bytes, bool zero) noexcept {
  GlobalState& g = g_globals;
  const std::size_t total = sizeof(GlobalHeader) + bytes;
  for (std::size_t i = g.arenaCount; i-- > 0;) {
    void* block = arena::allocate(g.arenas[i], total, zero);
    if (block != nullptr) return stampObject(block, static_cast<std::uint16_t>(i), bytes);
  }
  // A new arena, in the first free slot.
  std::size_t slot = 0;
  while (slot < g.arenaCount && g.arenas[slot] != nullptr) ++slot;
  if (slot == kMaxArenas) return nullptr;
  arena::Arena* a = arena::create(kArenaBytes);
  if (a == nullptr) return nullptr;
  g.arenas[slot] = a;
  if (slot == g.arenaCount) ++g.arenaCount;
  void* block = arena::allocate(a, total, zero);
  if (block == nullptr) return nullptr;  // the arena stays, empty, for the next object
  return stampObject(block, static_cast<std::uint16_t>(slot), bytes);
}

GlobalHeader* inOwnMapping(std::size_t bytes) noexcept {
  void* p = ::mmap(nullptr, mappingLength(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // A fresh mapping reads as zero: zero-filled as asked, or not, alike.
  return stampObject(p, kOwnMapping, bytes);
}

GlobalHeader* newObjectLocked(std::size_t bytes, bool zero) noexcept {
  if (bytes < kOwnMappingBytes) {
    if (GlobalHeader* h = inArenaLocked(bytes, zero)) return h;
  }
  return inOwnMapping(bytes);
}

// Frees an object's memory; the lock is held. An arena left empty goes,
// unless it is the newest one, which gives its free pages back.
void freeObjectLocked(GlobalHeader* h) noexcept {
  h->magic = 0;
  if (h->where == kOwnMapping) {
    ::munmap(h, mappingLength(h->size));
    return;
  }
  GlobalState& g = g_globals;
  arena::Arena* a = g.arenas[h->where];
  const std::size_t index = h->where;
  arena::release(a, h);
  if (arena::liveBlocks(a) != 0) return;
  if (index + 1 != g.arenaCount) {
    arena::destroy(a);
    g.arenas[index] = nullptr;
  } else {
    arena::trim(a);
  }
}

}  // namespace

// An object's size is kept in 32 bits with its header.
std::size_t globalLargest() noexcept {
  return UINT32_MAX - sizeof(GlobalHeader);
}

GlobalObject globalAlloc(std::uint32_t flags, std::size_t bytes) noexcept {
  if (!fits32(bytes)) return nullptr;
  MutexGuard guard(g_globals.lock);
  return objectOf(newObjectLocked(bytes, (flags & kGmemZeroInit) != 0));
}

void* globalLock(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr) return nullptr;
  MutexGuard guard(g_globals.lock);
  if (header->magic != kGlobalMagic) return nullptr;
  ++header->locks;
  return header + 1;
}

GlobalObject globalHandle(const void* data) noexcept {
  if (data == nullptr) return nullptr;
  auto* header = const_cast<GlobalHeader*>(static_cast<const GlobalHeader*>(data) - 1);
  return objectOf(header);
}

void globalUnlock(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr) return;
  MutexGuard guard(g_globals.lock);
  if (header->locks > 0) --header->locks;
}

GlobalObject globalReAlloc(GlobalObject object, std::size_t bytes, std::uint32_t flags) noexcept {
  GlobalHeader* h = headerOf(object);
  if (h == nullptr || !fits32(bytes)) return nullptr;
  MutexGuard guard(g_globals.lock);
  if (h->magic != kGlobalMagic) return nullptr;
  const std::size_t oldSize = h->size;
  GlobalHeader* moved = nullptr;
  if (h->where == kOwnMapping && bytes >= kOwnMappingBytes / 2) {
    // Pages move; bytes are not copied.
    void* p = ::mremap(h, mappingLength(oldSize), mappingLength(bytes), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return nullptr;  // the old object is untouched
    moved = static_cast<GlobalHeader*>(p);
  } else if (h->where != kOwnMapping && bytes < kOwnMappingBytes &&
             arena::resizeInPlace(g_globals.arenas[h->where], h, sizeof(GlobalHeader) + bytes)) {
    moved = h;
  } else {
    // Into a new place, arena or mapping as the size asks.
    moved = newObjectLocked(bytes, false);
    if (moved == nullptr) return nullptr;  // the old object is untouched
    std::memcpy(moved + 1, h + 1, oldSize < bytes ? oldSize : bytes);
    moved->locks = h->locks;
    freeObjectLocked(h);
  }
  moved->size = static_cast<std::uint32_t>(bytes);
  if ((flags & kGmemZeroInit) != 0 && bytes > oldSize) {
    std::memset(reinterpret_cast<unsigned char*>(moved + 1) + oldSize, 0, bytes - oldSize);
  }
  return objectOf(moved);
}

void globalFree(GlobalObject object) noexcept {
  GlobalHeader* header = headerOf(object);
  if (header == nullptr) return;
  MutexGuard guard(g_globals.lock);
  if (header->magic != kGlobalMagic) return;
  freeObjectLocked(header);
}

void giveBackKeptGlobalArenas() noexcept {
  GlobalState& g = g_globals;
  MutexGuard guard(g.lock);
  for (std::size_t i = 0; i < g.arenaCount; ++i) {
    if (g.arenas[i] == nullptr || arena::liveBlocks(g.arenas[i]) != 0) continue;
    arena::destroy(g.arenas[i]);
    g.arenas[i] = nullptr;
  }
  while (g.arenaCount != 0 && g.arenas[g.arenaCount - 1] == nullptr) --g.arenaCount;
}

void lockGlobalObjectsForFork() noexcept {
  pthread_mutex_lock(&g_globals.lock);
}

void unlockGlobalObjectsAfterFork() noexcept {
  pthread_mutex_unlock(&g_globals.lock);
}

}  // namespace hmem::platform::native
