// Creating, disposing of, resizing and emptying handles.
#include <cstring>

#include "handles/debug.h"
#include "handles/handle_ops.h"
#include "handles/locked_entry.h"
#include "handles/manager.h"
#include "store/store.h"
#include "vendor/zel/zel.h"

namespace {

using hmem::handles::LockedEntry;
using hmem::handles::setLastError;
using namespace hmem::store;  // NOLINT(google-build-using-namespace)

// Moves h, whose block has just been freed or moved out of `from`, off
// from's list; a heap zone left without blocks goes with it.
void leaveZone(HandleRecord* h, Zone* from) noexcept {
  detachRecord(h);
  destroyZoneIfEmpty(from);
}

void enterZone(HandleRecord* h, Zone* to, Ptr data, std::uint32_t size) noexcept {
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

namespace {

// HmNewHandle with the zero-fill it owes reported rather than done, so it
// can be done after the lock is released: the handle is new, not purgeable,
// and no other thread knows it yet.
[[gnu::always_inline]] inline Handle newHandleLocked(std::uint32_t size, Keep keep,
                                                     Placement& placed) noexcept {
  LockedEntry entry("HmNewHandle");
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
  Handle h = newHandleLocked(size, Keep{recordOf(keep), nullptr}, placed);
  if (h != nullptr) finishZeroFill(placed, 0, size);
  return h;
}

Handle HmNewHandle(uint32_t size) {
  return hmem::handles::newHandleKeeping(size, nullptr);
}

Handle HmNewHandleClear(uint32_t size) {
  Placement placed{};
  Handle h = newHandleLocked(size, Keep{}, placed);
  // Outside the lock: the handle is new, so no other thread knows it yet.
  // Every byte is zeroed once, whichever zone holds the block.
  if (h != nullptr && size != 0) std::memset(*h, 0, size);
  return h;
}

uint32_t HmGetHandleSize(Handle h) {
  if (h == nullptr) return 0;
  const HandleRecord* r = recordOf(h);
  const std::uint32_t size = loadSize(*r);
  if (size != 0 && (loadFlags(*r) & kResource) != 0) {
    // A resource handle stores 10 bytes more than it reports; a stored size
    // below that reports 0 rather than wrapping.
    return size >= 10 ? size - 10 : 0;
  }
  return size;
}

void HmDisposeHandle(Handle h) {
  LockedEntry entry("HmDisposeHandle");
  setLastError(0);
  if (h == nullptr || !Zel::IsValidAddress(h, false) || recordOf(h)->stamp != kRecordMagic) {
    setLastError(kMemErrNilHandle);
    return;
  }
  HandleRecord* r = recordOf(h);
  Zone* z = r->zone;
  Ptr data = loadMaster(*r);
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
  if (h != nullptr) HmDisposeHandle(h);
  return nullptr;
}

namespace {

using hmem::handles::debugOn;
using hmem::handles::fillUnfilled;
using hmem::handles::Resized;

// The resize proper. h is a live record, the lock is held and the
// last-error cell cleared.
Resized resizeLocked(HandleRecord* r, std::uint32_t size, Keep keep) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  Ptr old = loadMaster(*r);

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
  if (!debugOn(kHmDebugScramble)) {
    if (Ptr grown = resizeInPlace(r, size, keep); grown != nullptr) {
      storeMaster(*r, grown);
      storeSize(*r, size);
      if (size > oldSize) fillUnfilled(grown + oldSize, size - oldSize);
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

}  // namespace

Resized hmem::handles::resizeForContents(Handle h, std::uint32_t size, Handle alsoKeep) noexcept {
  LockedEntry entry("HmSetHandleSize");
  HandleRecord* r = recordOf(h);
  if (r->zone == nullptr) return Resized::kReleased;
  setLastError(0);
  // No purge this resize sets off may take h itself, nor `alsoKeep`.
  return resizeLocked(r, size, Keep{r, recordOf(alsoKeep)});
}

int32_t HmSetHandleSize(Handle h, uint32_t size) {
  LockedEntry entry("HmSetHandleSize");
  setLastError(0);
  // A disposed handle's record is free (its zone null): refused as null is,
  // before anything is touched.
  if (h == nullptr || recordOf(h)->zone == nullptr) {
    setLastError(kMemErrHandleFault);
    return 1;
  }
  HandleRecord* r = recordOf(h);
  return resizeLocked(r, size, Keep{r, nullptr}) == Resized::kDone ? 0 : 1;
}

int32_t HmReallocateHandle(Handle h, uint32_t size) {
  return HmSetHandleSize(h, size);
}

void HmEmptyHandle(Handle h) {
  // Takes the lock: emptying moves the record between zone lists, which other
  // threads' allocations walk and change.
  LockedEntry entry("HmEmptyHandle");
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
