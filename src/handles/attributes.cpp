// Handle attributes: the locked, purgeable and resource bits of a record's
// flag word, and the validity probe. Each change is one atomic
// read-modify-write of the flag word, so a purge running under the manager
// lock on another thread never sees a torn update. Only the purgeable bit's
// setters take the lock (see HmHPurge).
#include <cstdint>
#include <cstring>

#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/lock.h"
#include "handles/state.h"
#include "handles/watch.h"
#include "standin/zel/zel.h"
#include "store/platform_calls.h"
#include "store/store.h"

namespace {

using hmem::handles::recordOf;
using hmem::handles::setLastError;
using namespace hmem::store;  // NOLINT(google-build-using-namespace)

// A purge releases a purgeable resource handle's record outright, and may
// do so after a setter's check found the record live but before its bit
// landed: the bit would then stay on a free record. The record's zone is
// cleared before its flags (see releaseRecord), so a setter whose bit landed
// after the release sees the record free, and takes the bit back under the
// lock, where no record is handed out again: a record still free there is
// nobody's.
[[gnu::noinline]] void takeBackFromFreeRecord(HandleRecord& r, std::uint16_t bits) noexcept {
  const Zel::CriticalSectionLock guard(hmem::handles::g_handles.lock, "released record");
  if (loadZone(r) == nullptr) flagsOf(r).fetch_and(static_cast<std::uint16_t>(~bits));
}

// Locking waits for a purge under way to end, so that once HmHLock returns
// the block is either protected or already gone (*h null): never freed
// behind the caller's back (see purgeZone).
void setBits(Handle h, std::uint16_t bits) noexcept {
  HandleRecord& r = *recordOf(h);
  flagsOf(r).fetch_or(bits, std::memory_order_seq_cst);
  if ((bits & kLocked) != 0) waitForPurgeToEnd();
  if (loadZone(r) == nullptr) takeBackFromFreeRecord(r, bits);
}

void clearBits(Handle h, std::uint16_t bits) noexcept {
  flagsOf(*recordOf(h)).fetch_and(static_cast<std::uint16_t>(~bits), std::memory_order_acq_rel);
}

// A disposed handle's record is free (its zone null). The setters refuse it
// as they refuse null, so a stale handle never marks a free record.
bool released(Handle h) noexcept {
  return loadZone(*recordOf(h)) == nullptr;
}

// Null handles: the operations that use the last-error cell report -111.
bool rejectNull(Handle h) noexcept {
  setLastError(0);
  if (h != nullptr) return false;
  setLastError(kMemErrHandleFault);
  return true;
}

// The setters: null and disposed handles are refused alike.
bool rejectUnusable(Handle h) noexcept {
  if (rejectNull(h)) return true;
  if (!released(h)) return false;
  setLastError(kMemErrHandleFault);
  return true;
}

std::int32_t lockedState(Handle h) noexcept {
  if (rejectNull(h)) return 0;
  return (loadFlags(*recordOf(h)) & kLocked) != 0 ? 1 : 0;
}

}  // namespace

void HmHLock(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHLock, h);
  if (!rejectUnusable(h)) setBits(h, kLocked);
}

void HmHUnlock(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHUnlock, h);
  if (!rejectUnusable(h)) clearBits(h, kLocked);
}

// The purgeable bit also counts in the zone's figures, which change only
// under the manager lock, so these two take it. Holding it, no purge can be
// under way, so neither has anything to wait for.
void HmHPurge(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHPurge, h);
  if (rejectNull(h)) return;
  hmem::handles::LockedEntry entry("HmHPurge", EntrySubject::ofHandle(h));
  if (released(h)) {
    setLastError(kMemErrHandleFault);
    return;
  }
  setPurgeable(recordOf(h), true);
}

void HmHNoPurge(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHNoPurge, h);
  if (rejectNull(h)) return;
  hmem::handles::LockedEntry entry("HmHNoPurge", EntrySubject::ofHandle(h));
  if (released(h)) {
    setLastError(kMemErrHandleFault);
    return;
  }
  setPurgeable(recordOf(h), false);
}

int32_t HmHGetState(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHGetState, h);
  return lockedState(h);
}

int32_t IsHandleLocked(Handle h) {
  HMEM_WATCH(kUse, 0, -1, IsHandleLocked, h);
  return lockedState(h);
}

void HmHSetState(Handle h, uint8_t state) {
  HMEM_WATCH(kUse, 0, -1, HmHSetState, h, state);
  if (rejectUnusable(h)) return;
  if (state != 0) {
    setBits(h, kLocked);
  } else {
    clearBits(h, kLocked);
  }
}

bool LockHandleHigh(Handle h) {
  HMEM_WATCH(kUse, 0, -1, LockHandleHigh, h);
  if (!rejectUnusable(h)) setBits(h, kLocked);
  return true;
}

void HmHLockHi(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmHLockHi, h);
  // Locks like LockHandleHigh: a caller asking for a locked handle must not
  // lose it to a purge. Leaves the last-error cell alone.
  if (h != nullptr && !released(h)) setBits(h, kLocked);
}

int32_t SetResHandle(Handle h, int32_t isResource) {
  HMEM_WATCH(kUse, 0, -1, SetResHandle, h, isResource);
  if (h == nullptr || released(h)) return 0;
  if ((isResource & 1) != 0) {
    setBits(h, kResource);
  } else {
    clearBits(h, kResource);
  }
  return 1;
}

int32_t IsPurgeableHandle(Handle h) {
  HMEM_WATCH(kUse, 0, -1, IsPurgeableHandle, h);
  if (h == nullptr) return 0;
  return (loadFlags(*recordOf(h)) & (kPurgeable | kLocked)) == kPurgeable ? 1 : 0;
}

int32_t HmIsValidHandle(Handle h) {
  HMEM_WATCH(kUse, 0, -1, HmIsValidHandle, h);
  if (hmem::platform::isBadReadPtr(h, sizeof(Ptr))) return 0;
  // Read the master pointer as the store writes it, atomically, when it can
  // be a record at all; any other readable address is read plainly.
  Data data = nullptr;
  if (reinterpret_cast<std::uintptr_t>(h) % alignof(Ptr) == 0) {
    data = std::atomic_ref<Ptr>(*h).load(std::memory_order_relaxed);
  } else {
    std::memcpy(&data, h, sizeof data);
  }
  if (data == nullptr) return 1;
  return hmem::platform::isBadReadPtr(data, 1) ? 0 : 1;
}
