// The small-block allocator over pages of its own.
//
// Memory comes from the system in segments: 4 MiB reservations aligned to
// 4 MiB, each cut into 64 pages of 64 KiB. Page 0 of a segment holds the
// segment's header, which describes every page, so the page of any block is
// found from the block's address alone, with two masks and no search.
//
// Blocks up to kLargestSmallBlock bytes belong to size classes (16-byte
// steps up to 1 KiB, then four classes per doubling up to 32 KiB). A page
// serves one class at a time: it is carved into blocks of that class's
// size, lazily (a bump pointer covers the part never handed out) so taking
// a fresh page touches nothing but its descriptor. Freed blocks go back to
// the free list of their own page, and a page with nothing live leaves its
// class for the pool of free pages, where any class can take it: memory
// freed in one size serves every other.
//
// The pool keeps the most recently freed pages resident, for the next
// class that needs one. When more than kResidentHigh pages sit free there,
// the coldest are returned to the system (their contents dropped, the
// address range kept) until kResidentLow remain, so a workload that frees
// and allocates around one page boundary pays no system call per page; a
// segment whose every page is free and returned is unmapped outright.
// Blocks above kLargestSmallBlock are mapped one by one and unmapped when
// given back.
//
// Most calls touch only the calling thread's cache: a short free list per
// class, refilled from and spilled to the pages in batches of about 16 KiB
// under the class's lock. A cache is set up on a thread's first call and,
// when the thread ends, emptied back into the pages by a thread-specific
// key's destructor; the library deletes the key when it is unloaded, so a
// thread that outlives the library never runs code that is gone. Calls made
// after a thread's cache is gone (from other destructors) go to the pages
// directly.
//
// At the module's end every segment goes back to the system when nothing
// of it is in use (giveBackIfUnused), so a host that loads and unloads the
// library again and again keeps nothing of a load; the calling thread's
// cache is emptied first. Another thread's cache keeps everything: the same
// destructor runs at the process's end, when that thread may still use it.
//
// The layout and the state are in allocator_state.h, which the heap check
// (small_block_check.cpp) reads too, under the same locks: every mapped
// segment is on a list for it, and each page says what it is used for.
//
// A process that forks while another thread is inside the allocator would
// leave the child a lock held for good: every lock is taken before a fork
// (the classes', the pool's, then the threads', the order they nest in)
// and given back after it, in the parent and in the child. The caches of
// threads that do not exist in the child stay as they are, with their
// blocks.
//
// Builds for memory tools (HMEM_SMALL_BLOCKS_FROM_MALLOC: AddressSanitizer,
// memcheck) hand every block to the C library's allocator instead, so the
// tool sees each one and its bounds.
#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "standin/vellum/portable/allocator_state.h"
#include "standin/vellum/small_block_allocator.h"

#ifdef HMEM_TLS_INITIAL_EXEC
#define HMEM_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define HMEM_TLS_MODEL
#endif

