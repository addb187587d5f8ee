// The handle store's module-wide state, in one place. Only the store's own
// translation units include this; everything else goes through store.h.
#ifndef HMEM_STORE_STORE_STATE_H
#define HMEM_STORE_STORE_STATE_H

#include <array>
#include <atomic>
#include <cstddef>

#include "store/platform_calls.h"
#include "store/pool_index.h"
#include "store/store.h"
#include "store/zone_index.h"

namespace hmem::store {

// The pool heap's maximum caps the number of pool blocks; room for every
// block it can hold lets the checker find each record's slot.
inline constexpr std::size_t kMaxPoolBlocks = kPoolHeapMaximum / kPoolBlockBytes + 1;
static_assert(kMaxPoolBlocks <= PoolBlockIndex::kCapacity);

// The record pool. Records come from pool blocks carved from the pool heap;
// a block's records are handed out in address order, lazily (`unissued` to
// `unissuedEnd` in the newest block have never been handed out), so a new
// block costs the memory of the records actually used. Released records go
// on the free list, which is used first: records are reused last in, first
// out. `blocks` holds every pool block's first record in address order,
// which the checker searches; `index` finds them by address for the address
// check.
// The pool index's slots, kept out of the store's state: the state has
// initial values other than zero, so it is written into the library's file
// and read at every load, where a table of zeros of its own costs nothing
// until used.
extern PoolBlockIndex::Table g_poolIndexTable;

struct RecordPool {
  platform::HeapId heap = nullptr;
  HandleRecord* freeList = nullptr;
  std::size_t freeCount = 0;
  HandleRecord* newest = nullptr;  // the newest block's first record
  HandleRecord* unissued = nullptr;
  HandleRecord* unissuedEnd = nullptr;
  std::size_t blockCount = 0;
  std::array<HandleRecord*, kMaxPoolBlocks> blocks{};
  PoolBlockIndex index{&g_poolIndexTable};

  std::size_t unissuedCount() const noexcept {
    return static_cast<std::size_t>(unissuedEnd - unissued);
  }
};

// Figures since load, for the statistics; changed under the manager lock.
struct StoreCounters {
  std::uint64_t zonesCreated = 0;
  std::uint64_t zonesDestroyed = 0;
  std::uint64_t purgesRun = 0;
  std::uint64_t blocksPurged = 0;
  std::uint64_t resourcesReleased = 0;
  std::uint64_t movesOnResize = 0;
  std::uint64_t failedPlacements = 0;
  std::uint64_t problemsFound = 0;
};

// The padding after `purging` is deliberate: a line of its own.
struct StoreState {  // NOLINT(clang-analyzer-optin.performance.Padding)
  // Set while a purge is freeing blocks (see purgeZone); on a line of its
  // own, since threads outside the lock read it. `lockTaken` shares it: set
  // by every lock taken since the last compaction began (see
  // compaction.cpp), read by the same operations that read `purging`.
  alignas(64) std::atomic<bool> purging{false};
  std::atomic<bool> lockTaken{false};
  alignas(64) StoreCounters counters;
  // The compaction's lock epoch: a zone seen without a locked record in this
  // epoch is known to hold none (Zone::unlockedSeen). Starts at 1, as 0
  // means "never seen".
  std::uint64_t lockEpoch = 1;
  Zone* zoneList = nullptr;  // heap zones, newest first
  // The record and heap of the zone destroyed last, kept for the next zone
  // made (see zones.cpp); on no list, in no index.
  Zone* keptZone = nullptr;
  std::size_t zoneCount = 0;
  Zone global{};  // heap null; never on the zone list
  ZoneIndex index;
  RecordPool pool;
  // Entry checks left until the next whole-store check (see checkOnEntry);
  // every whole-store check sets it anew.
  std::size_t entryChecksToWalk = 0;
};

// Constant-initialised: all zero at load, as the store starts.
extern constinit StoreState g_store;

inline StoreState& state() noexcept {
  return g_store;
}

// Puts z's current admission figure into the index.
void refreshAdmission(const Zone* z) noexcept;

// Locks a new global object for the global zone z and counts the block
// there; null, with the object given back, when it cannot be locked.
Data holdGlobal(Zone* z, platform::GlobalObject object) noexcept;

}  // namespace hmem::store

#endif  // HMEM_STORE_STORE_STATE_H
