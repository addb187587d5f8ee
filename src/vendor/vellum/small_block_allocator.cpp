#include "vendor/vellum/small_block_allocator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

// Builds under AddressSanitizer hand every block to the C library's
// allocator, so the sanitizer sees each one and its bounds.
#ifdef HMEM_SMALL_BLOCKS_FROM_MALLOC
#define HMEM_SMALL_BLOCK_POOL 0
#else
#define HMEM_SMALL_BLOCK_POOL 1
#endif

#ifdef HMEM_TLS_INITIAL_EXEC
#define HMEM_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define HMEM_TLS_MODEL
#endif

namespace vellum::utility {

namespace {

// Size classes: 16-byte steps up to 1 KiB, then four classes per doubling up
// to 32 KiB. Block sizes are multiples of 16, so blocks stay 16-aligned.
constexpr std::size_t kFineLimit = 1024;
constexpr std::size_t kFineClasses = kFineLimit / 16;  // 64
constexpr std::size_t kCoarseClasses = 20;             // 1 KiB .. 32 KiB
constexpr std::size_t kClassCount = kFineClasses + kCoarseClasses;

constexpr std::array<std::size_t, kClassCount> makeClassSizes() {
  std::array<std::size_t, kClassCount> sizes{};
  for (std::size_t i = 0; i < kFineClasses; ++i) sizes[i] = (i + 1) * 16;
  std::size_t base = kFineLimit;
  for (std::size_t i = 0; i < kCoarseClasses; i += 4) {
    for (std::size_t k = 1; k <= 4; ++k) sizes[kFineClasses + i + k - 1] = base + base * k / 4;
    base *= 2;
  }
  return sizes;
}
constexpr std::array<std::size_t, kClassCount> kClassSize = makeClassSizes();
static_assert(kClassSize[kClassCount - 1] == SmallBlockAllocator::kLargestSmallBlock);

[[maybe_unused]] inline std::size_t classOf(std::size_t size) noexcept {
  if (size <= kFineLimit) return size == 0 ? 0 : (size - 1) >> 4;
  // Above 1 KiB: which doubling, then which quarter of it.
  const std::size_t s = size - 1;
  unsigned log = 0;
  for (std::size_t v = s; v > 1; v >>= 1) ++log;  // floor(log2(size - 1)), 10..14
  const std::size_t quarter = (s >> (log - 2)) & 3;
  return kFineClasses + std::size_t{log - 10} * 4 + quarter;
}

// Blocks moved between a thread's cache and the shared lists at a time:
// about 16 KiB, at least 4 and at most 64 blocks.
constexpr std::size_t batchOf(std::size_t cls) noexcept {
  const std::size_t n = 16384 / kClassSize[cls];
  return n < 4 ? 4 : (n > 64 ? 64 : n);
}

// A free block's first word links it to the next free block.
struct FreeBlock {
  FreeBlock* next;
};

struct ClassList {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;
};

// The shared side: one free list per class, and the chunks new blocks are
// carved from. Memory is taken in 1 MiB chunks and never given back.
struct SharedPool {
  struct Shared {
    std::mutex lock;
    FreeBlock* head = nullptr;
    std::size_t count = 0;
  };
  std::array<Shared, kClassCount> classes;
  std::mutex carveLock;
  char* carveNext = nullptr;
  char* carveEnd = nullptr;
  std::atomic<std::ptrdiff_t> retiredLive{0};  // net blocks of threads that have ended
  std::mutex threadsLock;
  struct ThreadCache* threads = nullptr;
};

// The shared state lives for the whole process, never destroyed, so a call
// from a thread that outlives static destruction still finds it.
SharedPool& shared() noexcept {
  alignas(SharedPool) static unsigned char room[sizeof(SharedPool)];
  static auto* pool = ::new (static_cast<void*>(room)) SharedPool();
  return *pool;
}

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Carves up to `want` blocks of class cls; returns how many it made.
[[maybe_unused]] std::size_t carve(std::size_t cls, std::size_t want, ClassList& into) noexcept {
  SharedPool& pool = shared();
  const std::size_t size = kClassSize[cls];
  std::lock_guard<std::mutex> guard(pool.carveLock);
  std::size_t made = 0;
  while (made < want) {
    if (static_cast<std::size_t>(pool.carveEnd - pool.carveNext) < size) {
      if (made > 0) break;
      void* chunk = std::malloc(kChunkBytes);
      if (chunk == nullptr) return 0;
      // Every block is 16-byte aligned because the carving starts on a
      // 16-byte boundary and every class size is a multiple of 16.
      auto* start = static_cast<char*>(chunk);
      start += (16 - reinterpret_cast<std::uintptr_t>(start) % 16) % 16;
      pool.carveNext = start;
      pool.carveEnd = static_cast<char*>(chunk) + kChunkBytes;
    }
    auto* block = reinterpret_cast<FreeBlock*>(pool.carveNext);
    pool.carveNext += size;
    block->next = into.head;
    into.head = block;
    ++into.count;
    ++made;
  }
  return made;
}

// A thread's cache, made on the thread's first call and given back (to be
// reused by a later thread) when the thread ends. Reaching it costs one
// thread-local pointer load.
struct ThreadCache {
  ThreadCache() = default;
  explicit ThreadCache(bool endedStandIn) : ended(endedStandIn) {}

