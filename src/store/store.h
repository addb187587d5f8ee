// The handle store: handle records and their pool, zones, block placement
// and purging.
//
// Every function here expects the manager lock to be held by the caller
// (debug builds assert it), except the few that say otherwise. The store
// itself takes no lock: the layer above owns the lock and tells the store,
// through lockHeldByCaller(), whether the calling thread holds it.
#ifndef HMEM_STORE_STORE_H
#define HMEM_STORE_STORE_H

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "store/record.h"
#include "store/zone.h"

namespace hmem::store {

// Defined by the layer above, which owns the manager lock: whether the
// calling thread holds it (always true in builds without assertions).
bool lockHeldByCaller() noexcept;
// Also defined there: take the lock for a fork and give it back after it,
// which the platform binding asks of the store (platform.h).
void lockForFork() noexcept;
void unlockAfterFork() noexcept;
// And for the clean-up at unload: the lock, taken only if no thread holds
// it (false, without waiting, otherwise), and given back after.
bool lockForUnloadIfFree() noexcept;
void unlockAfterUnload() noexcept;

}  // namespace hmem::store

// For functions that expect the manager lock to be held by their caller.
#define HMEM_ASSERT_LOCK_HELD() assert(::hmem::store::lockHeldByCaller())

namespace hmem::store {
// A placed block. Heap-zone blocks are always zero-filled, but the filling
// is left to the caller (`zeroFill`): a caller about to copy over the front
// of the block need not zero that part, and a new handle's block can be
// filled after the manager lock is released, with the handle pinned.
struct Placement {
  Data data;
  Zone* zone;
  bool zeroFill;  // the caller owes the block its zero-fill
};

// Pays what a placement owes: zeroes [from, n) of a heap-zone block.
void finishZeroFill(const Placement& p, std::uint32_t from, std::uint32_t n) noexcept;

// The pin (see zones.cpp) of a new handle, set under the lock before anyone
// else can know the handle, and cleared without it once the block's bytes
// are written: by a read-modify-write, since a walk of the handles on
// another thread may have locked the handle meanwhile. While the process
// has one thread, no other thread can have: a plain store clears the pin
// then, which spares the new handle the read-modify-write's wait for every
// store of the fill to leave the core (a fill of blocks that are not in the
// nearest caches, as a large heap's mostly are, makes that wait long). Only
// the clearing goes by the flag, read after the fill: the pin is set
// whatever it said, since a report delivered before the fill may have made
// a thread.
bool processAlone() noexcept;
inline void pinNewLocked(HandleRecord& r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  flagsOf(r).store(kPinned, std::memory_order_relaxed);
}
inline void unpin(HandleRecord& r) noexcept {
  auto flags = flagsOf(r);
  constexpr auto kUnpinned = static_cast<std::uint16_t>(~kPinned);
  if (processAlone()) {
    flags.store(static_cast<std::uint16_t>(flags.load(std::memory_order_relaxed) & kUnpinned),
                std::memory_order_release);
  } else {
    flags.fetch_and(kUnpinned, std::memory_order_release);
  }
}

// Records a purge must leave alone: the handle being resized, and the source
// of an append, which is read after the destination's resize.
struct Keep {
  const HandleRecord* first = nullptr;
  const HandleRecord* second = nullptr;
  bool holds(const HandleRecord* r) const noexcept { return r == first || r == second; }
};

// ---- Zones and placement -----------------------------------------------------
Zone* globalZone() noexcept;
bool isHeapZone(const Zone* z) noexcept;
// The newest zone, or null; then follow Zone::next.
Zone* zoneListHead() noexcept;
// Whether `z` is a live heap zone. Walks the zone list: for tests and checks.
bool zoneExists(const Zone* z) noexcept;

// The largest block a handle can have: the largest the platform could ever
// make, and no larger than a pointer offset reaches (2^31 - 1 bytes on 32-bit
// targets, where C code cannot index a larger object, which is why the C
// library's own allocator refuses one too). Placement refuses a larger
// request at once, and a resize to a larger size, without purging.
std::uint32_t largestBlock() noexcept;
// Placement policy: blocks above the in-heap limit go to the global zone
// (zero-filled only when `clear`); others to the newest heap zone that admits
// them, or to a new zone. The records in `keep` are never purged on the way.
Placement allocBlock(std::uint32_t n, bool clear, Keep keep) noexcept;
// allocBlock(n, false, Keep{}): a new handle's block.
Placement allocNewBlock(std::uint32_t n) noexcept;
// One zone: admission (heap zones), platform call, and on failure one purge
// of this zone and one retry.
Data allocInZone(Zone* z, std::uint32_t n, std::uint32_t flags, Keep keep) noexcept;
Zone* createZone(std::uint32_t n) noexcept;
void destroyZone(Zone* z) noexcept;
// Whether a destroyed zone's heap is kept for the next zone (one at most):
// a heap that exists and is no zone's.
bool hasKeptZone() noexcept;
// Frees a block of `z` (`size`: its stored size) and credits the zone.
// Never destroys the zone; a caller whose block left the zone calls
// destroyZoneIfEmpty once the record is off the zone's list. Returns false,
// changing nothing, if the platform refuses to free the block.
bool freeBlock(Data data, Zone* z, std::uint32_t size) noexcept;
// Inline: every disposal asks, and a zone seldom goes. destroyIfEmpty is
// for a zone known to exist.
inline void destroyIfEmpty(Zone& z) noexcept {
  if (z.blockCount == 0 && z.heap != nullptr) destroyZone(&z);
}
inline void destroyZoneIfEmpty(Zone* z) noexcept {
  if (z != nullptr) destroyIfEmpty(*z);
}
// Grows h's block within its zone; null when the zone refuses. Never purges
// h itself, nor anything else in `keep`. The caller updates the record.
Data resizeInPlace(HandleRecord* h, std::uint32_t n, Keep keep) noexcept;
// Frees the blocks of z's purgeable, unlocked handles except those in `keep`:
// resource handles are released, others emptied onto the global zone.
void purgeZone(Zone* z, Keep keep) noexcept;
// Purges the global zone, then every heap zone newest first.
void purgeAllZones(Keep keep) noexcept;
// Raises the purge flag for its scope (see zones.cpp): anything that frees
// or moves the blocks of unlocked handles without the handles' knowledge
// does so under it, and a lock taken meanwhile on another thread waits for
// it to end.
class PurgeUnderWay {
 public:
  PurgeUnderWay() noexcept;
  ~PurgeUnderWay();
  PurgeUnderWay(const PurgeUnderWay&) = delete;
  PurgeUnderWay& operator=(const PurgeUnderWay&) = delete;
};

// Callable without the lock: an operation that has just made a handle
// unpurgeable (set its locked bit) waits here for a purge under way to end,
// so that afterwards the handle's block is either protected or already
// gone (its master pointer null), never freed behind the caller's back.
// It also marks that a lock was taken, for the compaction's knowledge of
// which zones hold no locked handle.
void waitForPurgeToEnd() noexcept;

// Admission: whether heap zone z would try to place n bytes.
bool admits(const Zone* z, std::uint32_t n) noexcept;
// The zone's figure in the admission index: it is tried for n exactly when
// n is below this.
std::uint32_t admissionCap(const Zone* z) noexcept;

// ---- Compaction ------------------------------------------------------------------
// What a destroyed zone gives back, as a compaction counts it: its heap's
// maximum, the zone's nominal size and the heap's slack.
inline constexpr std::uint32_t kZoneHeapBytes = kZoneMaximum + kHeapSlack;

// What one compaction did.
struct Compaction {
  std::uint64_t zonesDestroyed;
  bool stopped;  // a move found no block to go to, and nothing more was moved
};

// Moves the blocks of unlocked handles out of the sparsest heap zones into
// the others, by the placement rule and never into a zone being emptied,
// and destroys the zones left without blocks (see compaction.cpp). Never
// purges, never makes a zone, never moves a locked handle; each move is
// made under the purge flag. With `everyBlock` (the scramble mode) every
// unlocked handle's block moves, each once, global ones included.
Compaction compactZones(bool everyBlock) noexcept;

// ---- Records -------------------------------------------------------------------
void linkFront(HandleRecord** head, HandleRecord* r) noexcept;
void unlink(HandleRecord** head, HandleRecord* r) noexcept;
// A record holding `data` (or empty when data is null) on z's list; null when
// the pool cannot supply one, and then the block is freed, and its zone
// destroyed if the block was its last.
HandleRecord* obtainRecord(Data data, Zone* z, std::uint32_t size) noexcept;
// Returns r to the free list; a record that is already free (zone null) is
// left alone.
void releaseRecord(HandleRecord* r) noexcept;
// The same for a record known to be live, on the list of z, its zone.
void releaseLiveRecord(HandleRecord* r, Zone* z) noexcept;
// Starts fetching what disposing of r will touch, so the cache misses of a
// disposal overlap instead of following one another: r's list neighbours,
// its zone, and the bytes around its block (`data`, of stored size `size`,
// as the caller read them from r), where a heap keeps its bookkeeping (just
// before the block, and where the next block starts). A neighbour that is
// not there is not fetched: a prefetch of the null page walks the page
// tables for a translation that does not exist, and no cache keeps the
// failure, so a lone handle's disposal would pay that walk every time.
inline void prefetchDisposal(const HandleRecord* r, Data data, std::uint32_t size) noexcept {
  if (r->next != nullptr) __builtin_prefetch(r->next, 1);
  if (r->prev != nullptr) __builtin_prefetch(r->prev, 1);
  __builtin_prefetch(r->zone, 1);
  if (data != nullptr) {
    __builtin_prefetch(data - 8, 1);
    // Where the next block starts, reckoned as an address: it lies past the
    // block, and may lie past what a pointer offset reaches on 32 bits.
    const std::uintptr_t next =
        reinterpret_cast<std::uintptr_t>(data) + ((size + 7) & ~std::uint32_t{7});
    const auto* at = reinterpret_cast<const void*>(next);  // NOLINT(performance-no-int-to-ptr)
    __builtin_prefetch(at, 1);
  }
}
// Takes r off its zone's list / puts it at the front of z's list and makes z
// its zone, keeping the zones' purgeable counts.
void detachRecord(HandleRecord* r) noexcept;
void attachRecord(HandleRecord* r, Zone* z) noexcept;
// Sets or clears r's purgeable bit, keeping its zone's count.
void setPurgeable(HandleRecord* r, bool on) noexcept;
// Clears flag bits 0-3 (the emptying rule), keeping the zone's count.
void clearFlags(HandleRecord* r) noexcept;

// ---- Introspection ---------------------------------------------------------------
struct PoolFigures {
  std::size_t poolBlocks;
  std::size_t recordsTotal;
  std::size_t recordsFree;
  bool heapExists;
};
PoolFigures poolFigures() noexcept;
std::size_t zoneCount() noexcept;

// Walks the whole store and verifies its invariants; calls `report` for each
// problem found and returns how many there were.
using ProblemReport = void (*)(const char* problem, void* context);
int checkStore(ProblemReport report, void* context) noexcept;

// What a locked operation is about to touch, for the check it runs on entry
// in the check-every-call mode.
struct EntrySubject {
  const void* handle = nullptr;  // the handle the call names, if any (any value)
  std::uint32_t placing = 0;     // the size of a block the call may place
  bool places = false;           // whether it may place one
  bool wholeStore = false;       // the call works through the whole store

