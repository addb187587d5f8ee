// Zones, block placement and purging.
//
// A handle's block lives in a zone. A heap zone is one private heap with a
// fixed maximum (261,120 bytes plus 256 of slack) and takes blocks of at
// most 8,192 bytes; the global zone, a single static zone, takes larger
// blocks as movable global memory objects and holds every empty handle on
// its list.
//
// Placement. A request above the in-heap limit goes to the global zone. Any
// other goes to the newest heap zone that admits it: zones are tried newest
// first, so new blocks gather in the zones made last and older zones drain
// as their blocks are freed. When no zone yields a block, a new zone is made
// for the request, and it stays even if the request then fails in it. A
// request larger than any block there can ever be (largestBlock) is refused
// before any zone is tried: no purge could make room for it.
//
// Admission. Each heap zone keeps a byte budget (261,080 to start; each
// block is charged its size plus 16) and an estimate of its largest free
// block, so a zone can be passed over without calling the platform: it is
// tried for n bytes only while the budget is strictly above n and n is at
// most the estimate. The budget is the zone's promise, not the heap's
// measure: only the heap's own refusal says what fits.
//
// Debt. A block admitted when less than its overhead of budget would be
// left takes the budget to zero instead of wrapping it, and the overhead it
// could not pay is kept as the zone's debt; credits repay the debt first,
// so the accounting stays exact and the budget never rises above its start.
//
// Purge and retry. A heap allocation that fails in a zone purges that zone
// (the blocks of its purgeable, unlocked handles are freed; those handles
// are emptied onto the global zone, or released outright if they are
// resource handles) and is tried once more. Only the zone whose platform
// call failed is purged, and only once per attempt. A zone whose list holds
// nothing purgeable is not walked at all.
//
// The learnt fit limit. When an allocation fails in a zone with nothing to
// purge, the zone remembers the largest request that can still fit (as the
// platform reports it, or one below the failed size), and is not tried for
// more until a block leaves its heap or something in it becomes purgeable:
// trying would only repeat the failed call, the empty purge and the failed
// retry.
//
// The index. Each zone's admission figure (the smallest size it refuses) is
// kept in the admission index, exactly: whatever changes what a zone
// admits (a block placed or freed, a purge, a fit limit learnt or
// forgotten, a compaction's mark) puts the zone's new figure there. So the
// newest admitting zone is found without walking the zone list
// (zone_index.h), and the zone found admits the request without a second
// look at its budget.
//
// The purge and the lock. Attribute operations change flag words without
// the manager lock, so a purge and a lock taken on another thread meet
// through one flag: the purge raises `purging` (one fence) before it reads
// any record's flags, and a lock sets its bit (an atomic read-modify-write)
// before it reads `purging`. Of the two, at least one sees the other: the
// purge sees the lock and leaves the block, or the lock sees the purge and
// waits for it to end, and then finds the handle as the purge left it.
// One fence per purge, however many blocks it frees.
//
// The pin. The library touches a block's bytes outside the manager lock
// only while the block is pinned against every mover (a purge, a
// compaction, the scramble mode's moves); whatever else it does to bytes,
// it does under the lock. A pin is a flag bit of the library's own, never
// shown to a host: set under the lock, and cleared, with release order,
// once the last byte is written. The movers honour it as they honour the
// locked bit, reading it after the purge flag is raised: a pinned block
// stays where it is, and a zone holding one is not emptied. Since movers
// run under the lock and the pin is set under it, a mover either ran
// before the pin or sees it, so the pin needs no wait of its own; a mover
// that finds it cleared sees every byte written under it. A new handle is
// pinned while its block is filled (zeroed or copied into) outside the
// lock, so threads placing blocks do not wait for one another's fills.
//
// Zone lifetime. A zone is made by placement and destroyed when its last
// block leaves it through a dispose, an emptying or a move, once the record
// has left the zone's list, so no record ever names a destroyed zone. A
// purge never destroys a zone, even one it leaves without blocks. A zone's
// own record lives in its heap and goes with it.
//
// The kept zone. The zone destroyed last is not given back whole: its heap,
// holding nothing but the zone's record, is kept for the next zone made, so
// a host that makes and disposes of one handle at a time does not make and
// destroy a heap on every pair. As callers see it the zone is gone (off the
// list and the index, counted destroyed, walked and checked by no one); the
// heap is told it is idle, so what the zone's blocks took goes back as it
// would have with the heap. Its record is made fresh again, and when it was
// the newest zone its slot in the index waits for it too (zone_index.h),
// so the next zone takes the kept zone's place there. One at most:
// destroying another zone destroys the kept one for good, and giving
// everything back gives it back too. A kept heap is made again exactly
// where a heap would be made, so a failure injected there fails it alike.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/debug_modes.h"
#include "common/fault_injection.h"
#include "store/store_state.h"
#include "store/watch.h"

