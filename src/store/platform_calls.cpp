#include "store/platform_calls.h"

#include "store/store.h"

namespace hmem::platform {

constinit LiveCounts g_liveCounts;

// The binding asks for the manager lock around a fork; the layer that owns
// it gives it.
void lockAboveForFork() noexcept {
  store::lockForFork();
}

void unlockAboveAfterFork() noexcept {
  store::unlockAfterFork();
}

}  // namespace hmem::platform
