// The handle store: handle records and their pool, zones, block placement
// and purging.
//
// Every function here expects the manager lock to be held by the caller
// (debug builds assert it), except the few that say otherwise. The store
// itself takes no lock.
#ifndef HMEM_STORE_STORE_H
#define HMEM_STORE_STORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hmem.h"
#include "hmem_debug.h"
#include "store/platform.h"

namespace hmem::store {

struct Zone;

inline constexpr std::uint32_t kRecordMagic = 0x31323334;  // "4321" in memory order

// Flag word bits.
inline constexpr std::uint16_t kPurgeable = 0x1;
inline constexpr std::uint16_t kLocked = 0x2;
inline constexpr std::uint16_t kResource = 0x4;
inline constexpr std::uint16_t kFlagsCleared = 0xF;  // bits 0-3 are cleared together
// Set only while a purge, under the manager lock, is freeing the record's
// block. Operations that make a handle unpurgeable wait for it to clear.
// Never reported to callers.
inline constexpr std::uint16_t kPurging = 0x8000;

// HandleRecord: what a Handle points to.
//
//   master  the handle's data address, null while the handle is empty. It is
//           the first field because callers reach the data as `*h`.
//   zone    the zone whose handle list holds the record and whose memory
//           holds the block; the global zone for an empty handle; null while
//           the record is free.
//   stamp   kRecordMagic, written whenever the record is handed out and never
//           cleared, so a disposed record still passes the stamp test.
//   size    stored size of the block (0 while empty). A resource handle
//           reports 10 bytes less.
//   next, prev  links in the zone's handle list or in the free list.
//   flags   purgeable, locked, resource (+ kPurging, transient).
//
// A record is either free (on the free list, zone/master null, size 0),
// holding a block (on the list of the zone holding it), or empty (master
// null, size 0, on the global zone's list).
//
// `zone`, `next`, `prev` and `stamp` change only under the manager lock.
// `master`, `size` and `flags` are also read outside it (size queries,
// validity checks, attribute operations), so every access to them goes
// through the atomic accessors below. So does every write of `zone`: the
// attribute operations read it without the lock, to refuse a disposed
// handle (a free record).
struct HandleRecord {
  Ptr master;
  Zone* zone;
  std::uint32_t stamp;
  std::uint32_t size;
  HandleRecord* next;
  HandleRecord* prev;
  std::uint16_t flags;
};

static_assert(std::is_standard_layout_v<HandleRecord>);
static_assert(offsetof(HandleRecord, master) == 0, "*h must be the data address");
static_assert(sizeof(Ptr) == sizeof(void*));

inline constexpr std::size_t kPoolBlockBytes = 16384;
inline constexpr std::size_t kRecordsPerPoolBlock = kPoolBlockBytes / sizeof(HandleRecord);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HandleRecord) == 28, "32-bit record layout");
static_assert(kRecordsPerPoolBlock == 585);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The four pointers double; stamp and size share one 8-byte slot and the
// flag word is padded to 8. Under the pool heap's maximum, 399 pool blocks
// fit on Windows: 136,059 records on 64 bits against 233,415 on 32.
static_assert(sizeof(HandleRecord) == 48, "64-bit record layout");
static_assert(kRecordsPerPoolBlock == 341);
#endif

inline constexpr std::size_t kPoolHeapInitial = 16640;
inline constexpr std::size_t kPoolHeapMaximum = 6553600;

inline HandleRecord* recordOf(Handle h) noexcept {
  return reinterpret_cast<HandleRecord*>(h);
}
inline Handle handleOf(HandleRecord* r) noexcept {
  return reinterpret_cast<Handle>(r);
}