namespace hmem::store {

constinit StoreState g_store;

Zone* globalZone() noexcept {
  return &state().global;
}

bool isHeapZone(const Zone* z) noexcept {
  return z != nullptr && z->heap != nullptr;
}

Zone* zoneListHead() noexcept {
  return state().zoneList;
}

std::size_t zoneCount() noexcept {
  return state().zoneCount;
}

bool processAlone() noexcept {
  return platform::processAlone();
}

bool zoneExists(const Zone* z) noexcept {
  for (const Zone* it = state().zoneList; it != nullptr; it = it->next) {
    if (it == z) return true;
  }
  return false;
}

namespace {

// The budget rule: n is admitted exactly when n is below this, i.e. the
// budget strictly greater than n and n at most the largest-free estimate.
std::uint32_t budgetCap(const Zone* z) noexcept {
  return std::min(z->largestFree + 1, z->freeBytes);
}

}  // namespace

bool admits(const Zone* z, std::uint32_t n) noexcept {
  return n < budgetCap(z);
}

std::uint32_t admissionCap(const Zone* z) noexcept {
  if (z->emptying) return 0;  // placement passes it over
  // The budget rule, and when known the heap's largest fit (an unknown
  // fit, the largest figure of all, leaves the budget's).
  const std::uint32_t cap = budgetCap(z);
  return z->fitLimit >= cap ? cap : z->fitLimit + 1;
}

namespace {

// admissionCap of a zone not being emptied, clamped as the index keeps it,
// from the budget rule's figure: the budget rule, and the index's limit and
// the fit limit together in the zone's fit ceiling (an unknown fit leaves
// the index's limit).
std::uint32_t clampedFigure(const Zone* z, std::uint32_t budgetFigure) noexcept {
  static_assert(ZoneIndex::kCapLimit == kInHeapLimit + 1, "the fit ceiling's clamp");
  assert(z->fitCap == fitCapOf(z->fitLimit));
  return std::min<std::uint32_t>(budgetFigure, z->fitCap);
}

std::uint32_t indexFigure(const Zone* z) noexcept {
  return clampedFigure(z, budgetCap(z));
}

[[gnu::always_inline]] inline void refreshIndex(const Zone* z) noexcept {
  state().index.update(z, admissionCap(z));
}

// A block left the heap of a zone keeping a fit limit, which may now fit
// more: at most what fitted before or what fits where the block was
// (`fitAfter`, the heap's room; SIZE_MAX when the platform cannot tell, and
// then the limit is forgotten). Its callers ask the heap only when there is
// a limit to keep.
void refitAfterFree(Zone* z, std::size_t fitAfter) noexcept {
  assert(z->fitLimit != kFitUnknown);
  setFitLimit(z, fitAfter >= kFitUnknown
                     ? kFitUnknown
                     : std::max(z->fitLimit, static_cast<std::uint32_t>(fitAfter)));
}

// Charges a new block against the budget. Overhead beyond what is left goes
// into the zone's debt rather than wrapping the budget.
void charge(Zone* z, std::uint32_t bytes) noexcept {
  // Nearly always the budget pays it all, and nothing goes into debt.
  if (bytes <= z->freeBytes) [[likely]] {
    z->freeBytes -= bytes;
    return;
  }
  const std::uint32_t paid = std::min(bytes, z->freeBytes);
  z->freeBytes -= paid;
  z->budgetDebt += bytes - paid;
}

// What a block of n bytes adds to its zone's oversize figure.
std::uint32_t oversizeCharge(std::uint32_t n) noexcept {
  return n > kInHeapLimit ? n + kBlockOverhead : 0;
}

void credit(Zone* z, std::uint32_t bytes) noexcept {
  // Nearly always there is no debt to repay first.
  if (z->budgetDebt == 0) [[likely]] {
    z->freeBytes += bytes;
    assert(z->freeBytes <= kZoneBudget && "a budget never rises above its start");
    return;
  }
  const std::uint32_t repaid = std::min(z->budgetDebt, bytes);
  z->budgetDebt -= repaid;
  z->freeBytes += bytes - repaid;
  assert(z->freeBytes <= kZoneBudget && "a budget never rises above its start");
}

}  // namespace

// Out of line: its callers (a fit limit forgotten, a compaction's marks)
// are rare, and their hot neighbours should not carry the index's code.
[[gnu::noinline]] void refreshAdmission(const Zone* z) noexcept {
  if (isHeapZone(z)) refreshIndex(z);
}

namespace {

// A fresh zone's record: its whole budget, nothing learnt or counted.
Zone freshZone(platform::HeapId heap) noexcept {
  return Zone{
      heap, kZoneBudget, kZoneBudget, nullptr, nullptr, nullptr, 0,     0,
      0,    0,           kFitUnknown, 0,       nullptr, 0,       false, ZoneIndex::kCapLimit};
}

// A new heap for a new zone, with the zone's record in it.
[[gnu::noinline]] Zone* newHeapZone(std::uint32_t n) noexcept {
  platform::HeapId heap = platform::heapCreate(
      platform::kHeapNoSerialize, std::size_t{n} + kHeapSlack, std::size_t{kZoneHeapBytes});
  if (heap == nullptr) return nullptr;
  void* room = platform::heapAlloc(heap, platform::kHeapNoSerialize, sizeof(Zone));
  if (room == nullptr) {
    platform::heapDestroy(heap);
    return nullptr;
  }
  return ::new (room) Zone{freshZone(heap)};
}

// A heap made for a new zone, with the zone's record in it: the kept one
// when there is one, its record as a new heap's would be.
Zone* newZoneRecord(std::uint32_t n) noexcept {
  StoreState& s = state();
  Zone* kept = s.keptZone;
  if (kept == nullptr) return newHeapZone(n);
  if (faults::shouldFail(faults::Site::kHeapCreate) ||
      faults::shouldFail(faults::Site::kHeapAlloc)) {
    return nullptr;
  }
  s.keptZone = nullptr;
  *kept = freshZone(kept->heap);
  return kept;
}

// Gives a kept zone's heap back. Its record is freed first: a heap
// destroyed with no blocks in it is released without a search for them.
[[gnu::noinline]] void destroyKept(Zone* kept) noexcept {
  platform::HeapId heap = kept->heap;
  platform::heapFree(heap, platform::kHeapNoSerialize, kept);
  platform::heapDestroy(heap);
}

}  // namespace

bool hasKeptZone() noexcept {
  return state().keptZone != nullptr;
}

Zone* createZone(std::uint32_t n) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  StoreState& s = state();
  Zone* z = newZoneRecord(n);
  if (z == nullptr) return nullptr;
  platform::HeapId heap = z->heap;
  // A fresh zone's figure: its whole budget, clamped.
  if (!s.index.readd(z, ZoneIndex::kCapLimit)) {
    platform::heapDestroy(heap);
    return nullptr;
  }
  z->next = s.zoneList;
  if (s.zoneList != nullptr) s.zoneList->prev = z;
  s.zoneList = z;
  ++s.zoneCount;
  ++s.counters.zonesCreated;
  return z;
}

