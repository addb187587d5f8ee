// Compaction: moving the blocks of unlocked handles out of sparse heap
// zones, so that those zones can be destroyed and their memory given back.
//
// Disposals leave zones sparse: once a host has freed most of its handles,
// each zone may keep its whole heap for a few blocks. A compaction chooses
// zones to empty, moves their blocks into the zones that stay and destroys
// the zones left without blocks. It runs only when a host asks for it.
//
// Which zones. A zone holding a locked handle cannot be emptied (a locked
// block never moves, nor does one the library has pinned), and a zone
// without blocks always goes. Of the rest, the sparsest are emptied, as
// many as the zones that stay have room for.
// A zone's weight is what its blocks charge its budget, which is exactly
// what they will charge the zone they go to; the room of a zone that stays is
// its budget less one largest in-heap block with its overhead, since a
// block that does not fit the end of one zone's budget goes to another.
// Zones are sorted by weight into buckets of 1/256 of the budget, and the
// zones emptied are those of every bucket up to the last one that the rest
// still has room for: the sparsest-first choice to within one bucket, found
// in two walks of the zone list with no scratch memory.
//
// Knowing without walking. A zone's weight is its budget's charge less its
// blocks above the in-heap limit, both kept as blocks come and go, so no
// list is walked for it. Whether a zone holds a locked handle is kept from
// the last look: the record then seen locked (while it is still on the list
// and still locked, the zone holds a locked handle), or the lock epoch in
// which a walk of the list found none. Every lock taken sets a mark that
// the next compaction turns into a new epoch, and a locked record moved
// into a zone by a resize clears the zone's epoch, so a zone known to hold
// no locked handle holds none. Only zones where neither look stands are
// walked, up to their first locked record. A compaction that finds no zone
// to empty then returns after one walk of the zone list: no handle list
// where the looks stand, no mark, no heap measured, nothing given back.
//
// How. The chosen zones are all marked as being emptied before any block
// moves, so placement passes every one of them over (their admission figure
// is 0) and no block moves twice. Each move follows the placement rule (the
// newest admitting zone first; above the in-heap limit, the global zone),
// with the compact-placement hint, and never purges or makes a zone. A zone
// whose last block has left is destroyed. The zones that stay first learn
// what their heaps really hold free (see remeasure), as their estimates
// may stand far below it after many disposals.
//
// Each move is claimed as a purge claims its blocks: the purge flag is
// raised, then the handle's flags are read. A locked or pinned handle
// stays where it is (and so does its zone); any other gets a new block, its
// bytes copied, its master pointer changed, its old block freed and its
// record moved to the new zone's list, and then the flag falls. A lock
// taken meanwhile on another thread either set its bit before the flags
// were read, and the block stays, or sees the flag and waits for the move
// to end, and then finds *h at the new block (see the purge and the lock in
// zones.cpp).
//
// Failure. When no zone can place a block, the compaction stops there: the
// moves made stand, every handle is in its old block or its new one, the
// zones left without blocks are destroyed and every mark is cleared.
//
// Scramble. With the scramble mode on, every unlocked handle's block moves,
// wherever it is (global blocks too, by the same rule), exactly once, so
// that a stale copy of *h shows; the chosen zones are emptied all the same,
// and every zone left without blocks is destroyed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "store/store_state.h"

