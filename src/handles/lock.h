// What the handle operations share: the manager lock and the last-error cell.
//
// The manager lock serializes every operation that changes the store's lists
// (create, resize, empty, dispose, terminate). It is constructed while the
// library loads, before any export can run, and destroyed at unload.
//
// The last-error cell is per thread: each operation that uses it clears it on
// entry and sets a result code when it fails, and a thread only ever sees
// what its own last operation left there.
#ifndef HMEM_HANDLES_MANAGER_H
#define HMEM_HANDLES_MANAGER_H

#include <cassert>
#include <cstdint>

#include "vendor/zel/zel.h"

namespace hmem::handles {

struct ManagerState {
  Zel::CriticalSection lock;
};

ManagerState& manager() noexcept;

std::int32_t lastError() noexcept;
void setLastError(std::int32_t code) noexcept;

}  // namespace hmem::handles

// For functions that expect the manager lock to be held by their caller.
#define HMEM_ASSERT_LOCK_HELD() assert(::hmem::handles::manager().lock.HeldByCurrentThread())

#endif  // HMEM_HANDLES_MANAGER_H