namespace vellum::utility {

#ifdef HMEM_SMALL_BLOCKS_FROM_MALLOC

namespace {
constinit std::atomic<std::ptrdiff_t> g_live{0};
}

void* SmallBlockAllocator::Allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void SmallBlockAllocator::Dispose(void* address, std::size_t /*size*/) noexcept {
  if (address == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(address);
}

std::ptrdiff_t SmallBlockAllocator::LiveBlocks() noexcept {
  return g_live.load(std::memory_order_relaxed);
}

#else

constinit detail::AllocatorState detail::g_state{};

namespace {

using namespace detail;  // NOLINT(google-build-using-namespace)

thread_local ThreadCache* t_cache HMEM_TLS_MODEL = nullptr;
// Set once the thread's cache has been emptied at its exit.
thread_local bool t_cacheGone HMEM_TLS_MODEL = false;
// Set while the thread's cache is being set up. Setting the exit key's
// value may allocate (the C library keeps the values of later keys in
// blocks of its own), and a host whose malloc is built on this allocator
// comes back here: such a call is served without a cache.
thread_local bool t_makingCache HMEM_TLS_MODEL = false;

// ---- the pool of free pages ------------------------------------------------------

void* mapBytes(std::size_t bytes) noexcept {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// A new segment, aligned to its size: twice the size is mapped and the
// excess on either side unmapped.
Segment* mapSegment() noexcept {
  auto* raw = static_cast<char*>(::mmap(nullptr, 2 * kSegmentBytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (raw == MAP_FAILED) return nullptr;
  const std::size_t head =
      (kSegmentBytes - (reinterpret_cast<std::uintptr_t>(raw) & (kSegmentBytes - 1))) &
      (kSegmentBytes - 1);
  char* aligned = raw + head;
  if (head != 0) ::munmap(raw, head);
  const std::size_t tail = kSegmentBytes - head;
  if (tail != 0) ::munmap(aligned + kSegmentBytes, tail);
  return reinterpret_cast<Segment*>(aligned);
}

constexpr std::size_t kCacheBytes = (sizeof(ThreadCache) + 63) & ~std::size_t{63};
constexpr std::size_t kHeaderRoom = (sizeof(Segment) + 63) & ~std::size_t{63};

// Maps a new segment and puts its pages in the pool; the pool's lock is
// held. A fresh mapping reads as zero and is not resident until touched:
// its pages count as returned. They are pushed last to first, so they are
// taken in address order. What page 0 has left after the header serves
// thread caches, when the last such room is used up.
bool addSegmentLocked() noexcept {
  PoolState& pool = g_state.pool;
  Segment* s = mapSegment();
  if (s == nullptr) return false;
  s->freePages = kUsablePages;
  s->residentFree = 0;
  for (std::size_t i = kPagesPerSegment - 1; i >= 1; --i) {
    s->pages[i].use = kPooled;
    pool.returned.pushFront(&s->pages[i]);
  }
  s->prevSegment = nullptr;
  s->nextSegment = pool.segments;
  if (pool.segments != nullptr) pool.segments->prevSegment = s;
  pool.segments = s;
  ++pool.segmentCount;
  if (static_cast<std::size_t>(pool.metaEnd - pool.metaNext) < kCacheBytes) {
    s->hostsCaches = 1;
    pool.metaNext = reinterpret_cast<char*>(s) + kHeaderRoom;
    pool.metaEnd = reinterpret_cast<char*>(s) + kPageBytes;
  }
  return true;
}

// Takes a free page; the pool's lock is held.
Page* takePageLocked() noexcept {
  PoolState& pool = g_state.pool;
  Page* p = pool.resident.head;
  if (p != nullptr) {
    pool.resident.remove(p);
    --segmentOf(p)->residentFree;
  } else {
    if (pool.returned.head == nullptr && !addSegmentLocked()) return nullptr;
    p = pool.returned.head;
    pool.returned.remove(p);
  }
  --segmentOf(p)->freePages;
  return p;
}

// Unmaps a segment whose every page is free and returned.
void unmapSegmentLocked(Segment* s) noexcept {
  PoolState& pool = g_state.pool;
  for (std::size_t i = 1; i < kPagesPerSegment; ++i) pool.returned.remove(&s->pages[i]);
  if (s->prevSegment != nullptr) {
    s->prevSegment->nextSegment = s->nextSegment;
  } else {
    pool.segments = s->nextSegment;
  }
  if (s->nextSegment != nullptr) s->nextSegment->prevSegment = s->prevSegment;
  --pool.segmentCount;
  ::munmap(s, kSegmentBytes);
}

// Returns the coldest resident free pages to the system, down to
// kResidentLow; the pool's lock is held.
void trimLocked() noexcept {
  PoolState& pool = g_state.pool;
  while (pool.resident.count > kResidentLow && pool.resident.tail != nullptr) {
    Page* p = pool.resident.tail;
    pool.resident.remove(p);
    Segment* s = segmentOf(p);
    --s->residentFree;
    // The range stays mapped; only its contents go, and the next touch
    // finds zero pages.
    (void)::madvise(memoryOf(p), kPageBytes, MADV_DONTNEED);
    pool.returned.pushFront(p);
    if (s->freePages == kUsablePages && s->residentFree == 0 && s->hostsCaches == 0) {
      unmapSegmentLocked(s);
    }
  }
}

void givePage(Page* p) noexcept {
  PoolState& pool = g_state.pool;
  Guard guard(pool.lock);
  p->use = kPooled;
  pool.resident.pushFront(p);
  Segment* s = segmentOf(p);
  ++s->freePages;
  ++s->residentFree;
  if (pool.resident.count > kResidentHigh) trimLocked();
}

// ---- pages of a class ------------------------------------------------------------

// A fresh page for class cls, on the class's list; the class's lock is held.
Page* newClassPageLocked(std::size_t cls) noexcept {
  Page* p = nullptr;
  {
    Guard guard(g_state.pool.lock);
    p = takePageLocked();
    // A page's use and class change under the pool's lock (the heap check
    // reads them under it alone); the rest under the class's.
    if (p != nullptr) {
      p->use = kCarved;
      p->cls = static_cast<std::uint16_t>(cls);
    }
  }
  if (p == nullptr) return nullptr;
  char* memory = memoryOf(p);
  const std::uint32_t size = kClassSize[cls];
  p->free = nullptr;
  p->bump = memory;
  p->end = memory + (kPageBytes / size) * size;
  p->used = 0;
  p->hasRoom = true;
  g_state.classes[cls].withRoom.pushFront(p);
  return p;
}

// Moves up to `want` blocks of class cls into `into`; returns how many. The
// class's lock is held.
std::uint32_t takeBlocksLocked(std::size_t cls, std::uint32_t want, ClassList& into) noexcept {
  ClassState& c = g_state.classes[cls];
  const std::uint32_t size = kClassSize[cls];
  std::uint32_t taken = 0;
  while (taken < want) {
    Page* p = c.withRoom.head;
    if (p == nullptr && (p = newClassPageLocked(cls)) == nullptr) break;
    std::uint32_t fromPage = 0;
    while (taken < want && p->free != nullptr) {
      FreeBlock* b = p->free;
      p->free = b->next;
      b->next = into.head;
      into.head = b;
      ++taken;
      ++fromPage;
    }
    while (taken < want && p->bump != p->end) {
      auto* b = reinterpret_cast<FreeBlock*>(p->bump);
      p->bump += size;
      b->next = into.head;
      into.head = b;
      ++taken;
      ++fromPage;
    }
    p->used += fromPage;
    if (p->free == nullptr && p->bump == p->end) {
      c.withRoom.remove(p);
      p->hasRoom = false;
    }
  }
  into.count += taken;
  return taken;
}

// Gives `n` blocks from the front of `from` back to their pages; a page
// left with nothing live goes to the pool.
void returnBlocks(std::size_t cls, ClassList& from, std::uint32_t n) noexcept {
  ClassState& c = g_state.classes[cls];
  Guard guard(c.lock);
  for (std::uint32_t i = 0; i < n; ++i) {
    FreeBlock* b = from.head;
    from.head = b->next;
    Page* p = pageOf(b);
    b->next = p->free;
    p->free = b;
    if (!p->hasRoom) {
      c.withRoom.pushFront(p);
      p->hasRoom = true;
    }
    if (--p->used == 0) {
      c.withRoom.remove(p);
      p->hasRoom = false;
      givePage(p);
    }
  }
  from.count -= n;
}

bool refill(std::size_t cls, ClassList& list) noexcept {
  Guard guard(g_state.classes[cls].lock);
  return takeBlocksLocked(cls, batchOf(cls), list) > 0;
}

// ---- blocks above the classes ------------------------------------------------------

std::size_t mappedLength(std::size_t size) noexcept {
  constexpr std::size_t kGranule = 4096;
  return size == 0 ? kGranule : (size + kGranule - 1) & ~(kGranule - 1);
}

// ---- setting up and emptying a thread's cache --------------------------------------

void countRetired(std::ptrdiff_t by) noexcept {
  g_state.threads.retiredLive.fetch_add(by, std::memory_order_relaxed);
}

// The exit key's destructor: runs on the ending thread.
void threadEnded(void* cache) noexcept {
  t_cacheGone = true;
  t_cache = nullptr;
  auto* c = static_cast<ThreadCache*>(cache);
  if (c == nullptr) return;
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    if (c->lists[cls].count != 0) returnBlocks(cls, c->lists[cls], c->lists[cls].count);
  }
  ThreadsState& t = g_state.threads;
  {
    Guard guard(t.lock);
    t.retiredLive.fetch_add(c->live.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->live.store(0, std::memory_order_relaxed);
    if (c->prevThread != nullptr) {
      c->prevThread->nextThread = c->nextThread;
    } else {
      t.threads = c->nextThread;
    }
    if (c->nextThread != nullptr) c->nextThread->prevThread = c->prevThread;
  }
  PoolState& pool = g_state.pool;
  Guard guard(pool.lock);
  c->nextThread = pool.spareCaches;
  pool.spareCaches = c;
  --pool.cachesOut;
}

// The key whose destructor empties a thread's cache at its exit; false
// when none can be had (the caches then stay with their threads).
bool exitKey(pthread_key_t& key) noexcept {
  ThreadsState& t = g_state.threads;
  int s = t.keyState.load(std::memory_order_acquire);
  while (s != 2) {
    if (s == 3) return false;
    int expected = 0;
    if (s == 0 && t.keyState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      const bool made = pthread_key_create(&t.exitKey, threadEnded) == 0;
      t.keyState.store(made ? 2 : 3, std::memory_order_release);
      if (!made) return false;
      break;
    }
    s = t.keyState.load(std::memory_order_acquire);  // another thread is making it
  }
  key = t.exitKey;
  return true;
}

// At unload: the key goes, so threads that outlive the library do not call
// its destructor, and no thread gets a cache from here on.
void deleteExitKey() noexcept {
  ThreadsState& t = g_state.threads;
  int expected = 2;
  if (t.keyState.compare_exchange_strong(expected, 3, std::memory_order_acq_rel)) {
    pthread_key_delete(t.exitKey);
  }
}

// Unmaps every segment, if nothing of them can still be reached: no page
// out of the pool but those of spare caches (every block of the classes
// back in its page, every page back in the pool, and no thread inside the
// allocator with one in hand), and no thread's cache, not even one being
// set up. A page leaves the pool, and a cache is handed out, only under the
// pool's lock, and a cache joins the threads' list under the threads' lock:
// with both held, what they show holds. The allocator is left as at load,
// save that no cache is made again, so a call that still comes (other
// modules' destructors at the process's end) is served from fresh pages. Blocks above the classes
// are mappings of their own and stay as they are.
void giveBackIfUnused() noexcept {
  PoolState& pool = g_state.pool;
  ThreadsState& t = g_state.threads;
  if (!pool.lock.try_lock()) return;
  if (!t.lock.try_lock()) {
    pool.lock.unlock();
    return;
  }
  // With no cache handed out, the pages that hold caches hold only spares.
  bool unused = t.threads == nullptr && pool.cachesOut == 0;
  for (const Segment* s = pool.segments; unused && s != nullptr; s = s->nextSegment) {
    std::uint32_t idle = s->freePages;
    for (std::size_t i = 1; i < kPagesPerSegment; ++i) idle += s->pages[i].use == kCaches ? 1 : 0;
    unused = idle == kUsablePages;
  }
  if (unused) {
    for (Segment* s = pool.segments; s != nullptr;) {
      Segment* next = s->nextSegment;
      ::munmap(s, kSegmentBytes);
      s = next;
    }
    pool.resident = PageList{};
    pool.returned = PageList{};
    pool.spareCaches = nullptr;
    pool.metaNext = nullptr;
    pool.metaEnd = nullptr;
    pool.segments = nullptr;
    pool.segmentCount = 0;
  }
  t.lock.unlock();
  pool.lock.unlock();
}

// The module's end: the calling thread's cache is emptied as at its exit,
// then everything goes back to the system if nothing of it is in use.
// With blocks still handed out, or another thread's cache in place,
// everything stays: at the process's end those threads may still run.
__attribute__((destructor)) void giveBackAtUnload() {
  deleteExitKey();
  if (t_cache != nullptr) threadEnded(t_cache);
  giveBackIfUnused();
}

// Every lock, across a fork (registered when the library is loaded).
void lockEverythingForFork() noexcept {
  for (ClassState& c : g_state.classes) c.lock.lock();
  g_state.pool.lock.lock();
  g_state.threads.lock.lock();
}

void unlockEverythingAfterFork() noexcept {
  g_state.threads.lock.unlock();
  g_state.pool.lock.unlock();
  for (std::size_t c = kClassCount; c-- > 0;) g_state.classes[c].lock.unlock();
}

__attribute__((constructor)) void holdLocksAcrossForks() {
  (void)pthread_atfork(lockEverythingForFork, unlockEverythingAfterFork, unlockEverythingAfterFork);
}

ThreadCache* newCache() noexcept {
  PoolState& pool = g_state.pool;
  Guard guard(pool.lock);
  ThreadCache* c = pool.spareCaches;
  if (c != nullptr) {
    pool.spareCaches = c->nextThread;
    ++pool.cachesOut;
    return c;
  }
  // The first segment's header page has room for the first caches; a page
  // of its own holds more once that is used up.
  if (static_cast<std::size_t>(pool.metaEnd - pool.metaNext) < kCacheBytes &&
      pool.resident.head == nullptr && pool.returned.head == nullptr) {
    (void)addSegmentLocked();
  }
  if (static_cast<std::size_t>(pool.metaEnd - pool.metaNext) < kCacheBytes) {
    Page* p = takePageLocked();
    if (p == nullptr) return nullptr;
    p->use = kCaches;
    pool.metaNext = memoryOf(p);
    pool.metaEnd = pool.metaNext + kPageBytes;
  }
  c = ::new (static_cast<void*>(pool.metaNext)) ThreadCache{};
  pool.metaNext += kCacheBytes;
  ++pool.cachesOut;
  return c;
}

// The slow path of a thread's first call; null when the thread gets no
// cache (it has ended, or there is no memory for one).
ThreadCache* makeCache() noexcept {
  if (t_cacheGone || t_makingCache) return nullptr;
  pthread_key_t key;
  if (!exitKey(key)) return nullptr;
  ThreadCache* c = newCache();
  if (c == nullptr) return nullptr;
  t_makingCache = true;
  const int set = pthread_setspecific(key, c);
  t_makingCache = false;
  if (set != 0) {
    PoolState& pool = g_state.pool;
    Guard guard(pool.lock);
    c->nextThread = pool.spareCaches;
    pool.spareCaches = c;
    --pool.cachesOut;
    return nullptr;
  }
  ThreadsState& t = g_state.threads;
  {
    Guard guard(t.lock);
    c->prevThread = nullptr;
    c->nextThread = t.threads;
    if (t.threads != nullptr) t.threads->prevThread = c;
    t.threads = c;
  }
  t_cache = c;
  return c;
}

inline void countLive(ThreadCache* c, std::ptrdiff_t by) noexcept {
  if (c != nullptr) {
    c->live.store(c->live.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  } else {
    countRetired(by);
  }
}

}  // namespace

void* SmallBlockAllocator::Allocate(std::size_t size) noexcept {
  ThreadCache* c = t_cache;
  if (c == nullptr) c = makeCache();
  if (size > kLargestSmallBlock) {
    void* p = mapBytes(mappedLength(size));
    if (p != nullptr) countLive(c, 1);
    return p;
  }
  const std::size_t cls = classOf(size);
  if (c == nullptr) {
    // No cache: one block straight from the pages.
    ClassList one{nullptr, 0};
    Guard guard(g_state.classes[cls].lock);
    if (takeBlocksLocked(cls, 1, one) == 0) return nullptr;
    countRetired(1);
    return one.head;
  }
  ClassList& list = c->lists[cls];
  if (list.head == nullptr && !refill(cls, list)) return nullptr;
  FreeBlock* b = list.head;
  list.head = b->next;
  --list.count;
  countLive(c, 1);
  return b;
}

void SmallBlockAllocator::Dispose(void* address, std::size_t size) noexcept {
  if (address == nullptr) return;
  ThreadCache* c = t_cache;
  if (c == nullptr) c = makeCache();
  countLive(c, -1);
  if (size > kLargestSmallBlock) {
    ::munmap(address, mappedLength(size));
    return;
  }
  const std::size_t cls = classOf(size);
  auto* b = static_cast<FreeBlock*>(address);
  if (c == nullptr) {
    ClassList one{b, 1};
    b->next = nullptr;
    returnBlocks(cls, one, 1);
    return;
  }
  ClassList& list = c->lists[cls];
  b->next = list.head;
  list.head = b;
  // Keep at most two batches; the spilled one can serve other threads.
  if (++list.count > 2 * batchOf(cls)) returnBlocks(cls, list, batchOf(cls));
}

std::ptrdiff_t SmallBlockAllocator::LiveBlocks() noexcept {
  ThreadsState& t = g_state.threads;
  Guard guard(t.lock);
  std::ptrdiff_t total = t.retiredLive.load(std::memory_order_relaxed);
  for (const ThreadCache* c = t.threads; c != nullptr; c = c->nextThread) {
    total += c->live.load(std::memory_order_relaxed);
  }
  return total;
}

#endif  // HMEM_SMALL_BLOCKS_FROM_MALLOC

}  // namespace vellum::utility
