// Resizing and emptying handles.
//
// A resize grows a block in place when its zone allows it, and otherwise
// places a new block, copies and frees the old one; the new block is always
// placed before the old one is freed, so a failure leaves the handle as it
// was. Resizing to 0, or HmEmptyHandle, leaves the handle empty on the
// global zone.
#include <cstring>

#include "common/debug_modes.h"
#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/lock.h"
#include "handles/watch.h"
#include "store/store.h"

namespace {

using hmem::handles::LockedEntry;
using hmem::handles::recordOf;
using hmem::handles::Resized;
using hmem::handles::setLastError;
using namespace hmem::store;  // NOLINT(google-build-using-namespace)

// Moves h, whose block has just been freed or moved out of `from`, off
// from's list; a heap zone left without blocks goes with it.
void leaveZone(HandleRecord* h, Zone* from) noexcept {
  detachRecord(h);
  destroyZoneIfEmpty(from);
}

void enterZone(HandleRecord* h, Zone* to, Data data, std::uint32_t size) noexcept {
  attachRecord(h, to);
  storeMaster(*h, data);
  storeSize(*h, size);
}

// The block of h, which holds data, is freed and h becomes empty on the
// global zone. Returns whether the platform freed the block.
bool emptyLocked(HandleRecord* h) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Zone* from = h->zone;
  const bool freed = freeBlock(loadMaster(*h), from, loadSize(*h));
  leaveZone(h, from);
  enterZone(h, globalZone(), nullptr, 0);
  return freed;
}

}  // namespace

Resized hmem::handles::resizeLocked(HandleRecord* r, std::uint32_t size, Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Data old = loadMaster(*r);

  if (size == 0) {
    // Emptying by resize keeps the flags, unlike HmEmptyHandle.
    if (old != nullptr) emptyLocked(r);
    return Resized::kDone;
  }

  if (old == nullptr) {
    const Placement placed = allocBlock(size, false, keep);
    if (placed.data == nullptr) {
      setLastError(kMemErrNoRoom);
      return Resized::kNoRoom;
    }
    // The handle already exists, and may be purgeable: its block is filled
    // before the lock is released.
    finishZeroFill(placed, 0, size);
    detachRecord(r);
    enterZone(r, placed.zone, placed.data, size);
    return Resized::kDone;
  }

  // Phase 1: grow within the zone. h is kept out of the purge a failure sets
  // off, so the old block is still there to copy from afterwards. Scramble
  // mode skips it: every resize moves, so a stale copy of *h shows at once.
  const std::uint32_t oldSize = loadSize(*r);
  if (!hmem::debug::on(hmem::debug::kScramble)) {
    if (Data grown = resizeInPlace(r, size, keep); grown != nullptr) {
      storeMaster(*r, grown);
      storeSize(*r, size);
      if (size > oldSize) hmem::debug::fillUnfilled(grown + oldSize, size - oldSize);
      return Resized::kDone;
    }
  }

  // Phase 2: place a new block before freeing the old one, so a failure
  // leaves the handle exactly as it was.
  const Placement placed = allocBlock(size, false, keep);
  if (placed.data == nullptr) {
    setLastError(kMemErrNoRoom);
    return Resized::kNoRoom;
  }
  const std::uint32_t copied = oldSize < size ? oldSize : size;
  std::memcpy(placed.data, old, copied);
  finishZeroFill(placed, copied, size);  // only what the copy does not cover
  countMoveOnResize();
  Zone* from = r->zone;
  freeBlock(old, from, oldSize);
  leaveZone(r, from);
  enterZone(r, placed.zone, placed.data, size);
  return Resized::kDone;
}

int32_t HmSetHandleSize(Handle h, uint32_t size) {
  HMEM_WATCH(kResize, 0, -1, HmSetHandleSize, h, size);
  LockedEntry entry("HmSetHandleSize", EntrySubject::resizing(h, size));
  setLastError(0);
  // A disposed handle's record is free (its zone null): refused as null is,
  // before anything is touched.
  if (h == nullptr || recordOf(h)->zone == nullptr) {
    setLastError(kMemErrHandleFault);
    return 1;
  }
  HandleRecord* r = recordOf(h);
  return hmem::handles::resizeLocked(r, size, Keep{r, nullptr}) == Resized::kDone ? 0 : 1;
}

int32_t HmReallocateHandle(Handle h, uint32_t size) {
  HMEM_WATCH(kResize, 0, -1, HmReallocateHandle, h, size);
  return HmSetHandleSize(h, size);
}

void HmEmptyHandle(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmEmptyHandle, h);
  // Takes the lock: emptying moves the record between zone lists, which other
  // threads' allocations walk and change.
  LockedEntry entry("HmEmptyHandle", EntrySubject::ofHandle(h));
  setLastError(0);
  if (h == nullptr) {
    setLastError(kMemErrNilHandle);
    return;
  }
  HandleRecord* r = recordOf(h);
  // A disposed handle has no block; its free record is left as it is.
  if (r->zone == nullptr) return;
  flagsOf(*r).fetch_and(static_cast<std::uint16_t>(~kLocked), std::memory_order_relaxed);
  if (loadMaster(*r) == nullptr) return;
  const bool freed = emptyLocked(r);
  clearFlags(r);
  if (!freed) setLastError(kMemErrHandleFault);
}