void destroyZone(Zone* z) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  StoreState& s = state();
  if (z->prev != nullptr) {
    z->prev->next = z->next;
  } else {
    s.zoneList = z->next;
  }
  if (z->next != nullptr) z->next->prev = z->prev;
  --s.zoneCount;
  ++s.counters.zonesDestroyed;
  assert(z->blockCount == 0 && "a zone goes with its last block");
  if (s.keptZone != nullptr) {
    s.index.dropKeptSlot();
    destroyKept(s.keptZone);
  }
  s.index.removeKeepingSlot(z);
  s.keptZone = z;
  platform::heapIdle(z->heap);
}

namespace {

// What a heap allocation that failed in z comes to: one purge of the zone
// and one retry, and when that fails too, what the zone learns of its fit.
[[gnu::noinline]] void* retryInZone(Zone* z, std::uint32_t n, std::uint32_t flags,
                                    Keep keep) noexcept {
  // A block moved to give memory back never costs a handle its block.
  if ((flags & platform::kHeapPlaceCompact) == 0) {
    purgeZone(z, keep);
    if (void* block = platform::heapAlloc(z->heap, flags, n)) return block;
  }
  // With nothing to purge, trying this zone again for as much would come to
  // the same; remember how much can fit at most. Without a figure from the
  // platform, a heap that cannot place n bytes cannot place more either.
  if (z->purgeable == 0) {
    std::size_t fit = platform::heapLargestFit(z->heap);
    if (fit == SIZE_MAX) fit = n - 1;
    setFitLimit(z, static_cast<std::uint32_t>(std::min<std::size_t>(fit, kFitUnknown - 1)));
    refreshIndex(z);
  }
  return nullptr;
}

// What a block of n bytes placed in z's heap costs the zone.
[[gnu::always_inline]] inline void placedIn(Zone* z, std::uint32_t n) noexcept {
  charge(z, n + kBlockOverhead);
  ++z->blockCount;
  // The estimate clipped to the budget left, and the budget rule's figure
  // (budgetCap) read off the same comparison.
  const std::uint32_t left = z->freeBytes;
  std::uint32_t cap = left;
  if (z->largestFree < left) {
    cap = z->largestFree + 1;
  } else {
    z->largestFree = left;
  }
  assert(cap == budgetCap(z));
  // Placement never picks a zone being emptied.
  assert(!z->emptying);
  state().index.lower(z, clampedFigure(z, cap));
}

// A heap zone's allocation once its admission has been tested: the platform
// call, and on failure one purge of the zone and one retry.
[[gnu::always_inline]] inline Data allocAdmitted(Zone* z, std::uint32_t n, std::uint32_t flags,
                                                 Keep keep) noexcept {
  void* block = platform::heapAlloc(z->heap, flags, n);
  if (block == nullptr) [[unlikely]] {
    block = retryInZone(z, n, flags, keep);
    if (block == nullptr) return nullptr;
  }
  placedIn(z, n);
  return static_cast<Data>(block);
}

}  // namespace

