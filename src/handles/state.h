// The handle operations' module-wide state, in one place: the manager lock
// and the hook the check-every-call mode reports to.
#ifndef HMEM_HANDLES_STATE_H
#define HMEM_HANDLES_STATE_H

#include "hmem_debug.h"
#include "standin/zel/zel.h"

namespace hmem::handles {

struct HandlesState {
  // Serializes every operation that changes the store's lists (create,
  // resize, empty, dispose, purge marking, terminate) and the diagnostics
  // that read them. Constant-initialised, so it exists before any export
  // can run, and needs nothing at unload.
  Zel::CriticalSection lock;
  // Read and written under the lock.
  HmProblemReport report = nullptr;
  void* reportContext = nullptr;
};

extern constinit HandlesState g_handles;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_STATE_H
