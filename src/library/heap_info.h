// The store as the walks and the heap description show it: one HmZoneInfo
// per zone and one HmHandleInfo per handle, made under the manager lock.
#ifndef HMEM_LIBRARY_HEAP_INFO_H
#define HMEM_LIBRARY_HEAP_INFO_H

#include "hmem_debug.h"
#include "store/store.h"

namespace hmem::library {

// The id a zone is shown by: its record's address (0 for the global zone).
std::uint64_t zoneId(const store::Zone* z) noexcept;
// Lock held.
HmZoneInfo zoneInfoLocked(const store::Zone* z) noexcept;
HmHandleInfo handleInfoLocked(store::HandleRecord* r) noexcept;

// Calls each(zone) for every zone, heap zones newest first and then the
// global zone, until it returns false; returns how many it was called for.
// Lock held.
template <typename Each>
std::int32_t forEachZoneLocked(Each each) {
  std::int32_t visited = 0;
  for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
    ++visited;
    if (!each(z)) return visited;
  }
  ++visited;
  each(store::globalZone());
  return visited;
}

}  // namespace hmem::library

#endif  // HMEM_LIBRARY_HEAP_INFO_H