  static EntrySubject ofHandle(const void* h) noexcept { return {h, 0, false, false}; }
  static EntrySubject placingBlock(std::uint32_t n) noexcept { return {nullptr, n, true, false}; }
  static EntrySubject resizing(const void* h, std::uint32_t n) noexcept {
    return {h, n, true, false};
  }
  static EntrySubject everything() noexcept { return {nullptr, 0, false, true}; }
};

// The entry check of the check-every-call mode (see store_check.cpp): what
// `subject` will touch, and on one call in every entryWalkInterval() the
// whole store, as checkStore. Calls `report` for each problem and returns
// how many there were.
int checkOnEntry(const EntrySubject& subject, ProblemReport report, void* context) noexcept;
// Locked calls from one whole-store check to the next at the store's size
// now: 1 + (records handed out + zones) / kEntryWalkUnits.
inline constexpr std::size_t kEntryWalkUnits = 16;
std::size_t entryWalkInterval() noexcept;

// Problem lines kept for later: the check runs under the manager lock, and
// a caller's hook, which may call any export, is called only once the lock
// is released. The lines live in pages from the platform (never the C
// library's allocator); a line that finds no room is counted as lost.
class ProblemLog {
 public:
  ProblemLog() noexcept = default;
  ~ProblemLog() {
    if (first_ != nullptr) clear();
  }
  ProblemLog(const ProblemLog&) = delete;
  ProblemLog& operator=(const ProblemLog&) = delete;

