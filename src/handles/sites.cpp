/*
 * Formats a code address for reports by asking the platform which module holds it, using stack
 * buffers only.
 */
#include "handles/sites.h"

#include <cstdint>
#include <cstdio>

#include "store/platform_calls.h"

namespace hmem::handles {

[[gnu::cold]] bool siteText(const void* site, char* out, std::size_t room) noexcept {
  // With no room, not even the terminator may be written.
  if (room != 0) out[0] = '\0';
  if (site == nullptr || room == 0) return false;
  char path[512];
  const platform::CodeAddress at = platform::codeModule(site, path, sizeof path);
  // A module found without a path also falls back to the raw address.
  if (at.known && path[0] != '\0') {
    (void)std::snprintf(out, room, "%s+0x%llx", path, static_cast<unsigned long long>(at.inFile));
  } else {
    (void)std::snprintf(out, room, "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(site)));
  }
  return true;
}

}  // namespace hmem::handles
