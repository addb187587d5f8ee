#include "handles/manager.h"

namespace hmem::handles {

namespace {
// Constructed during load, so the lock exists before any export is called.
ManagerState g_manager;
#ifdef HMEM_TLS_INITIAL_EXEC
// One load from the thread pointer instead of a call to find the variable.
__attribute__((tls_model("initial-exec")))
#endif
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