namespace hmem::store {

namespace {

constexpr std::uint32_t kBuckets = 256;
constexpr std::uint32_t kBucketWidth = kZoneBudget / kBuckets + 1;
// A zone's budget that cannot be counted on: one largest block may not fit
// what is left at its end.
constexpr std::uint32_t kRoomMargin = kInHeapLimit + kBlockOverhead;

std::uint64_t roomOf(const Zone* z) noexcept {
  return z->freeBytes > kRoomMargin ? z->freeBytes - kRoomMargin : 0;
}

// What a zone's blocks would charge the zones that stay: what its budget
// is charged, less the blocks above the in-heap limit (grown in place),
// which go to the global zone and charge none.
std::uint32_t weightOf(const Zone* z) noexcept {
  return kZoneBudget - z->freeBytes + z->budgetDebt - z->oversize;
}

std::uint32_t bucketOf(const Zone* z) noexcept {
  const std::uint32_t b = weightOf(z) / kBucketWidth;
  return b < kBuckets ? b : kBuckets - 1;
}

// Whether z holds a locked handle: from what the last look left when it
// still stands (a record seen locked that is still there and still locked,
// or a walk in this lock epoch that found none), otherwise from a walk of
// the list, which leaves its answer for the next call. Flags are read in
// the order every thread agrees on, after compactZones cleared the lock
// mark. A record the library has pinned counts as locked when it is seen;
// a pin lasts only while a new handle is filled and sets no mark, so a
// zone known to hold no locked handle may hold a pinned one meanwhile,
// which the move itself then leaves where it is (see relocate).
bool holdsLocked(Zone* z) noexcept {
  const HandleRecord* seen = z->lockedSeen;
  if (seen != nullptr && seen->zone == z && (loadFlags(*seen) & kHeld) != 0) return true;
  const std::uint64_t epoch = state().lockEpoch;
  if (z->unlockedSeen == epoch) return false;
  for (HandleRecord* r = z->handles; r != nullptr; r = r->next) {
    if ((flagsOf(*r).load(std::memory_order_seq_cst) & kHeld) != 0) {
      z->lockedSeen = r;
      return true;
    }
  }
  z->lockedSeen = nullptr;
  z->unlockedSeen = epoch;
  return false;
}

// A zone's estimate of its largest placeable block only ever learns from
// the blocks freed in it, one at a time: after many disposals it may stand
// far below what the heap holds free, and the zone would refuse blocks it
// has room for. A zone that is to take moved blocks learns the truth from
// the platform first, or, where the platform cannot tell, its whole budget,
// and the heap's own refusal then says what fits.
void remeasure(Zone* z) noexcept {
  const std::size_t fit = platform::heapLargestFit(z->heap);
  const std::uint32_t known =
      fit == SIZE_MAX ? z->freeBytes
                      : static_cast<std::uint32_t>(std::min<std::size_t>(fit, z->freeBytes));
  if (known > z->largestFree) {
    z->largestFree = known;
    refreshAdmission(z);
  }
}

void markEmptying(Zone* z, bool on) noexcept {
  z->emptying = on;
  refreshAdmission(z);
}

// The bucket up to which the zones without a locked handle are emptied
// (-1: none), and whether that empties any zone at all.
struct Choice {
  std::int64_t last;
  bool emptiesAny;
};

Choice chooseZones() noexcept {
  struct Bucket {
    std::uint64_t weight = 0;
    std::uint64_t room = 0;
    std::uint32_t zones = 0;
  };
  std::array<Bucket, kBuckets> buckets{};
  std::uint64_t room = 0;  // of every zone with blocks
  bool emptyZone = false;
  state().index.forEachZone([&](Zone* z) {
    if (z->blockCount == 0) {
      emptyZone = true;
      return;
    }
    room += roomOf(z);
    if (holdsLocked(z)) return;
    Bucket& b = buckets[bucketOf(z)];
    b.weight += weightOf(z);
    b.room += roomOf(z);
    ++b.zones;
  });
  // The buckets up to `last`, sparsest first, are emptied: their weight must
  // fit the room of the zones that stay.
  Choice choice{-1, emptyZone};
  std::uint64_t moving = 0;
  std::uint64_t leaving = 0;
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    moving += buckets[b].weight;
    leaving += buckets[b].room;
    if (moving > room - leaving) break;
    choice.last = b;
    if (buckets[b].zones != 0) choice.emptiesAny = true;
  }
  return choice;
}

// Marks the zones chosen; the others learn what their heaps hold free.
void markZonesToEmpty(const Choice& choice) noexcept {
  for (Zone* z = state().zoneList; z != nullptr; z = z->next) {
    const bool chosen = z->blockCount == 0 ||
                        (!holdsLocked(z) && static_cast<std::int64_t>(bucketOf(z)) <= choice.last);
    if (chosen) {
      markEmptying(z, true);
    } else {
      remeasure(z);
    }
  }
}

// Where a moved block of n bytes goes, by the placement rule, passing over
// the zones being emptied; null data when nothing can place it. Heap zones
// are asked with the compact-placement hint, which also keeps them from
// purging.
Placement placeMoved(std::uint32_t n) noexcept {
  if (n > kInHeapLimit) {
    Zone* g = &state().global;
    const platform::GlobalObject object = platform::globalAlloc(platform::kGmemMoveable, n);
    const Data data = object != nullptr ? holdGlobal(g, object) : nullptr;
    return Placement{data, data != nullptr ? g : nullptr, false};
  }
  // The placement loop of allocBlock, with the compact hint. It is written
  // twice on purpose: shared, it cost every handle creation 3-4% of its time.
  constexpr std::uint32_t kFlags = platform::kHeapNoSerialize | platform::kHeapPlaceCompact;
  StoreState& s = state();
  for (Zone* z = s.index.newestAdmitting(n); z != nullptr; z = s.index.olderAdmitting(z, n)) {
    // The zone's figure, exact in the index, implies the budget's test; a
    // failure puts what the zone learnt there itself.
    Data data = allocInZone(z, n, kFlags, Keep{});
    if (data != nullptr) return Placement{data, z, false};
  }
  return Placement{nullptr, nullptr, false};
}

enum class Move : std::uint8_t { kMoved, kLocked, kNoRoom };

// Gives r's block (r holds one) a new place, claimed as a purge claims a
// block; the caller puts the record on the list of the zone that holds it
// now (`to`).
Move relocate(HandleRecord* r, Zone*& to) noexcept {
  const PurgeUnderWay claim;
  // Read after the flag was raised, in the one order every thread agrees on
  // (see PurgeUnderWay).
  if ((flagsOf(*r).load(std::memory_order_seq_cst) & kHeld) != 0) return Move::kLocked;
  Zone* from = r->zone;
  const Data old = loadMaster(*r);
  const std::uint32_t n = loadSize(*r);
  const Placement placed = placeMoved(n);
  if (placed.data == nullptr) {
    ++state().counters.failedPlacements;
    return Move::kNoRoom;
  }
  std::memcpy(placed.data, old, n);
  storeMaster(*r, placed.data);
  // As after a resize's move: the old block is one the platform gave, and
  // the record already holds the new one.
  (void)freeBlock(old, from, n);
  to = placed.zone;
  return Move::kMoved;
}

// Moves every block out of z, which is marked; a locked handle ends the
// attempt, as the zone cannot be emptied then.
void emptyZone(Zone* z, Compaction& out) noexcept {
  HandleRecord* next = nullptr;
  for (HandleRecord* r = z->handles; r != nullptr; r = next) {
    next = r->next;
    Zone* to = nullptr;
    const Move m = relocate(r, to);
    if (m == Move::kLocked) return;
    if (m == Move::kNoRoom) {
      out.stopped = true;
      return;
    }
    detachRecord(r);
    attachRecord(r, to);
  }
}

// The scramble mode's pass: every unlocked handle's block moves, each
// exactly once. The records holding blocks are first taken off their
// lists, so that none is met again in the zone it moves to, and each goes
// back onto the list of the zone that holds it afterwards; after a stop
// the rest go back where they were.
void moveEveryBlock(Compaction& out) noexcept {
  StoreState& s = state();
  HandleRecord* pending = nullptr;
  auto takeOff = [&pending](HandleRecord* head) {
    HandleRecord* next = nullptr;
    for (HandleRecord* r = head; r != nullptr; r = next) {
      next = r->next;
      if (loadMaster(*r) == nullptr) continue;  // an empty handle, in the global zone
      detachRecord(r);
      linkFront(&pending, r);
    }
  };
  for (Zone* z = s.zoneList; z != nullptr; z = z->next) takeOff(z->handles);
  takeOff(s.global.handles);
  while (pending != nullptr) {
    HandleRecord* r = pending;
    unlink(&pending, r);
    Zone* to = r->zone;
    if (!out.stopped && relocate(r, to) == Move::kNoRoom) out.stopped = true;
    attachRecord(r, to);
  }
}

}  // namespace