Data allocInZone(Zone* z, std::uint32_t n, std::uint32_t flags, Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  if (isHeapZone(z)) {
    // Budget tests cost no platform call.
    if (!admits(z, n)) return nullptr;
    return allocAdmitted(z, n, flags, keep);
  }

  platform::GlobalObject object = platform::globalAlloc(flags, n);
  if (object == nullptr) {
    purgeZone(z, keep);
    object = platform::globalAlloc(flags, n);
    if (object == nullptr) return nullptr;
  }
  return holdGlobal(z, object);
}

Data holdGlobal(Zone* z, platform::GlobalObject object) noexcept {
  void* data = platform::globalLock(object);
  if (data == nullptr) {
    // An object that cannot be locked is of no use to a handle; give it back.
    platform::globalFree(object);
    return nullptr;
  }
  ++z->blockCount;
  return static_cast<Data>(data);
}

std::uint32_t largestBlock() noexcept {
  const std::size_t largest = std::min<std::size_t>(platform::globalLargest(), PTRDIFF_MAX);
  return static_cast<std::uint32_t>(std::min<std::size_t>(largest, UINT32_MAX));
}

namespace {

Placement noPlacement() noexcept {
  ++state().counters.failedPlacements;
  return Placement{nullptr, nullptr, false};
}

// Purge stress: code that forgets a purgeable handle can come back empty
// fails at the first allocation, not on the rare day memory runs short.
void purgeIfStressed(Keep keep) noexcept {
  if (debug::on(debug::kPurgeStress)) purgeAllZones(keep);
}

// A request above the in-heap limit: the global zone's.
[[gnu::noinline]] Placement allocGlobalBlock(std::uint32_t n, bool clear, Keep keep) noexcept {
  if (n > largestBlock()) return noPlacement();
  purgeIfStressed(keep);
  Zone* g = &state().global;
  const std::uint32_t flags =
      clear ? platform::kGmemMoveable | platform::kGmemZeroInit : platform::kGmemMoveable;
  Data data = allocInZone(g, n, flags, keep);
  if (data == nullptr) return noPlacement();
  if (!clear) debug::fillUnfilled(data, n);
  return Placement{data, g, false};
}

// Heap-zone blocks are always zero-filled, whatever `clear` says; the
// caller does the filling (see Placement).
constexpr std::uint32_t kZoneFlags = platform::kHeapNoSerialize;

// No zone yields a block: a new one is made for it. A zone created here
// stays on the list even if the allocation in it fails.
[[gnu::always_inline]] inline Placement allocInNewZone(std::uint32_t n, Keep keep) noexcept {
  Zone* z = createZone(n);
  if (z == nullptr) return noPlacement();
  // A fresh zone admits any in-heap request (see zone.h).
  Data data = allocAdmitted(z, n, kZoneFlags, keep);
  return data != nullptr ? Placement{data, z, true} : noPlacement();
}

// Placement once the newest admitting zone z has refused n bytes on its
// first try: its purge and retry, then each next older zone that admits
// the request, then a new zone.
[[gnu::noinline]] Placement allocAfterRefusal(Zone* z, std::uint32_t n, Keep keep) noexcept {
  if (void* block = retryInZone(z, n, kZoneFlags, keep)) {
    placedIn(z, n);
    return Placement{static_cast<Data>(block), z, true};
  }
  // A zone that fails even after its purge hands the request on.
  ZoneIndex& index = state().index;
  for (z = index.olderAdmitting(z, n); z != nullptr; z = index.olderAdmitting(z, n)) {
    assert(admissionCap(z) > n && "the index holds each zone's figure as it is");
    Data data = allocAdmitted(z, n, kZoneFlags, keep);
    if (data != nullptr) return Placement{data, z, true};
  }
  return allocInNewZone(n, keep);
}

// allocBlock's body, made twice: for any caller, and for a new handle's
// block, whose placement keeps no handle out of a purge and so carries no
// `keep` through its hot path.
[[gnu::always_inline]] inline Placement placeBlock(std::uint32_t n, bool clear,
                                                   Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  if (n > kInHeapLimit) return allocGlobalBlock(n, clear, keep);
  purgeIfStressed(keep);
  // Newest admitting zone first.
  Zone* z = state().index.newestAdmitting(n);
  if (z == nullptr) return allocInNewZone(n, keep);
  assert(admissionCap(z) > n && "the index holds each zone's figure as it is");
  if (void* block = platform::heapAlloc(z->heap, kZoneFlags, n)) {
    placedIn(z, n);
    return Placement{static_cast<Data>(block), z, true};
  }
  return allocAfterRefusal(z, n, keep);
}

}  // namespace

