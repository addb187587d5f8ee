// What the handle operations share with each other and with the library's
// exports: a Handle's record, and the operations the content family builds
// on.
#ifndef HMEM_HANDLES_HANDLES_H
#define HMEM_HANDLES_HANDLES_H

#include <cstdint>
#include <type_traits>

#include "hmem.h"
#include "store/record.h"
#include "store/store.h"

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

// ---- What the content operations and the creating exports build on

// A new handle of `size` bytes, placed with the lock held; no purge its
// placement sets off may take the records in `keep`. Clears the last-error
// cell, and leaves -108 there when it returns null. A heap-zone block still
// owes its zero-fill (`placed`).
store::HandleRecord* newHandleLocked(std::uint32_t size, store::Keep keep,
                                     store::Placement& placed) noexcept;

// A new handle whose `size` bytes the caller writes once the lock is
// released (HmNewHandleClear, HmPtrToHand): null, with -108 in the
// last-error cell, or pinned until the caller's store::unpin (see the pin
// in zones.cpp). Takes the manager lock.
store::HandleRecord* newHandleToFill(std::uint32_t size, store::Placement& placed) noexcept;

enum class Resized : std::uint8_t {
  kDone,
  kNoRoom,  // no block could be placed: the last-error cell holds -108
};

// HmSetHandleSize's work on the live record r, with the lock held and the
// last-error cell cleared. No purge it sets off may take the records in
// `keep`, which holds r itself.
Resized resizeLocked(store::HandleRecord* r, std::uint32_t size, store::Keep keep) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_HANDLES_H
