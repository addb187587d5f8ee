#include "handles/lock.h"

#include "handles/state.h"
#include "store/store.h"

namespace hmem::handles {

constinit HandlesState g_handles;

}  // namespace hmem::handles

// The store asks this layer, which owns the lock, whether the caller holds it.
bool hmem::store::lockHeldByCaller() noexcept {
  return handles::g_handles.lock.HeldByCurrentThread();
}

// And for the lock itself, around a fork.
void hmem::store::lockForFork() noexcept {
  handles::g_handles.lock.Enter();
}

void hmem::store::unlockAfterFork() noexcept {
  handles::g_handles.lock.Leave();
}

// And around the clean-up at unload, which never waits for a holder.
bool hmem::store::lockForUnloadIfFree() noexcept {
  return handles::g_handles.lock.TryEnter();
}

void hmem::store::unlockAfterUnload() noexcept {
  handles::g_handles.lock.Leave();
}
