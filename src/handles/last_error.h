// The last-error cell: per thread. Each operation that uses it clears it on
// entry and sets a result code when it fails, and a thread only ever sees
// what its own last operation left there. It is a cell of the platform's
// per-thread storage, which needs no set-up and leaves nothing to tear
// down when a thread ends.
#ifndef HMEM_HANDLES_LAST_ERROR_H
#define HMEM_HANDLES_LAST_ERROR_H

#include <cstdint>

namespace hmem::handles {

std::int32_t lastError() noexcept;
void setLastError(std::int32_t code) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_LAST_ERROR_H
