/*
 * Keeps the last-error code in a per-thread platform cell, so reading or setting it takes no lock.
 */
#include "handles/last_error.h"

#include "store/platform_calls.h"

namespace hmem::handles {

std::int32_t lastError() noexcept {
  return platform::threadCell(platform::ThreadCell::kLastError);
}

void setLastError(std::int32_t code) noexcept {
  platform::setThreadCell(platform::ThreadCell::kLastError, code);
}

}  // namespace hmem::handles