Placement allocBlock(std::uint32_t n, bool clear, Keep keep) noexcept {
  return placeBlock(n, clear, keep);
}

Placement allocNewBlock(std::uint32_t n) noexcept {
  return placeBlock(n, false, Keep{});
}

void finishZeroFill(const Placement& p, std::uint32_t from, std::uint32_t n) noexcept {
  if (p.zeroFill && from < n) std::memset(p.data + from, 0, n - from);
}

namespace {

// A heap zone's block freed and credited, without the index update, for a
// purge that frees many blocks of one zone and updates the index once.
[[gnu::always_inline]] inline bool releaseInHeap(Data data, Zone* z) noexcept {
  const platform::Freed freed =
      platform::heapSizeAndFree(z->heap, platform::kHeapNoSerialize, data);
  if (!freed.freed()) return false;
  const auto had = static_cast<std::uint32_t>(freed.size);
  assert(z->blockCount > 0 && "a zone's block count never falls below zero");
  --z->blockCount;
  // What fits where the block was is asked only of a zone keeping a limit.
  if (z->fitLimit != kFitUnknown) refitAfterFree(z, platform::heapRoomFit(z->heap));
  credit(z, had + kBlockOverhead);
  if (had > kInHeapLimit) z->oversize -= had + kBlockOverhead;
  z->largestFree = std::max(z->largestFree, had);
  return true;
}

// Out of line: freeBlock below takes in all it calls but this.
[[gnu::noinline]] void releaseGlobal(Data data, Zone* z) noexcept {
  platform::GlobalObject object = platform::globalHandle(data);
  platform::globalUnlock(object);
  platform::globalFree(object);
  assert(z->blockCount > 0 && "a zone's block count never falls below zero");
  --z->blockCount;
}

// freeBlock without the index update.
bool releaseBlock(Data data, Zone* z, std::uint32_t size) noexcept {
  debug::fillFreed(data, size);
  if (isHeapZone(z)) return releaseInHeap(data, z);
  releaseGlobal(data, z);
  return true;
}

}  // namespace