  std::array<ClassList, kClassCount> lists{};
  // Net blocks this thread handed out (allocations minus disposals); read by
  // other threads for LiveBlocks, hence relaxed atomic accesses.
  std::atomic<std::ptrdiff_t> live{0};
  // Set on the stand-in used once the thread's own cache is gone: every call
  // then goes straight to the shared lists.
  bool ended = false;
  ThreadCache* nextThread = nullptr;
  ThreadCache* prevThread = nullptr;
};

ThreadCache& endedCache() noexcept {
  alignas(ThreadCache) static unsigned char room[sizeof(ThreadCache)];
  static auto* c = ::new (static_cast<void*>(room)) ThreadCache(true);
  return *c;
}

thread_local ThreadCache* t_cache HMEM_TLS_MODEL = nullptr;

void countLive(ThreadCache& c, std::ptrdiff_t by) noexcept {
  if (c.ended) {
    shared().retiredLive.fetch_add(by, std::memory_order_relaxed);
  } else {
    c.live.store(c.live.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
}

void spill(std::size_t cls, ClassList& from, std::size_t n) noexcept {
  if (n == 0) return;
  FreeBlock* first = from.head;
  FreeBlock* last = first;
  for (std::size_t i = 1; i < n; ++i) last = last->next;
  from.head = last->next;
  from.count -= static_cast<std::uint32_t>(n);
  SharedPool::Shared& s = shared().classes[cls];
  std::lock_guard<std::mutex> guard(s.lock);
  last->next = s.head;
  s.head = first;
  s.count += n;
}

// Caches of ended threads, kept for the next threads.
struct SpareCaches {
  std::mutex lock;
  std::array<ThreadCache*, 64> caches{};
  std::size_t count = 0;
};
SpareCaches& spares() noexcept {
  alignas(SpareCaches) static unsigned char room[sizeof(SpareCaches)];
  static auto* s = ::new (static_cast<void*>(room)) SpareCaches();
  return *s;
}

struct ThreadExit {
  ThreadExit() = default;
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  ~ThreadExit() {
    ThreadCache* c = t_cache;
    if (c == nullptr || c->ended) return;
    for (std::size_t cls = 0; cls < kClassCount; ++cls) {
      spill(cls, c->lists[cls], c->lists[cls].count);
    }
    {
      SharedPool& pool = shared();
      std::lock_guard<std::mutex> guard(pool.threadsLock);
      pool.retiredLive.fetch_add(c->live.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
      c->live.store(0, std::memory_order_relaxed);
      if (c->prevThread != nullptr) {
        c->prevThread->nextThread = c->nextThread;
      } else {
        pool.threads = c->nextThread;
      }
      if (c->nextThread != nullptr) c->nextThread->prevThread = c->prevThread;
    }
    t_cache = &endedCache();
    SpareCaches& s = spares();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.count < s.caches.size()) {
      s.caches[s.count++] = c;
    } else {
      c->~ThreadCache();
      std::free(c);
    }
  }
};

// The slow path of every call on a thread without a cache yet.
ThreadCache& makeCache() noexcept {
  ThreadCache* c = nullptr;
  {
    SpareCaches& s = spares();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.count > 0) c = s.caches[--s.count];
  }
  if (c == nullptr) {
    void* room = std::malloc(sizeof(ThreadCache));
    if (room == nullptr) return endedCache();  // works, just without a cache
    c = ::new (room) ThreadCache();
  }
  static thread_local ThreadExit exitHook;
  (void)exitHook;
  SharedPool& pool = shared();
  {
    std::lock_guard<std::mutex> guard(pool.threadsLock);
    c->prevThread = nullptr;
    c->nextThread = pool.threads;
    if (pool.threads != nullptr) pool.threads->prevThread = c;
    pool.threads = c;
  }
  t_cache = c;
  return *c;
}

inline ThreadCache& cache() noexcept {
  ThreadCache* c = t_cache;
  return c != nullptr ? *c : makeCache();
}

// Fills an empty list: shared blocks first, newly carved ones otherwise.
[[maybe_unused]] bool refill(ClassList& list, std::size_t cls) noexcept {
  const std::size_t want = batchOf(cls);
  SharedPool::Shared& s = shared().classes[cls];
  {
    std::lock_guard<std::mutex> guard(s.lock);
    std::size_t taken = 0;
    while (taken < want && s.head != nullptr) {
      FreeBlock* b = s.head;
      s.head = b->next;
      b->next = list.head;
      list.head = b;
      ++taken;
    }
    s.count -= taken;
    list.count += static_cast<std::uint32_t>(taken);
    if (taken > 0) return true;
  }
  return carve(cls, want, list) > 0;
}

}  // namespace

void* SmallBlockAllocator::Allocate(std::size_t size) noexcept {
  ThreadCache& c = cache();
#if HMEM_SMALL_BLOCK_POOL
  if (size <= kLargestSmallBlock) {
    const std::size_t cls = classOf(size);
    ClassList one;
    // An ended thread's calls use a one-block list of their own.
    ClassList& list = c.ended ? one : c.lists[cls];
    if (list.head == nullptr && !refill(list, cls)) return nullptr;
    FreeBlock* b = list.head;
    list.head = b->next;
    --list.count;
    if (c.ended) spill(cls, list, list.count);
    countLive(c, 1);
    return b;
  }
#endif
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) countLive(c, 1);
  return p;
}

void SmallBlockAllocator::Dispose(void* address, std::size_t size) noexcept {
  if (address == nullptr) return;
  ThreadCache& c = cache();
  countLive(c, -1);
#if HMEM_SMALL_BLOCK_POOL
  if (size <= kLargestSmallBlock) {
    const std::size_t cls = classOf(size);
    auto* b = static_cast<FreeBlock*>(address);
    ClassList one;
    ClassList& list = c.ended ? one : c.lists[cls];
    b->next = list.head;
    list.head = b;
    ++list.count;
    if (c.ended) {
      spill(cls, list, 1);
    } else if (list.count > 2 * batchOf(cls)) {
      // Keep at most two batches; the spilled one can serve other threads.
      spill(cls, list, batchOf(cls));
    }
    return;
  }
#else
  (void)size;
#endif
  std::free(address);
}

std::ptrdiff_t SmallBlockAllocator::LiveBlocks() noexcept {
  SharedPool& pool = shared();
  std::lock_guard<std::mutex> guard(pool.threadsLock);
  std::ptrdiff_t total = pool.retiredLive.load(std::memory_order_relaxed);
  for (const ThreadCache* c = pool.threads; c != nullptr; c = c->nextThread) {
    total += c->live.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace vellum::utility