  // A ProblemReport that keeps each line in the log given as context.
  static void keep(const char* problem, void* log) noexcept;
  bool empty() const noexcept { return kept_ == 0 && lost_ == 0; }
  std::size_t lost() const noexcept { return lost_; }
  // Calls each(line) for every kept line, in order.
  template <typename Each>
  void forEachLine(Each each) const {
    for (const Chunk* c = first_; c != nullptr; c = c->next) {
      for (std::size_t at = 0; at < c->used; at += lengthAt(c, at) + 1) each(c->lines + at);
    }
  }
  // Forgets every line and gives the pages back.
  void clear() noexcept;

 private:
  // A chunk of pages holding lines one after another, each with its ending
  // zero.
  struct Chunk {
    static constexpr std::size_t kBytes = 16384;
    static constexpr std::size_t kRoom = kBytes - 2 * sizeof(void*);
    Chunk* next;
    std::size_t used;  // bytes of `lines` in use
    char lines[kRoom];
  };
  static_assert(sizeof(Chunk) <= Chunk::kBytes);
  static std::size_t lengthAt(const Chunk* c, std::size_t at) noexcept;
  void add(const char* line) noexcept;

  Chunk* first_ = nullptr;
  Chunk* last_ = nullptr;
  std::size_t kept_ = 0;
  std::size_t lost_ = 0;
};

// ---- Statistics ------------------------------------------------------------------
// The store's figures: counts since load, and what the store holds now.
struct StoreFigures {
  std::uint64_t zonesAlive;
  std::uint64_t zonesCreated;
  std::uint64_t zonesDestroyed;
  std::uint64_t heapZoneBytes;  // stored sizes of the blocks in heap zones
  std::uint64_t globalZoneBytes;
  std::uint64_t heapZoneBlocks;
  std::uint64_t globalZoneBlocks;
  std::uint64_t recordsInUse;
  std::uint64_t recordsFree;
  std::uint64_t poolBlocks;
  std::uint64_t purgesRun;  // zone purges that had something to consider
  std::uint64_t blocksPurged;
  std::uint64_t resourcesReleased;
  std::uint64_t movesOnResize;
  std::uint64_t failedPlacements;
  std::uint64_t problemsFound;  // by the checks of the check-every-call mode
};
StoreFigures figures() noexcept;
void countMoveOnResize() noexcept;
void countProblems(std::uint64_t problems) noexcept;

// Calls `visit` for every live record (heap zones newest first, then the
// global zone) with its reported size, its purgeable/locked/resource flags
// and whether it is in the global zone, until it returns false. Returns how
// many were visited.
using RecordVisitor = bool (*)(HandleRecord* r, std::uint32_t reportedSize, std::uint16_t flags,
                               bool inGlobalZone, void* context);
std::int32_t walkRecords(RecordVisitor visit, void* context) noexcept;

// ---- The address check ---------------------------------------------------------------
// Whether p is the address of one of the pool's records (one that has been
// handed out at least once): a lookup of the pool block by address
// (pool_index.h), which never reads the memory at p.
bool isRecordAddress(const void* p) noexcept;
// Whether r is a record slot of the newest pool block not yet handed out.
bool isUnissuedRecord(const HandleRecord* r) noexcept;
// The place of the record slot at p among all the pool's slots (block by
// block, in address order), issued or not, or kNoRecordSlot when p is not
// a record slot. Lock held.
inline constexpr std::size_t kNoRecordSlot = SIZE_MAX;
std::size_t recordSlot(const void* p) noexcept;

// Gives back everything the store holds, live handles or not (zones, global
// blocks, the record pool, the index's pages), and leaves the store as it
// is at load: for a test's fresh start, and for an unload with nothing
// live. No other thread may be inside the library.
void releaseEverything() noexcept;

}  // namespace hmem::store

#endif  // HMEM_STORE_STORE_H