// Flattened: every disposal comes here, and the heap's release (where
// the whole program is optimised together) joins it without a call and its
// frame; what the release does seldom stays out of line.
[[gnu::flatten]] bool freeBlock(Data data, Zone* z, std::uint32_t size) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  debug::fillFreed(data, size);
  // A block is always some zone's; of the zones only the global one has no
  // heap.
  assert(z != nullptr && "a block freed from the zone holding it");
  if (z->heap == nullptr) {
    releaseGlobal(data, z);
    return true;
  }
  if (!releaseInHeap(data, z)) return false;
  // What a zone admits never falls with a block gone.
  state().index.raise(z, z->emptying ? 0 : indexFigure(z));
  return true;
}

Data resizeInPlace(HandleRecord* h, std::uint32_t n, Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Zone* z = h->zone;
  const std::uint32_t oldSize = loadSize(*h);
  if (isHeapZone(z)) {
    // A shrink wraps around to a huge growth, so shrinks are always refused.
    const std::uint32_t growth = n - oldSize;
    if (growth > z->freeBytes || growth > kInHeapLimit) return nullptr;
    void* block = platform::heapReAlloc(z->heap, platform::kHeapNoSerialize, loadMaster(*h), n);
    if (block == nullptr) {
      // `h` is kept out of the purge, so its block is still where it was.
      purgeZone(z, keep);
      block = platform::heapReAlloc(z->heap, platform::kHeapNoSerialize, loadMaster(*h), n);
      if (block == nullptr) return nullptr;
    }
    z->freeBytes = z->freeBytes + oldSize - n;
    z->oversize = z->oversize - oversizeCharge(oldSize) + oversizeCharge(n);
    z->largestFree = std::min(z->largestFree, z->freeBytes);
    // The block may have moved within the heap, freeing its old place. The
    // heap is asked only when the zone keeps a limit to raise.
    if (z->fitLimit != kFitUnknown) refitAfterFree(z, platform::heapLargestFit(z->heap));
    refreshIndex(z);
    return static_cast<Data>(block);
  }

  if (n > largestBlock()) return nullptr;  // nor can a new block be placed
  platform::GlobalObject object =
      platform::globalReAlloc(platform::globalHandle(loadMaster(*h)), n, platform::kGmemMoveable);
  if (object == nullptr) {
    purgeZone(z, keep);
    object =
        platform::globalReAlloc(platform::globalHandle(loadMaster(*h)), n, platform::kGmemMoveable);
    if (object == nullptr) return nullptr;
  }
  // The object is still locked from its allocation; locking it again tells
  // where the data now is, and the matching unlock keeps one lock per object.
  void* data = platform::globalLock(object, faults::Site::kNone);
  assert(data != nullptr && "a locked object can always be locked again");
  platform::globalUnlock(object);
  return static_cast<Data>(data);
}

