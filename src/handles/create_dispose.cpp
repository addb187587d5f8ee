// Creating and disposing of handles, and their size.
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

// HmNewHandle, taking the lock, with the zero-fill it owes reported rather
// than done, so it can be done after the lock is released: the handle is
// new, not purgeable, and no other thread knows it yet.
[[gnu::always_inline]] inline Handle placeNewHandle(std::uint32_t size, Keep keep,
                                                    Placement& placed) noexcept {
  LockedEntry entry("HmNewHandle", EntrySubject::placingBlock(size));
  setLastError(0);
  placed = Placement{nullptr, nullptr, false};
  if (size == 0) {
    HandleRecord* r = obtainRecord(nullptr, globalZone(), 0);
    if (r == nullptr) setLastError(kMemErrNoRoom);
    return handleOf(r);
  }
  placed = allocBlock(size, false, keep);
  if (placed.data == nullptr) {
    setLastError(kMemErrNoRoom);
    return nullptr;
  }
  HandleRecord* r = obtainRecord(placed.data, placed.zone, size);
  if (r == nullptr) {
    // Without a record nobody could ever free the block: give it back, and
    // the zone with it if the zone was made for it.
    freeBlock(placed.data, placed.zone, size);
    destroyZoneIfEmpty(placed.zone);
    setLastError(kMemErrNoRoom);
    placed.zeroFill = false;
    return nullptr;
  }
  return handleOf(r);
}

}  // namespace

Handle hmem::handles::newHandleKeeping(std::uint32_t size, Handle keep) noexcept {
  Placement placed{};
  Handle h = placeNewHandle(size, Keep{recordOf(keep), nullptr}, placed);
  if (h != nullptr) finishZeroFill(placed, 0, size);
  return h;
}

Handle HmNewHandle(uint32_t size) {
  HMEM_WATCH_CREATION(-1, -1, HmNewHandle, size);
  return hmem::handles::newHandleKeeping(size, nullptr);
}

Handle HmNewHandleClear(uint32_t size) {
  HMEM_WATCH_CREATION(-1, -1, HmNewHandleClear, size);
  Placement placed{};
  Handle h = placeNewHandle(size, Keep{}, placed);
  // Outside the lock: the handle is new, so no other thread knows it yet.
  // Every byte is zeroed once, whichever zone holds the block.
  if (h != nullptr && size != 0) std::memset(*h, 0, size);
  return h;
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
  prefetchDisposal(r);
  Zone* z = r->zone;
  Data data = loadMaster(*r);
  if (data != nullptr && !freeBlock(data, z, loadSize(*r))) {
    // The handle keeps its record and block, unlocked. (On success the
    // record's flags are cleared with the rest of it.)
    flagsOf(*r).fetch_and(static_cast<std::uint16_t>(~kLocked), std::memory_order_relaxed);
    setLastError(kMemErrHandleFault);
    return;
  }
  // The record leaves the zone's list before the zone can go, so no record
  // ever names a destroyed zone. A record that is already free (zone null)
  // is left alone.
  releaseRecord(r);
  if (data != nullptr) destroyZoneIfEmpty(z);
}

Handle NilHandle(Handle h) {
  HMEM_WATCH(kDispose, 0, -1, NilHandle, h);
  if (h != nullptr) HmDisposeHandle(h);
  return nullptr;
}
