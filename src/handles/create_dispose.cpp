// Creating and disposing of handles, and their size.
#include <cassert>
#include <cstring>

#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/lock.h"
#include "handles/watch.h"
#include "standin/zel/zel.h"
#include "store/store.h"

namespace {

using hmem::handles::handleOf;
using hmem::handles::LockedEntry;
using hmem::handles::recordOf;
using hmem::handles::setLastError;
using namespace hmem::store;  // NOLINT(google-build-using-namespace)

// newHandleLocked, inlined into the exports that make handles.
[[gnu::always_inline]] inline HandleRecord* makeHandleLocked(std::uint32_t size, Keep keep,
                                                             Placement& placed) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  setLastError(0);
  placed = Placement{nullptr, nullptr, false};
  if (size == 0) {
    HandleRecord* r = obtainRecord(nullptr, globalZone(), 0);
    if (r == nullptr) setLastError(kMemErrNoRoom);
    return r;
  }
  placed = keep.first == nullptr && keep.second == nullptr ? allocNewBlock(size)
                                                           : allocBlock(size, false, keep);
  if (placed.data == nullptr) {
    setLastError(kMemErrNoRoom);
    return nullptr;
  }
  HandleRecord* r = obtainRecord(placed.data, placed.zone, size);
  if (r == nullptr) {
    // The block went back with the record refused.
    setLastError(kMemErrNoRoom);
    placed.zeroFill = false;
    return nullptr;
  }
  return r;
}

// A new handle whose block is filled once the lock is released, so that
// other threads' allocations do not wait for the fill; it is pinned
// meanwhile (see the pin in zones.cpp), since a compaction on another
// thread could otherwise move the block under the fill. `everyByte`: the
// caller writes all the bytes; otherwise only a heap-zone block, which owes
// its zero-fill, has anything to be filled.
[[gnu::always_inline]] inline HandleRecord* newHandleFilledAfter(std::uint32_t size, bool everyByte,
                                                                 Placement& placed) noexcept {
  LockedEntry entry("HmNewHandle", [size] { return EntrySubject::placingBlock(size); });
  HandleRecord* r = makeHandleLocked(size, Keep{}, placed);
  // A zero-fill owed implies a block placed and a record for it.
  if (everyByte ? r != nullptr && size != 0 : placed.zeroFill) pinNewLocked(*r);
  return r;
}

}  // namespace

HandleRecord* hmem::handles::newHandleLocked(std::uint32_t size, Keep keep,
                                             Placement& placed) noexcept {
  return makeHandleLocked(size, keep, placed);
}

HandleRecord* hmem::handles::newHandleToFill(std::uint32_t size, Placement& placed) noexcept {
  return newHandleFilledAfter(size, true, placed);
}

Handle HmNewHandle(uint32_t size) {
  HMEM_WATCH_CREATION(-1, -1, HmNewHandle, size);
  Placement placed{};
  HandleRecord* r = newHandleFilledAfter(size, false, placed);
  if (placed.zeroFill) {
    assert(r != nullptr && size != 0 && "a zero-fill is owed only by a handle made");
    std::memset(placed.data, 0, size);
    unpin(*r);
  }
  return handleOf(r);
}

Handle HmNewHandleClear(uint32_t size) {
  HMEM_WATCH_CREATION(-1, -1, HmNewHandleClear, size);
  Placement placed{};
  HandleRecord* r = newHandleFilledAfter(size, true, placed);
  // Every byte is zeroed once, whichever zone holds the block.
  if (r != nullptr && size != 0) {
    std::memset(placed.data, 0, size);
    unpin(*r);
  }
  return handleOf(r);
}

uint32_t HmGetHandleSize(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmGetHandleSize, h);
  return h == nullptr ? 0 : reportedSize(*recordOf(h));
}

void HmDisposeHandle(Handle h) {
  HMEM_WATCH(kDispose, 0, -1, HmDisposeHandle, h);
  // The record is on its way while the lock is taken (a prefetch of any
  // address is harmless: it is only read once it is known to be a record).
  __builtin_prefetch(h, 1);
  LockedEntry entry("HmDisposeHandle", EntrySubject::ofHandle(h));
  setLastError(0);
  // Only one of the pool's records can be disposed of; the stamp is read
  // only once the address is known to be one.
  if (h == nullptr || !Zel::IsValidAddress(h, false) || !isRecordAddress(h) ||
      recordOf(h)->stamp != kRecordMagic) {
    setLastError(kMemErrNilHandle);
    return;
  }
  HandleRecord* r = recordOf(h);
  Zone* z = r->zone;
  const Data data = loadMaster(*r);
  const std::uint32_t size = loadSize(*r);
  prefetchDisposal(r, data, size);
  if (data == nullptr) {
    // An empty handle, or a record already free (zone null), which
    // releaseRecord leaves alone.
    releaseRecord(r);
    return;
  }
  if (!freeBlock(data, z, size)) {
    // The handle keeps its record and block, unlocked. (On success the
    // record's flags are cleared with the rest of it.)
    flagsOf(*r).fetch_and(static_cast<std::uint16_t>(~kLocked), std::memory_order_relaxed);
    setLastError(kMemErrHandleFault);
    return;
  }
  // The record leaves the zone's list before the zone can go, so no record
  // ever names a destroyed zone. A record holding a block is live, and
  // names its zone.
  releaseLiveRecord(r, z);
  destroyIfEmpty(*z);
}

Handle NilHandle(Handle h) {
  HMEM_WATCH(kDispose, 0, -1, NilHandle, h);
  if (h != nullptr) HmDisposeHandle(h);
  return nullptr;
}
