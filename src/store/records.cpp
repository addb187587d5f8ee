// Handle records: the free list, pool blocks carved from the pool heap, and
// the intrusive list operations shared by the zones' handle lists.
#include <algorithm>
#include <cassert>
#include <functional>
#include <new>

#include "common/debug_modes.h"
#include "store/store_state.h"
#include "store/watch.h"

namespace hmem::store {

constinit PoolBlockIndex::Table g_poolIndexTable{};

namespace {

// linkFront for a record whose back link is null already. The links are
// read once into locals: the stores through one record's links could
// otherwise alias another's, and each would be read again.
[[gnu::always_inline]] inline void linkAhead(HandleRecord** head, HandleRecord* r) noexcept {
  HandleRecord* const first = *head;
  r->next = first;
  if (first != nullptr) first->prev = r;
  *head = r;
}

}  // namespace

void linkFront(HandleRecord** head, HandleRecord* r) noexcept {
  r->prev = nullptr;
  linkAhead(head, r);
}

void unlink(HandleRecord** head, HandleRecord* r) noexcept {
  HandleRecord* const prev = r->prev;
  HandleRecord* const next = r->next;
  assert((prev != nullptr ? prev->next == r : *head == r) &&
         "a record unlinked is on the list it names");
  if (prev != nullptr) {
    prev->next = next;
  } else {
    *head = next;
  }
  if (next != nullptr) next->prev = prev;
}

namespace {

bool purgeableBit(const HandleRecord& r) noexcept {
  return (loadFlags(r) & kPurgeable) != 0;
}

void countPurgeable(Zone* z) noexcept {
  // A zone gaining something to purge may now place what it could not.
  if (z->purgeable++ == 0 && z->fitLimit != kFitUnknown) {
    setFitLimit(z, kFitUnknown);
    refreshAdmission(z);
  }
}

}  // namespace

void detachRecord(HandleRecord* r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Zone* z = r->zone;
  unlink(&z->handles, r);
  if (purgeableBit(*r)) --z->purgeable;
}

void attachRecord(HandleRecord* r, Zone* z) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  linkFront(&z->handles, r);
  storeZone(*r, z);
  const std::uint16_t flags = loadFlags(*r);
  if ((flags & kPurgeable) != 0) countPurgeable(z);
  // A locked record arriving (a resize moves a locked handle) ends what a
  // compaction knew of the zone holding no locked handle.
  if ((flags & kLocked) != 0) z->unlockedSeen = 0;
}

void setPurgeable(HandleRecord* r, bool on) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  auto flags = flagsOf(*r);
  if (on) {
    const std::uint16_t before = flags.fetch_or(kPurgeable, std::memory_order_acq_rel);
    if ((before & kPurgeable) == 0 && r->zone != nullptr) countPurgeable(r->zone);
  } else {
    const std::uint16_t before =
        flags.fetch_and(static_cast<std::uint16_t>(~kPurgeable), std::memory_order_acq_rel);
    if ((before & kPurgeable) != 0 && r->zone != nullptr) --r->zone->purgeable;
  }
}

void clearFlags(HandleRecord* r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const std::uint16_t before =
      flagsOf(*r).fetch_and(static_cast<std::uint16_t>(~kFlagsCleared), std::memory_order_acq_rel);
  if ((before & kPurgeable) != 0 && r->zone != nullptr) --r->zone->purgeable;
}

