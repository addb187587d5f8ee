// The locks of the portable binding's own, as fork.cpp holds them across a
// fork: each part that keeps a lock gives it out here.
#ifndef HMEM_STORE_PLATFORM_PORTABLE_FORK_H
#define HMEM_STORE_PLATFORM_PORTABLE_FORK_H

namespace hmem::platform::native {

// The global objects' lock (global_objects.cpp).
void lockGlobalObjectsForFork() noexcept;
void unlockGlobalObjectsAfterFork() noexcept;

}  // namespace hmem::platform::native

#endif  // HMEM_STORE_PLATFORM_PORTABLE_FORK_H
