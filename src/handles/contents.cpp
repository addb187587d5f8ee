// Handle contents: copies, appends, item arrays, packing, and the plain block
// utilities. Everything that changes a size goes through HmSetHandleSize and
// everything that makes a handle through HmNewHandle, so placement, moving
// and purging behave as they do there; none of these takes the lock itself.
//
// Every copy here is the overlap-safe block move: a caller may pack from or
// unpack into the handle's own bytes, or append or insert bytes that lie in
// the same block. A source inside the handle's block is followed through
// the resize by its offset, since the resize may move the block.
#include <cstdint>
#include <cstring>

#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/watch.h"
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

// The block move every copy of this family uses.
void move(void* dst, const void* src, std::size_t n) noexcept {
  if (n != 0) std::memmove(dst, src, n);
}

// Where `src` lies inside h's block [*h, *h + size): its offset there, or -1.
std::ptrdiff_t offsetInBlock(Handle h, std::uint32_t size, const void* src,
                             std::size_t n) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(src);
  const auto begin = reinterpret_cast<std::uintptr_t>(*h);
  if (*h == nullptr || at < begin || at - begin > size || n > size - (at - begin)) return -1;
  return static_cast<std::ptrdiff_t>(at - begin);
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
  move(dst, src, n);
}

void FillMem(void* dst, uint32_t n, uint8_t value) {
  if (n != 0) std::memset(dst, value, n);
}

int16_t HmHandToHand(Handle* hp) {
  HMEM_WATCH_CREATION(0, 0, HmHandToHand, hp);
  if (hp == nullptr) return kNil;
  Handle source = *hp;
  const std::uint32_t len = HmGetHandleSize(source);
  // The source is kept out of any purge placing the copy sets off.
  Handle copy = hmem::handles::newHandleKeeping(len, source);
  if (copy == nullptr) return kNoRoom;  // the last-error cell holds -108
  if (len > 0) move(*copy, *source, len);
  *hp = copy;
  return 0;
}

int16_t HmPtrToHand(const void* src, Handle* out, uint32_t n) {
  HMEM_WATCH_CREATION(-1, 1, HmPtrToHand, src, out, n);
  if (out == nullptr || (src == nullptr && n > 0)) return kNil;
  Handle h = HmNewHandle(n);
  if (h == nullptr) return kNoRoom;
  if (n > 0) move(*h, src, n);
  *out = h;
  return 0;
}

int16_t HmPtrAndHand(const void* src, Handle h, uint32_t n) {
  HMEM_WATCH(kResize, 1, -1, HmPtrAndHand, src, h, n);
  using hmem::handles::Resized;
  if (src == nullptr || h == nullptr) return kNil;
  const std::uint32_t old = HmGetHandleSize(h);
  if (!fits32(std::uint64_t{old} + n)) return tooLarge();
  const std::ptrdiff_t inside = offsetInBlock(h, old, src, n);
  const Resized r = hmem::handles::resizeForContents(h, old + n, nullptr);
  if (r == Resized::kReleased) return kNil;
  if (r == Resized::kNoRoom) return kNoRoom;
  move(*h + old, inside >= 0 ? *h + inside : src, n);
  return 0;
}

int16_t HmHandAndHand(Handle a, Handle b) {
  HMEM_WATCH(kResize, 1, 0, HmHandAndHand, a, b);
  if (a == nullptr || *a == nullptr || b == nullptr) return kNil;
  const std::uint32_t lenA = HmGetHandleSize(a);
  const std::uint32_t lenB = HmGetHandleSize(b);
  if (!fits32(std::uint64_t{lenA} + lenB)) return tooLarge();
  // The source is kept out of any purge the resize sets off: its bytes are
  // read afterwards. *a is read again then, since a may be b and have moved.
  using hmem::handles::Resized;
  const Resized r = hmem::handles::resizeForContents(b, lenA + lenB, a);
  if (r == Resized::kReleased) return kNil;
  if (r == Resized::kNoRoom) return kNoRoom;
  move(*b + lenB, *a, lenA);
  return 0;
}

void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* src) {
  HMEM_WATCH(kResize, 1, -1, InsertHandItem, index, h, itemSize, src);
  if (h == nullptr || itemSize <= 0 || index < -1 || src == nullptr) return;
  // Offsets in size_t; every one is at most newSize, which fits 32 bits.
  const auto item = static_cast<std::size_t>(itemSize);
  const std::size_t count = HmGetHandleSize(h) / item;
  auto at = static_cast<std::size_t>(index);
  if (index == -1 || at > count) at = count;  // append
  const std::uint64_t newSize = (std::uint64_t{count} + 1) * item;
  if (!fits32(newSize)) return;
  const std::ptrdiff_t inside = offsetInBlock(h, HmGetHandleSize(h), src, item);
  if (hmem::handles::resizeForContents(h, static_cast<std::uint32_t>(newSize), nullptr) !=
      hmem::handles::Resized::kDone) {
    return;
  }
  const std::size_t tail = (count - at) * item;  // the items that shift up
  if (inside < 0) {
    move(*h + (at + 1) * item, *h + at * item, tail);
    move(*h + at * item, src, item);
    return;
  }
  // The new item comes from the handle itself, possibly from bytes the
  // shift overwrites: it is first moved to the new last slot, past
  // everything the shift reads, and then rotated into place with the items
  // that shift.
  move(*h + count * item, *h + inside, item);
  if (tail != 0) rotate(*h + at * item, tail + item, item, false);
}

void DeleteHandItem(int32_t index, Handle h, int16_t itemSize) {
  HMEM_WATCH(kResize, 1, -1, DeleteHandItem, index, h, itemSize);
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
  HMEM_WATCH(kUse, 0, -1, PackHandle, h, offset, n, src);
  if (!fieldFits(h, offset, n) || (src == nullptr && n > 0)) return;
  move(*h + *offset, src, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}

void UnpackHandle(Handle h, int16_t* offset, int16_t n, void* dst) {
  HMEM_WATCH(kUse, 0, -1, UnpackHandle, h, offset, n, dst);
  if (!fieldFits(h, offset, n) || (dst == nullptr && n > 0)) return;
  move(dst, *h + *offset, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}
