#include "handles/manager.h"

#include "store/platform.h"

namespace hmem::handles {

namespace {
// Constructed during load, so the lock exists before any export is called.
ManagerState g_manager;
}  // namespace

ManagerState& manager() noexcept {
  return g_manager;
}

// The last-error cell is the platform's per-thread cell: it needs no
// set-up and nothing to tear down when a thread ends.
std::int32_t lastError() noexcept {
  return platform::threadCell(platform::ThreadCell::kLastError);
}

void setLastError(std::int32_t code) noexcept {
  platform::setThreadCell(platform::ThreadCell::kLastError, code);
}

}  // namespace hmem::handles
