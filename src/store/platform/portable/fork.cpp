// Forking while other threads are inside the library.
//
// A child of fork() has only the thread that forked. Any lock another
// thread held at that moment stays held in the child for good, and what it
// guarded may be half changed: a child that then calls in would hang. The C
// library's own allocator survives this, and a host that builds its malloc
// on this library needs it to as well. So the binding holds every lock
// across the fork: before it, the manager lock (the layers above give it,
// see platform.h) and then the binding's own, in the order they nest (the
// global objects' lock is taken with the manager lock held, the reservation
// cache's with both); after it, in the parent and in the child alike, it
// gives them back in the reverse order. Nothing is half changed then, and
// the child finds every lock free.
//
// The handlers are registered when the library is loaded: the fork handlers
// a host registers later run their first step before these take the locks
// and their last after these give them back, so they may call the library.
// The C library drops the handlers when the library is unloaded.
#include <pthread.h>

#include "store/platform/platform.h"
#include "store/platform/portable/arena.h"
#include "store/platform/portable/fork.h"

namespace hmem::platform::native {

namespace {

void beforeFork() noexcept {
  lockAboveForFork();
  lockGlobalObjectsForFork();
  arena::lockReservationsForFork();
}

void afterFork() noexcept {
  arena::unlockReservationsAfterFork();
  unlockGlobalObjectsAfterFork();
  unlockAboveAfterFork();
}

__attribute__((constructor)) void holdLocksAcrossForks() {
  (void)pthread_atfork(beforeFork, afterFork, afterFork);
}

}  // namespace

}  // namespace hmem::platform::native
