/*
 * Runs the store check with the hook from the debug state and counts its problems; also
 * pattern-fills byte ranges.
 */
#include "handles/debug.h"

#include <cstring>

#include "handles/manager.h"
#include "store/store.h"

namespace hmem::handles {

constinit DebugState g_debugState;

void checkOnEntry() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const DebugState& d = debug();
  const int problems = store::checkStore(d.report, d.context);
  store::countProblems(static_cast<std::uint64_t>(problems));
}

void fill(char* from, std::uint32_t bytes, unsigned char pattern) noexcept {
  // memset must not be given a null pointer, even for zero bytes.
  if (from != nullptr && bytes != 0) std::memset(from, pattern, bytes);
}

}  // namespace hmem::handles