namespace {

// Runs only when the free list is empty and the newest block's records are
// all handed out: one more pool block, whose records are handed out from
// its start.
bool carvePoolBlock() noexcept {
  RecordPool& pool = state().pool;
  if (pool.heap == nullptr) {
    pool.heap =
        platform::heapCreate(platform::kHeapNoSerialize, kPoolHeapInitial, kPoolHeapMaximum);
    if (pool.heap == nullptr) return false;
  }
  if (pool.blockCount == pool.blocks.size()) return false;
  void* block = platform::heapAlloc(pool.heap, platform::kHeapNoSerialize, kPoolBlockBytes,
                                    faults::Site::kPoolBlock);
  if (block == nullptr) return false;
  auto* records = static_cast<HandleRecord*>(block);
  pool.index.add(records);
  // Kept in address order, for the checker's search.
  std::size_t at = pool.blockCount;
  while (at > 0 && pool.blocks[at - 1] > records) {
    pool.blocks[at] = pool.blocks[at - 1];
    --at;
  }
  pool.blocks[at] = records;
  ++pool.blockCount;
  pool.newest = records;
  pool.unissued = records;
  pool.unissuedEnd = records + kRecordsPerPoolBlock;
  return true;
}

// The pool block holding p, or null, by a search of the blocks in address
// order; its place among them in *at.
HandleRecord* blockHolding(const void* p, std::size_t* at) noexcept {
  const RecordPool& pool = state().pool;
  const auto* first = pool.blocks.begin();
  const auto* last = first + pool.blockCount;
  // The last block starting at or below p is the only one that can hold it.
  const auto* it = std::upper_bound(first, last, p, [](const void* a, const HandleRecord* b) {
    return std::less<>()(a, static_cast<const void*>(b));
  });
  if (it == first) return nullptr;
  HandleRecord* block = *(it - 1);
  const auto offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(block);
  if (offset >= kRecordsPerPoolBlock * sizeof(HandleRecord)) return nullptr;
  *at = static_cast<std::size_t>(it - 1 - first);
  return block;
}

// Pools of at most this many blocks are looked through rather than indexed.
constexpr std::size_t kBlocksScanned = 4;

// The offset of p in `block`, when p is one of its record slots.
bool slotOffset(const void* p, const HandleRecord* block, std::uintptr_t& offset) noexcept {
  offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(block);
  return offset % sizeof(HandleRecord) == 0;
}

}  // namespace

bool isRecordAddress(const void* p) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const RecordPool& pool = state().pool;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const auto newest = reinterpret_cast<std::uintptr_t>(pool.newest);
  // The records handed out from the newest block are tried first, without
  // the index: they are all a small host's, and the youngest of a large
  // one's. (With no block, both ends are null and the range is empty.)
  if (a - newest < reinterpret_cast<std::uintptr_t>(pool.unissued) - newest) {
    return (a - newest) % sizeof(HandleRecord) == 0;
  }
  // The rest of the newest block has not been handed out: not records yet.
  std::uintptr_t offset = 0;
  // A few blocks are looked through faster than the index is asked.
  if (pool.blockCount <= kBlocksScanned) {
    for (std::size_t i = 0; i < pool.blockCount; ++i) {
      const HandleRecord* block = pool.blocks[i];
      if (a - reinterpret_cast<std::uintptr_t>(block) < PoolBlockIndex::kRecordBytes) {
        return block != pool.newest && slotOffset(p, block, offset);
      }
    }
    return false;
  }
  const HandleRecord* block = pool.index.blockHolding(p);
  return block != nullptr && block != pool.newest && slotOffset(p, block, offset);
}

std::size_t recordSlot(const void* p) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  std::size_t at = 0;
  std::uintptr_t offset = 0;
  const HandleRecord* block = blockHolding(p, &at);
  if (block == nullptr || !slotOffset(p, block, offset)) return kNoRecordSlot;
  return at * kRecordsPerPoolBlock + offset / sizeof(HandleRecord);
}

const HandleRecord* poolBlockHolding(const void* p) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  return state().pool.index.blockHolding(p);
}

bool isUnissuedRecord(const HandleRecord* r) noexcept {
  const RecordPool& pool = state().pool;
  return r >= pool.unissued && r < pool.unissuedEnd;
}