PurgeUnderWay::PurgeUnderWay() noexcept {
  state().purging.store(true, std::memory_order_seq_cst);
}

PurgeUnderWay::~PurgeUnderWay() {
  state().purging.store(false, std::memory_order_release);
}

void purgeZone(Zone* z, Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  // A zone with nothing purgeable is not walked at all.
  if (z->purgeable == 0) return;
  Zone* g = &state().global;
  StoreCounters& counters = state().counters;
  ++counters.purgesRun;
  const PurgeUnderWay mark;
  HandleRecord* next = nullptr;
  bool freedAny = false;
  // The walk ends as soon as nothing purgeable is left on the list.
  for (HandleRecord* r = z->handles; r != nullptr && z->purgeable != 0; r = next) {
    next = r->next;
    if (keep.holds(r)) continue;
    Data data = loadMaster(*r);
    if (data == nullptr) continue;
    // Read after the flag was raised, in the one order every thread agrees
    // on: a lock that set its bit before this read is seen, and one set
    // after it waits for the flag to fall (see waitForPurgeToEnd).
    const std::uint16_t f = flagsOf(*r).load(std::memory_order_seq_cst);
    if ((f & (kPurgeable | kHeld)) != kPurgeable) continue;

    // Purging never destroys a zone, even one it leaves without blocks.
    releaseBlock(data, z, loadSize(*r));
    freedAny = true;
    ++counters.blocksPurged;
    if ((f & kResource) != 0) {
      releaseRecord(r);
      ++counters.resourcesReleased;
      continue;
    }
    detachRecord(r);
    attachRecord(r, g);
    storeMaster(*r, nullptr);
    storeSize(*r, 0);
  }
  if (freedAny && isHeapZone(z)) refreshIndex(z);
}

void waitForPurgeToEnd() noexcept {
  StoreState& s = state();
  while (s.purging.load(std::memory_order_seq_cst)) platform::yieldThread();
  // Read after the lock's bit was set, as `purging` is: a compaction that
  // cleared the mark before it looked either saw the bit or sees the mark
  // (see compaction.cpp). Written once per compaction at most.
  if (!s.lockTaken.load(std::memory_order_seq_cst)) {
    s.lockTaken.store(true, std::memory_order_seq_cst);
  }
}

[[gnu::noinline]] void purgeAllZones(Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  purgeZone(&state().global, keep);
  for (Zone* z = state().zoneList; z != nullptr; z = z->next) purgeZone(z, keep);
}

void countMoveOnResize() noexcept {
  ++state().counters.movesOnResize;
}

void countProblems(std::uint64_t problems) noexcept {
  state().counters.problemsFound += problems;
}

