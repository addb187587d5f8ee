#include "handles/manager.h"

namespace hmem::handles {

namespace {
// Constructed during load, so the lock exists before any export is called.
ManagerState g_manager;
thread_local std::int32_t t_lastError = 0;
}  // namespace

ManagerState& manager() noexcept {
  return g_manager;
}

std::int32_t lastError() noexcept {
  return t_lastError;
}

void setLastError(std::int32_t code) noexcept {
  t_lastError = code;
}

}  // namespace hmem::handles
