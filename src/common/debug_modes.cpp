/*
 * Overwrites a block with a repeated byte, skipping null pointers and zero lengths.
 */
#include "common/debug_modes.h"

#include <cstring>

namespace hmem::debug {

constinit DebugModes g_debugModes;

void fill(char* from, std::uint32_t bytes, unsigned char pattern) noexcept {
  if (from != nullptr && bytes != 0) std::memset(from, pattern, bytes);
}

}  // namespace hmem::debug
