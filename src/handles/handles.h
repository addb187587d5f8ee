// What the handle operations share with each other and with the library's
// exports: a Handle's record, and the operations the content family and
// the function table build on.
#ifndef HMEM_HANDLES_HANDLES_H
#define HMEM_HANDLES_HANDLES_H

#include <cstdint>
#include <type_traits>

#include "hmem.h"
#include "store/record.h"

namespace hmem::handles {

// A Handle is the address of a record; its first field is the data address.
static_assert(std::is_same_v<Ptr, store::Data>, "*h is the master pointer");
static_assert(sizeof(Ptr) == sizeof(void*));

inline store::HandleRecord* recordOf(Handle h) noexcept {
  return reinterpret_cast<store::HandleRecord*>(h);
}
inline Handle handleOf(store::HandleRecord* r) noexcept {
  return reinterpret_cast<Handle>(r);
}

// HmNewHandle, except that no purge it sets off may take `keep` (null:
// nobody). A copy uses it to keep its source alive while the copy is placed.
Handle newHandleKeeping(std::uint32_t size, Handle keep) noexcept;

enum class Resized : std::uint8_t {
  kDone,
  kNoRoom,    // no block could be placed: the last-error cell holds -108
  kReleased,  // h is a disposed handle: nothing changed, the cell left alone
};

// HmSetHandleSize (non-null h) for the content operations, which refuse a
// disposed handle as they refuse a null one: without touching it or the
// last-error cell. No purge the resize sets off may take `alsoKeep` (null:
// nobody else), so an append's source survives the destination's growth.
// Takes the manager lock.
Resized resizeForContents(Handle h, std::uint32_t size, Handle alsoKeep) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_HANDLES_H