inline Ptr loadMaster(const HandleRecord& r) noexcept {
  return std::atomic_ref<Ptr>(const_cast<Ptr&>(r.master)).load(std::memory_order_relaxed);
}
inline void storeMaster(HandleRecord& r, Ptr data) noexcept {
  std::atomic_ref<Ptr>(r.master).store(data, std::memory_order_relaxed);
}
inline std::uint32_t loadSize(const HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(r.size))
      .load(std::memory_order_relaxed);
}
inline void storeSize(HandleRecord& r, std::uint32_t size) noexcept {
  std::atomic_ref<std::uint32_t>(r.size).store(size, std::memory_order_relaxed);
}
inline Zone* loadZone(const HandleRecord& r) noexcept {
  return std::atomic_ref<Zone*>(const_cast<Zone*&>(r.zone)).load(std::memory_order_relaxed);
}
inline void storeZone(HandleRecord& r, Zone* z) noexcept {
  std::atomic_ref<Zone*>(r.zone).store(z, std::memory_order_relaxed);
}
inline std::atomic_ref<std::uint16_t> flagsOf(HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint16_t>(r.flags);
}
inline std::uint16_t loadFlags(const HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(r.flags))
      .load(std::memory_order_acquire);
}

// Zone constants.
inline constexpr std::uint32_t kInHeapLimit = 8192;
inline constexpr std::uint32_t kZoneMaximum = 261120;  // 0x3FC00, a zone's nominal size
inline constexpr std::uint32_t kHeapSlack = 256;
inline constexpr std::uint32_t kZoneOverhead = 40;
inline constexpr std::uint32_t kZoneBudget = kZoneMaximum - kZoneOverhead;  // 261,080
inline constexpr std::uint32_t kBlockOverhead = 16;

// Zone: a heap zone (one private heap) or the global zone (movable global
// memory objects, and the home of every empty handle).
//
//   heap         the zone's heap; null for the global zone.
//   freeBytes    heap zones: the remaining byte budget, starting at 261,080;
//                each block is charged its size plus 16.
//   largestFree  heap zones: estimate of the largest block still placeable.
//   handles      first record of the zone's handle list.
//   next, prev   older and newer neighbours in the zone list (newest first).
//                The list is doubly linked so a zone leaves it in O(1).
//   blockCount   blocks allocated in the zone now.
//   budgetDebt   heap zones: block overhead charged beyond the budget. A
//                block admitted when less than 16 bytes of budget would be
//                left takes the budget to 0 instead of wrapping it; credits
//                pay the debt back first, so the accounting stays exact.
//   indexSlot    the zone's position in the admission index.
//   purgeable    records on the handle list with the purgeable bit set. A
//                purge of a zone where this is 0 frees nothing, so it is
//                skipped, walk and all.
//   fitLimit     heap zones: while not kFitUnknown, no request above it can
//                be placed in the heap (as the platform reports, or as a
//                failed request shows: a heap that cannot place n bytes
//                cannot place more), and nothing in the zone is purgeable.
//                Learnt when an allocation fails; raised (or forgotten, when
//                the platform cannot tell) when a block leaves the heap, and
//                forgotten when a record becomes purgeable. The admission
//                index leaves such zones out for larger requests, which is
//                exactly what trying them would come to: a failed call, a
//                purge that frees nothing, a failed retry.
//
// A heap zone's own record is allocated from its heap, so destroying the
// heap frees the record with it. The global zone is a static object that is
// never on the zone list and never destroyed.
struct Zone {
  platform::HeapId heap;
  std::uint32_t freeBytes;
  std::uint32_t largestFree;
  HandleRecord* handles;
  Zone* next;
  Zone* prev;
  std::uint32_t blockCount;
  std::uint32_t budgetDebt;
  std::uint32_t indexSlot;
  std::uint32_t purgeable;
  std::uint32_t fitLimit;
};

inline constexpr std::uint32_t kFitUnknown = 0xFFFFFFFFu;

// A placed block. Heap-zone blocks are always zero-filled, but the filling
// is left to the caller (`zeroFill`): a caller about to copy over the front
// of the block need not zero that part, and a new handle can be filled after
// the manager lock is released, since no other thread knows it yet.
struct Placement {
  Ptr data;
  Zone* zone;
  bool zeroFill;  // the caller owes the block its zero-fill
};