namespace {

// A record never handed out, from the newest pool block or a new one; null
// when the pool can have no more.
HandleRecord* issueRecord() noexcept {
  RecordPool& pool = state().pool;
  if (pool.unissued == pool.unissuedEnd && !carvePoolBlock()) return nullptr;
  return ::new (static_cast<void*>(pool.unissued++)) HandleRecord{};
}

// A free record made live with its block, on z's list.
[[gnu::always_inline]] inline HandleRecord* takeRecord(HandleRecord* r, Data data, Zone* z,
                                                       std::uint32_t size) noexcept {
  storeMaster(*r, data);
  storeSize(*r, size);
  // A free record's flags are already clear, save what a stale handle may
  // have set since; bits 4-15 carry nothing, so a plain store clears all.
  flagsOf(*r).store(0, std::memory_order_relaxed);
  r->stamp = kRecordMagic;
  // attachRecord with the flags known clear: neither purgeable nor locked,
  // there is nothing to count in the zone. And linkFront with the record's
  // back link null already, as a free record's first on its list and a
  // fresh one's are.
  assert(r->prev == nullptr && "a record taken had no predecessor");
  linkAhead(&z->handles, r);
  storeZone(*r, z);
  return r;
}

// obtainRecord with the free list empty. Out of line, so that the free
// list, which serves nearly every request, needs no stack frame, and its
// caller need not keep the zone for a failure.
[[gnu::noinline]] HandleRecord* obtainIssued(Data data, Zone* z, std::uint32_t size) noexcept {
  HandleRecord* r = issueRecord();
  if (r != nullptr) return takeRecord(r, data, z, size);
  // Without a record nobody could ever free the block: it goes back, and
  // the zone with it if the zone was made for it.
  if (data != nullptr) {
    freeBlock(data, z, size);
    destroyZoneIfEmpty(z);
  }
  return nullptr;
}

}  // namespace

HandleRecord* obtainRecord(Data data, Zone* z, std::uint32_t size) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  RecordPool& pool = state().pool;
  HandleRecord* r = pool.freeList;
  if (r == nullptr) [[unlikely]]
    return obtainIssued(data, z, size);
  assert(r->zone == nullptr && r->prev == nullptr && "a record obtained was free and first");
  // The first record off the free list: the one after it is first now.
  HandleRecord* const next = r->next;
  pool.freeList = next;
  if (next != nullptr) next->prev = nullptr;
  --pool.freeCount;
  return takeRecord(r, data, z, size);
}

void releaseRecord(HandleRecord* r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  if (r == nullptr || r->zone == nullptr) return;
  releaseLiveRecord(r, r->zone);
}

void releaseLiveRecord(HandleRecord* r, Zone* z) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  assert(r->zone == z && z != nullptr && "a live record released from its own zone");
  // Every zone a record names is alive: a zone is destroyed only once its
  // last record has left its list, so no search of the zone list is needed.
  unlink(&z->handles, r);
  if (purgeableBit(*r)) --z->purgeable;
  // The zone is cleared before the flags: an attribute setter whose bit
  // lands after this store, having found the record live, then finds it
  // free and takes its bit back (see the handle attributes).
  storeZone(*r, nullptr);
  storeSize(*r, 0);
  storeMaster(*r, nullptr);
  flagsOf(*r).store(0, std::memory_order_release);
  // The modes that watch handles may hold the record back (see watch.h).
  if (debug::on(debug::kWatchCalls)) [[unlikely]]
    return holdBackOrFree(r);
  pushFreeRecord(r);
}

void pushFreeRecord(HandleRecord* r) noexcept {
  RecordPool& pool = state().pool;
  linkFront(&pool.freeList, r);
  ++pool.freeCount;
}

PoolFigures poolFigures() noexcept {
  const RecordPool& pool = state().pool;
  // Quarantined records are free records held back from reuse.
  return PoolFigures{pool.blockCount, pool.blockCount * kRecordsPerPoolBlock,
                     pool.freeCount + pool.unissuedCount() + quarantinedCount(),
                     pool.heap != nullptr};
}

}  // namespace hmem::store
