// Handle operations other parts of the library build on.
#ifndef HMEM_HANDLES_HANDLE_OPS_H
#define HMEM_HANDLES_HANDLE_OPS_H

#include <cstdint>

#include "hmem.h"

namespace hmem::handles {

// HmNewHandle, except that no purge it sets off may take `keep` (null:
// nobody). A copy uses it to keep its source alive while the copy is placed.
Handle newHandleKeeping(std::uint32_t size, Handle keep) noexcept;

// HmSetHandleSize, except that no purge it sets off may take `alsoKeep`
// either (null: nobody else). Appends use it to keep their source alive
// while the destination grows. Takes the manager lock.
std::int32_t setHandleSizeKeeping(Handle h, std::uint32_t size, Handle alsoKeep) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_HANDLE_OPS_H
