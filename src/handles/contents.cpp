// Handle contents: copies, appends, item arrays, packing, and the plain block
// utilities. Everything that changes a size goes through HmSetHandleSize and
// everything that makes a handle through HmNewHandle, so placement, moving
// and purging behave as they do there; none of these takes the lock itself.
#include <cstdint>
#include <cstring>

#include "handles/handle_ops.h"
#include "handles/manager.h"
#include "hmem.h"

namespace {

constexpr std::int16_t kNoRoom = kMemErrNoRoom;
constexpr std::int16_t kNil = kMemErrNilHandle;

bool fits32(std::uint64_t size) noexcept {
  return size <= UINT32_MAX;
}

// Rotates [first, first + length) by `shift` bytes, to the left or to the
// right, a bounded piece at a time through a small buffer, so no item size
// needs a buffer of its own.
void rotate(char* first, std::size_t length, std::size_t shift, bool left) noexcept {
  char piece[2048];
  while (shift > 0) {
    const std::size_t n = shift < sizeof piece ? shift : sizeof piece;
    if (left) {
      std::memcpy(piece, first, n);
      std::memmove(first, first + n, length - n);
      std::memcpy(first + length - n, piece, n);
    } else {
      std::memcpy(piece, first + length - n, n);
      std::memmove(first + n, first, length - n);
      std::memcpy(first, piece, n);
    }
    shift -= n;
  }
}

// A size that would not fit 32 bits fails like a resize that found no room,
// before anything is touched.
std::int16_t tooLarge() noexcept {
  hmem::handles::setLastError(kMemErrNoRoom);
  return kNoRoom;
}

// Whether the field [offset, offset + n) lies within h's logical size.
bool fieldFits(Handle h, const std::int16_t* offset, std::int16_t n) noexcept {
  if (h == nullptr || offset == nullptr || *offset < 0 || n < 0) return false;
  return static_cast<std::uint32_t>(*offset) + static_cast<std::uint32_t>(n) <= HmGetHandleSize(h);
}

}  // namespace

void HmBlockMove(const void* src, void* dst, uint32_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

void FillMem(void* dst, uint32_t n, uint8_t value) {
  if (n != 0) std::memset(dst, value, n);
}

int16_t HmHandToHand(Handle* hp) {
  if (hp == nullptr) return kNil;
  Handle source = *hp;
  const std::uint32_t len = HmGetHandleSize(source);
  // The source is kept out of any purge placing the copy sets off.
  Handle copy = hmem::handles::newHandleKeeping(len, source);
  if (copy == nullptr) return kNoRoom;  // the last-error cell holds -108
  if (len > 0) std::memcpy(*copy, *source, len);
  *hp = copy;
  return 0;
}

int16_t HmPtrToHand(const void* src, Handle* out, uint32_t n) {
  if (out == nullptr || (src == nullptr && n > 0)) return kNil;
  Handle h = HmNewHandle(n);
  if (h == nullptr) return kNoRoom;
  if (n > 0) std::memcpy(*h, src, n);
  *out = h;
  return 0;
}

int16_t HmPtrAndHand(const void* src, Handle h, uint32_t n) {
  if (src == nullptr || h == nullptr) return kNil;
  const std::uint32_t old = HmGetHandleSize(h);
  if (!fits32(std::uint64_t{old} + n)) return tooLarge();
  if (HmSetHandleSize(h, old + n) != 0) return kNoRoom;
  if (n > 0) std::memcpy(*h + old, src, n);
  return 0;
}

int16_t HmHandAndHand(Handle a, Handle b) {
  if (a == nullptr || *a == nullptr || b == nullptr) return kNil;
  const std::uint32_t lenA = HmGetHandleSize(a);
  const std::uint32_t lenB = HmGetHandleSize(b);
  if (!fits32(std::uint64_t{lenA} + lenB)) return tooLarge();
  // The source is kept out of any purge the resize sets off: its bytes are
  // read afterwards. *a is read again then, since a may be b and have moved.
  if (hmem::handles::setHandleSizeKeeping(b, lenA + lenB, a) != 0) return kNoRoom;
  if (lenA > 0) std::memmove(*b + lenB, *a, lenA);
  return 0;
}

void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* src) {
  if (h == nullptr || itemSize <= 0 || index < -1 || src == nullptr) return;
  // Offsets in size_t; every one is at most newSize, which fits 32 bits.
  const auto item = static_cast<std::size_t>(itemSize);
  const std::size_t count = HmGetHandleSize(h) / item;
  auto at = static_cast<std::size_t>(index);
  if (index == -1 || at > count) at = count;  // append
  const std::uint64_t newSize = (std::uint64_t{count} + 1) * item;
  if (!fits32(newSize)) return;
  if (HmSetHandleSize(h, static_cast<std::uint32_t>(newSize)) != 0) return;
  if (at < count) std::memmove(*h + (at + 1) * item, *h + at * item, (count - at) * item);
  std::memcpy(*h + at * item, src, item);
}

void DeleteHandItem(int32_t index, Handle h, int16_t itemSize) {
  // Without a whole item there is nothing to delete; a wrapped size must not
  // reach the resize (it would fail, possibly after purging other handles).
  if (h == nullptr || itemSize <= 0 || index < 0) return;
  const auto item = static_cast<std::size_t>(itemSize);
  const std::size_t count = HmGetHandleSize(h) / item;
  if (count == 0) return;
  const auto at = static_cast<std::size_t>(index);
  // The deleted item is rotated to the end rather than overwritten, so that
  // if the shrink fails the rotation can be undone and nothing is lost.
  char* first = *h + (at < count - 1 ? at : count - 1) * item;
  const auto length = static_cast<std::size_t>(*h + count * item - first);
  rotate(first, length, item, true);
  // A failed resize leaves the block where it was.
  if (HmSetHandleSize(h, static_cast<std::uint32_t>((count - 1) * item)) != 0) {
    rotate(first, length, item, false);
  }
}

void PackHandle(Handle h, int16_t* offset, int16_t n, const void* src) {
  if (!fieldFits(h, offset, n) || (src == nullptr && n > 0)) return;
  if (n > 0) std::memcpy(*h + *offset, src, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}

void UnpackHandle(Handle h, int16_t* offset, int16_t n, void* dst) {
  if (!fieldFits(h, offset, n) || (dst == nullptr && n > 0)) return;
  if (n > 0) std::memcpy(dst, *h + *offset, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}
