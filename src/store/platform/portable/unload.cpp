// The module's end, where the library is a shared object.
//
// A host may load and unload the library hundreds of times (plugin hosts
// do), and what one load mapped and did not unmap stays in the process for
// good: the next load starts from fresh state and cannot find it. So the
// module's destructor tells the store (moduleUnloading), which gives back
// what it made when no handle is live, and then what this binding keeps
// for reuse (giveBackKept): spaces and arenas left empty, cached
// reservations, the pages of the heap records.
//
// The same destructor runs when the process ends (there is no telling the
// two apart from here), while other threads may still run and other
// modules' destructors may still call in (a host's malloc built on the
// library). The store therefore takes its lock only if it is free, changes
// everything under it, and leaves both itself and the binding as at load:
// a call that comes later starts afresh.
#include "store/platform/portable/unload.h"
#include "store/platform/platform.h"
#include "store/platform/portable/arena.h"

namespace hmem::platform::native {

void giveBackKept() noexcept {
  giveBackKeptHeaps();
  giveBackKeptGlobalArenas();
  arena::releaseCachedReservations();
}

namespace {

__attribute__((destructor)) void giveBackAtUnload() {
  moduleUnloading();
}

}  // namespace

}  // namespace hmem::platform::native