Compaction compactZones(bool everyBlock) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Compaction out{};
  StoreState& s = state();
  // A lock taken since the last compaction began may have been taken in a
  // zone seen without one: what the zones' walks found then no longer
  // stands. The mark is cleared before any flag is read, and a lock sets
  // its bit before it reads the mark, all in the one order every thread
  // agrees on, so of the two at least one sees the other (as with the
  // purge flag, zones.cpp).
  if (s.lockTaken.exchange(false, std::memory_order_seq_cst)) ++s.lockEpoch;
  const Choice choice = chooseZones();
  // Nothing to empty: nothing is marked, measured or given back.
  if (!everyBlock && !choice.emptiesAny) return out;
  // The blocks moved out leave holes that are given back as a whole at the
  // end, in one pass, rather than step by step as they open.
  platform::heapsHoldPages(true);
  markZonesToEmpty(choice);
  Zone* next = nullptr;
  if (everyBlock) {
    moveEveryBlock(out);
  } else {
    for (Zone* z = state().zoneList; z != nullptr && !out.stopped; z = z->next) {
      if (z->emptying) emptyZone(z, out);
    }
  }
  // Every zone left without blocks goes (after a stop, too: what is empty
  // is given back); the others admit again.
  for (Zone* z = state().zoneList; z != nullptr; z = next) {
    next = z->next;
    if (z->blockCount == 0) {
      destroyZone(z);
      ++out.zonesDestroyed;
    } else if (z->emptying) {
      markEmptying(z, false);
    }
  }
  platform::heapsHoldPages(false);
  return out;
}

}  // namespace hmem::store
