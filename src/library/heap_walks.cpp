// HmWalkHandlesEx and HmWalkZones: the store's zones and handles, with
// what the debug modes noted, for a host's own tools.
#include <algorithm>

#include "handles/handles.h"
#include "handles/lock.h"
#include "handles/watch.h"
#include "library/heap_info.h"
#include "store/platform_calls.h"
#include "store/watch.h"

namespace hmem::library {

std::uint64_t zoneId(const store::Zone* z) noexcept {
  return z == store::globalZone() ? 0 : reinterpret_cast<std::uintptr_t>(z);
}

// Walks the zone's whole handle list on each call, so the cost grows with the number of handles,
// and the list must not change meanwhile. The per-handle counts start from the zeros of the
// initialiser.
[[gnu::cold]] HmZoneInfo zoneInfoLocked(const store::Zone* z) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  HmZoneInfo info{};
  info.size = sizeof info;
  info.version = kHmZoneInfoVersion;
  info.id = zoneId(z);
  const bool heap = store::isHeapZone(z);
  info.isGlobal = heap ? 0 : 1;
  info.nominalBytes = heap ? store::kZoneMaximum : 0;
  info.budgetLeft = heap ? z->freeBytes : 0;
  info.debt = heap ? z->budgetDebt : 0;
  info.blocks = z->blockCount;
  for (const store::HandleRecord* r = z->handles; r != nullptr; r = r->next) {
    ++info.handles;
    // A record with a null master still counts as a handle but adds no bytes to the zone's total.
    if (store::loadMaster(*r) != nullptr) info.blockBytes += store::loadSize(*r);
    const std::uint16_t flags = store::loadFlags(*r);
    if ((flags & store::kLocked) != 0) ++info.locked;
    if ((flags & store::kPurgeable) != 0) ++info.purgeable;
    if ((flags & store::kResource) != 0) ++info.resources;
  }
  // This value stays for the global zone, and for a heap zone whose query gives SIZE_MAX;
  // HmDescribeHeap writes it as null. Other results are capped before narrowing: a fit of
  // 0x100000000 becomes 0xFFFFFFFE, where a bare cast would give 0.
  info.largestFree = static_cast<std::uint32_t>(kHmLargestFreeUnknown);
  if (heap) {
    const std::size_t fit = platform::heapLargestFit(z->heap);
    if (fit != SIZE_MAX)
      info.largestFree = static_cast<std::uint32_t>(std::min<std::size_t>(fit, 0xFFFFFFFEu));
  }
  return info;
}

[[gnu::cold]] HmHandleInfo handleInfoLocked(store::HandleRecord* r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  HmHandleInfo info{};
  info.size = sizeof info;
  info.version = kHmHandleInfoVersion;
  info.zone = zoneId(r->zone);
  info.handleSize = store::reportedSize(*r);
  info.storedSize = store::loadSize(*r);
  // Only these three state bits are passed on; any other bit in the record's flags is dropped.
  info.flags = store::loadFlags(*r) & (store::kPurgeable | store::kLocked | store::kResource);
  info.handle = handles::handleOf(r);
  // Without notes for the record, the sequence stays 0 and both sites stay null.
  if (const store::RecordNotes* n = store::findNotes(r); n != nullptr) {
    info.sequence = n->sequence;
    info.createdAt = n->createdAt;
    info.resizedAt = n->resizedAt;
  }
  return info;
}

}  // namespace hmem::library

[[gnu::cold]] int32_t HmWalkHandlesEx(HmHandleInfoVisitor visit, void* context) {
  if (visit == nullptr) return 0;
  const hmem::handles::DiagnosticsEntry entry("HmWalkHandlesEx");
  // Exports the visitor may call (size and state queries) are not watched:
  // the watched path would take the lock the walk holds.
  const hmem::handles::InsideExport inside;
  std::int32_t visited = 0;
  hmem::library::forEachZoneLocked([&](hmem::store::Zone* z) {
    // The step to r->next comes after the visitor returns, so the record must still be in the list
    // then.
    for (hmem::store::HandleRecord* r = z->handles; r != nullptr; r = r->next) {
      const HmHandleInfo info = hmem::library::handleInfoLocked(r);
      ++visited;
      // Returning false ends the zone loop as well. The handle that stopped the walk is counted:
      // stopping at the second handle after a zone of five returns 7.
      if (visit(&info, context) != 0) return false;
    }
    return true;
  });
  return visited;
}

[[gnu::cold]] int32_t HmWalkZones(HmZoneVisitor visit, void* context) {
  if (visit == nullptr) return 0;
  const hmem::handles::DiagnosticsEntry entry("HmWalkZones");
  const hmem::handles::InsideExport inside;
  // The global zone comes last, so with no heap zones the result is 1.
  return hmem::library::forEachZoneLocked([&](const hmem::store::Zone* z) {
    const HmZoneInfo info = hmem::library::zoneInfoLocked(z);
    return visit(&info, context) == 0;
  });
}
