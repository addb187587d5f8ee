// HmCompactMem: the host's way to give back the zones that disposals left
// sparse.
#include <cstdint>

#include "common/debug_modes.h"
#include "handles/lock.h"
#include "hmem_compact.h"
#include "store/store.h"

static_assert(kHmCompactZoneBytes == hmem::store::kZoneHeapBytes);

uint32_t HmCompactMem(uint32_t flags) {
  // No flag is defined: refusing every one keeps each free for a meaning
  // of its own later.
  if (flags != 0) return 0;
  hmem::store::Compaction done{};
  {
    hmem::handles::LockedEntry entry("HmCompactMem", hmem::store::EntrySubject::everything());
    done = hmem::store::compactZones(hmem::debug::on(hmem::debug::kScramble));
  }
  const std::uint64_t bytes = done.zonesDestroyed * std::uint64_t{kHmCompactZoneBytes};
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
}