namespace {

// Stored bytes and blocks of the records holding blocks on one list.
void tally(const HandleRecord* head, std::uint64_t& bytes, std::uint64_t& blocks) noexcept {
  for (const HandleRecord* r = head; r != nullptr; r = r->next) {
    if (loadMaster(*r) == nullptr) continue;
    bytes += loadSize(*r);
    ++blocks;
  }
}

}  // namespace

StoreFigures figures() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const StoreState& s = state();
  StoreFigures out{};
  out.zonesAlive = s.zoneCount;
  out.zonesCreated = s.counters.zonesCreated;
  out.zonesDestroyed = s.counters.zonesDestroyed;
  for (const Zone* z = s.zoneList; z != nullptr; z = z->next) {
    tally(z->handles, out.heapZoneBytes, out.heapZoneBlocks);
  }
  tally(s.global.handles, out.globalZoneBytes, out.globalZoneBlocks);
  const PoolFigures pool = poolFigures();
  out.recordsInUse = pool.recordsTotal - pool.recordsFree;
  out.recordsFree = pool.recordsFree;
  out.poolBlocks = pool.poolBlocks;
  out.purgesRun = s.counters.purgesRun;
  out.blocksPurged = s.counters.blocksPurged;
  out.resourcesReleased = s.counters.resourcesReleased;
  out.movesOnResize = s.counters.movesOnResize;
  out.failedPlacements = s.counters.failedPlacements;
  out.problemsFound = s.counters.problemsFound;
  return out;
}

std::int32_t walkRecords(RecordVisitor visit, void* context) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const StoreState& s = state();
  std::int32_t visited = 0;
  auto walk = [&](HandleRecord* head, bool inGlobal) {
    for (HandleRecord* r = head; r != nullptr; r = r->next) {
      const auto flags =
          static_cast<std::uint16_t>(loadFlags(*r) & (kPurgeable | kLocked | kResource));
      ++visited;
      if (!visit(r, reportedSize(*r), flags, inGlobal, context)) return false;
    }
    return true;
  };
  for (const Zone* z = s.zoneList; z != nullptr; z = z->next) {
    if (!walk(z->handles, false)) return visited;
  }
  walk(s.global.handles, true);
  return visited;
}

void releaseEverything() noexcept {
  StoreState& s = state();
  while (s.zoneList != nullptr) {
    Zone* z = s.zoneList;
    s.zoneList = z->next;
    platform::heapDestroy(z->heap);
  }
  if (s.keptZone != nullptr) destroyKept(s.keptZone);
  s.keptZone = nullptr;
  for (HandleRecord* r = s.global.handles; r != nullptr; r = r->next) {
    Data data = loadMaster(*r);
    if (data == nullptr) continue;
    platform::GlobalObject object = platform::globalHandle(data);
    platform::globalUnlock(object);
    platform::globalFree(object);
  }
  s.global = Zone{};
  s.counters = StoreCounters{};
  s.zoneCount = 0;
  s.index.clear();
  resetWatchForTesting();
  if (s.pool.heap != nullptr) platform::heapDestroy(s.pool.heap);
  // Made again in place: a temporary of the pool, tens of KiB, would sit on
  // the stack of whichever thread unloads the library.
  s.pool.index.clear();
  std::destroy_at(&s.pool);
  std::construct_at(&s.pool);
  s.entryChecksToWalk = 0;
}

}  // namespace hmem::store

// With a handle still live, everything stays: its record and its block remain
// readable to the host for as long as the process lives. With none, nothing
// the store or the binding made outlives the module: a host that loads and
// unloads the library again and again keeps no heap, object or page of any
// load. A thread holding the lock is inside the library (at an unload a host
// fault; at the process's end a thread still running): everything stays,
// and nothing waits for it.
void hmem::platform::moduleUnloading() noexcept {
  if (!store::lockForUnloadIfFree()) return;
  const store::PoolFigures pool = store::poolFigures();
  if (pool.recordsFree == pool.recordsTotal) {
    store::releaseEverything();
    platform::giveBackKept();
  }
  store::unlockAfterUnload();
}