// Pays what a placement owes: zeroes [from, n) of a heap-zone block.
void finishZeroFill(const Placement& p, std::uint32_t from, std::uint32_t n) noexcept;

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

// Placement policy: blocks above the in-heap limit go to the global zone
// (zero-filled only when `clear`); others to the newest heap zone that admits
// them, or to a new zone. The records in `keep` are never purged on the way.
Placement allocBlock(std::uint32_t n, bool clear, Keep keep) noexcept;
// One zone: admission (heap zones), platform call, and on failure one purge
// of this zone and one retry.
Ptr allocInZone(Zone* z, std::uint32_t n, std::uint32_t flags, Keep keep) noexcept;
Zone* createZone(std::uint32_t n) noexcept;
void destroyZone(Zone* z) noexcept;
// Frees a block of `z` (`size`: its stored size) and credits the zone.
// Never destroys the zone; a caller whose block left the zone calls
// destroyZoneIfEmpty once the record is off the zone's list. Returns false,
// changing nothing, if the platform refuses to free the block.
bool freeBlock(Ptr data, Zone* z, std::uint32_t size) noexcept;
void destroyZoneIfEmpty(Zone* z) noexcept;
// Grows h's block within its zone; null when the zone refuses. Never purges
// h itself, nor anything else in `keep`. The caller updates the record.
Ptr resizeInPlace(HandleRecord* h, std::uint32_t n, Keep keep) noexcept;
// Frees the blocks of z's purgeable, unlocked handles except those in `keep`:
// resource handles are released, others emptied onto the global zone.
void purgeZone(Zone* z, Keep keep) noexcept;
// Purges the global zone, then every heap zone newest first.
void purgeAllZones(Keep keep) noexcept;

// Admission: whether heap zone z would try to place n bytes.
bool admits(const Zone* z, std::uint32_t n) noexcept;
// The zone's figure in the admission index: it is tried for n exactly when
// n is below this.
std::uint32_t admissionCap(const Zone* z) noexcept;

// ---- Records -------------------------------------------------------------------
void linkFront(HandleRecord** head, HandleRecord* r) noexcept;
void unlink(HandleRecord** head, HandleRecord* r) noexcept;
// A record holding `data` (or empty when data is null) on z's list; null when
// the pool cannot supply one.
HandleRecord* obtainRecord(Ptr data, Zone* z, std::uint32_t size) noexcept;
// Returns r to the free list; a record that is already free (zone null) is
// left alone.
void releaseRecord(HandleRecord* r) noexcept;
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

// Problem lines kept for later: the check runs under the manager lock, and
// a caller's hook, which may call any export, is called only once the lock
// is released. The lines live in pages from the platform (never the C
// library's allocator); a line that finds no room is counted and reported
// as missing at the end.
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
  // Calls `report` with every kept line, in order, then with one line
  // saying how many could not be kept, if any; then forgets them.
  void deliver(ProblemReport report, void* context) noexcept;

 private:
  struct Chunk;
  void add(const char* line) noexcept;
  void clear() noexcept;

  Chunk* first_ = nullptr;
  Chunk* last_ = nullptr;
  std::size_t kept_ = 0;
  std::size_t lost_ = 0;
};

// ---- Statistics ------------------------------------------------------------------
// Fills every figure of `out` (the library's full HmStats).
void fillStats(HmStats& out) noexcept;
void countMoveOnResize() noexcept;
void countProblems(std::uint64_t problems) noexcept;
// Calls `visit` for every live handle; returns how many were visited.
std::int32_t walkHandles(HmHandleVisitor visit, void* context) noexcept;

// Tears the whole store down (zones, global blocks, record pool) so a test
// starts from the state at load. No other thread may be inside the library.
void resetForTesting() noexcept;

}  // namespace hmem::store

#endif  // HMEM_STORE_STORE_H
