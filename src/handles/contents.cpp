// Handle contents: copies, appends, item arrays, packing, and the plain block
// utilities. Every size changes as HmSetHandleSize changes it and every
// handle is made as HmNewHandle makes it, so placement, moving and purging
// behave as they do there.
//
// An operation on a handle the host already has runs under the manager lock
// from its first look at the handle to its last byte written, so no purge or
// compaction on another thread frees or moves a block under its copy,
// whether the host locked the handle or not; the bytes it copies cost the
// lock no more than a resize's own move. HmHandToHand reads its source
// under the lock too. HmPtrToHand, like HmNewHandleClear, fills its new
// handle once the lock is released, with the handle pinned.
//
// The entry check of the check-every-call mode is told before the lock is
// taken what a call will touch; the sizes it is given are read then, and
// serve the check alone.
//
// Every copy here is the overlap-safe block move: a caller may pack from or
// unpack into the handle's own bytes, or append or insert bytes that lie in
// the same block (see Source).
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/lock.h"
#include "handles/watch.h"
#include "hmem.h"
#include "store/store.h"

namespace {

using hmem::handles::handleOf;
using hmem::handles::LockedEntry;
using hmem::handles::recordOf;
using hmem::handles::Resized;
using hmem::handles::resizeLocked;
using hmem::handles::setLastError;
using namespace hmem::store;  // NOLINT(google-build-using-namespace)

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

// A copy's source, which may lie inside the stored bytes of the handle the
// copy resizes, a resource handle's hidden tail included. Such a source is
// followed through the resize by its offset: the resize keeps the block's
// bytes up to the smaller of its two sizes, at the same offsets, and the
// source bytes past the new size, which only a resource handle's shrinking
// stored size leaves (fewer than 10), are put aside before it.
class Source {
 public:
  Source(const HandleRecord& r, const void* src, std::size_t n, std::uint32_t newSize) noexcept
      : src_(static_cast<const char*>(src)), n_(n) {
    const Data block = loadMaster(r);
    const std::uint32_t stored = loadSize(r);
    const auto at = reinterpret_cast<std::uintptr_t>(src);
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    if (block == nullptr || at < begin || at - begin > stored || n > stored - (at - begin)) return;
    inside_ = true;
    offset_ = at - begin;
    kept_ = newSize > offset_ ? std::min<std::size_t>(n, newSize - offset_) : 0;
    assert(n - kept_ <= sizeof aside_ && "only a hidden tail is left past the new size");
    std::memcpy(aside_, src_ + kept_, n - kept_);
  }

  bool inside() const noexcept { return inside_; }

  // Copies the source to dst, once the resize is done.
  void copyTo(char* dst, const HandleRecord& r) const noexcept {
    if (!inside_) {
      move(dst, src_, n_);
      return;
    }
    move(dst, loadMaster(r) + offset_, kept_);
    move(dst + kept_, aside_, n_ - kept_);
  }

 private:
  const char* src_;
  std::size_t n_;
  bool inside_ = false;
  std::size_t offset_ = 0;
  std::size_t kept_ = 0;  // source bytes the resize keeps
  char aside_[10]{};
};

// A disposed handle's record is free: the operations refuse it as null.
bool released(const HandleRecord& r) noexcept {
  return r.zone == nullptr;
}

// A size that would not fit 32 bits fails like a resize that found no room,
// before anything is touched.
std::int16_t tooLarge() noexcept {
  setLastError(kMemErrNoRoom);
  return kNoRoom;
}

// Whether the field [offset, offset + n) lies within r's logical size.
bool fieldFits(const HandleRecord& r, const std::int16_t* offset, std::int16_t n) noexcept {
  if (offset == nullptr || *offset < 0 || n < 0) return false;
  return static_cast<std::uint32_t>(*offset) + static_cast<std::uint32_t>(n) <= reportedSize(r);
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
  LockedEntry entry("HmHandToHand", EntrySubject::resizing(source, HmGetHandleSize(source)));
  const std::uint32_t len = source == nullptr ? 0 : reportedSize(*recordOf(source));
  // The source is kept out of any purge placing the copy sets off; the copy
  // covers every byte, so the zero-fill the block may owe is not paid.
  Placement placed{};
  HandleRecord* copy = hmem::handles::newHandleLocked(len, Keep{recordOf(source), nullptr}, placed);
  if (copy == nullptr) return kNoRoom;  // the last-error cell holds -108
  if (len > 0) move(placed.data, *source, len);
  *hp = handleOf(copy);
  return 0;
}

int16_t HmPtrToHand(const void* src, Handle* out, uint32_t n) {
  HMEM_WATCH_CREATION(-1, 1, HmPtrToHand, src, out, n);
  if (out == nullptr || (src == nullptr && n > 0)) return kNil;
  Placement placed{};
  HandleRecord* h = hmem::handles::newHandleToFill(n, placed);
  if (h == nullptr) return kNoRoom;
  if (n > 0) {
    move(placed.data, src, n);
    unpin(*h);
  }
  *out = handleOf(h);
  return 0;
}

int16_t HmPtrAndHand(const void* src, Handle h, uint32_t n) {
  HMEM_WATCH(kResize, 1, -1, HmPtrAndHand, src, h, n);
  if (src == nullptr || h == nullptr) return kNil;
  LockedEntry entry("HmPtrAndHand", EntrySubject::resizing(h, HmGetHandleSize(h) + n));
  HandleRecord* r = recordOf(h);
  if (released(*r)) return kNil;
  const std::uint32_t old = reportedSize(*r);
  if (!fits32(std::uint64_t{old} + n)) return tooLarge();
  const Source from(*r, src, n, old + n);
  setLastError(0);
  if (resizeLocked(r, old + n, Keep{r, nullptr}) != Resized::kDone) return kNoRoom;
  from.copyTo(*h + old, *r);
  return 0;
}

int16_t HmHandAndHand(Handle a, Handle b) {
  HMEM_WATCH(kResize, 1, 0, HmHandAndHand, a, b);
  if (a == nullptr || b == nullptr) return kNil;
  LockedEntry entry("HmHandAndHand",
                    EntrySubject::resizing(b, HmGetHandleSize(a) + HmGetHandleSize(b)));
  HandleRecord* rb = recordOf(b);
  if (*a == nullptr || released(*rb)) return kNil;
  const std::uint32_t lenA = reportedSize(*recordOf(a));
  const std::uint32_t lenB = reportedSize(*rb);
  if (!fits32(std::uint64_t{lenA} + lenB)) return tooLarge();
  // The source is kept out of any purge the resize sets off; *a is read
  // after the resize, since a may be b, which then keeps its first lenA
  // bytes wherever the block went.
  setLastError(0);
  if (resizeLocked(rb, lenA + lenB, Keep{rb, recordOf(a)}) != Resized::kDone) return kNoRoom;
  move(*b + lenB, *a, lenA);
  return 0;
}

// The item operations return nothing, so the last-error cell is their one
// report: written on every call, 0 when nothing failed (an item size or
// index outside the array's terms changes nothing and fails nothing),
// -109 for a null or disposed handle or a null source, -108 when no block
// could be had or the size would not fit 32 bits.
void InsertHandItem(int32_t index, Handle h, int16_t itemSize, const void* src) {
  HMEM_WATCH(kResize, 1, -1, InsertHandItem, index, h, itemSize, src);
  setLastError(0);
  if (h == nullptr || src == nullptr) {
    setLastError(kMemErrNilHandle);
    return;
  }
  if (itemSize <= 0 || index < -1) return;
  LockedEntry entry(
      "InsertHandItem",
      EntrySubject::resizing(h, HmGetHandleSize(h) + static_cast<std::uint16_t>(itemSize)));
  HandleRecord* r = recordOf(h);
  if (released(*r)) {
    setLastError(kMemErrNilHandle);
    return;
  }
  // Offsets in size_t; every one is at most newSize, which fits 32 bits.
  const auto item = static_cast<std::size_t>(itemSize);
  const std::size_t count = reportedSize(*r) / item;
  auto at = static_cast<std::size_t>(index);
  if (index == -1 || at > count) at = count;  // append
  const std::uint64_t newSize = (std::uint64_t{count} + 1) * item;
  if (!fits32(newSize)) {
    tooLarge();
    return;
  }
  const Source from(*r, src, item, static_cast<std::uint32_t>(newSize));
  if (resizeLocked(r, static_cast<std::uint32_t>(newSize), Keep{r, nullptr}) != Resized::kDone) {
    return;
  }
  const std::size_t tail = (count - at) * item;  // the items that shift up
  if (!from.inside()) {
    move(*h + (at + 1) * item, *h + at * item, tail);
    from.copyTo(*h + at * item, *r);
    return;
  }
  // The new item comes from the handle itself, possibly from bytes the
  // shift overwrites: it is first moved to the new last slot, past
  // everything the shift reads, and then rotated into place with the items
  // that shift.
  from.copyTo(*h + count * item, *r);
  if (tail != 0) rotate(*h + at * item, tail + item, item, false);
}

void DeleteHandItem(int32_t index, Handle h, int16_t itemSize) {
  HMEM_WATCH(kResize, 1, -1, DeleteHandItem, index, h, itemSize);
  setLastError(0);
  if (h == nullptr) {
    setLastError(kMemErrNilHandle);
    return;
  }
  // Without a whole item there is nothing to delete; a wrapped size must not
  // reach the resize (it would fail, possibly after purging other handles).
  if (itemSize <= 0 || index < 0) return;
  LockedEntry entry("DeleteHandItem", EntrySubject::resizing(h, HmGetHandleSize(h)));
  HandleRecord* r = recordOf(h);
  if (released(*r)) {
    setLastError(kMemErrNilHandle);
    return;
  }
  const auto item = static_cast<std::size_t>(itemSize);
  const std::size_t count = reportedSize(*r) / item;
  if (count == 0) return;
  const auto at = static_cast<std::size_t>(index);
  // The deleted item is rotated to the end rather than overwritten, so that
  // if the shrink fails the rotation can be undone and nothing is lost.
  char* first = *h + (at < count - 1 ? at : count - 1) * item;
  const auto length = static_cast<std::size_t>(*h + count * item - first);
  rotate(first, length, item, true);
  // A failed resize leaves the block where it was, and nothing else moves it
  // while the lock is held.
  if (resizeLocked(r, static_cast<std::uint32_t>((count - 1) * item), Keep{r, nullptr}) !=
      Resized::kDone) {
    rotate(first, length, item, false);
  }
}

void PackHandle(Handle h, int16_t* offset, int16_t n, const void* src) {
  HMEM_WATCH(kUse, 0, -1, PackHandle, h, offset, n, src);
  if (h == nullptr || (src == nullptr && n > 0)) return;
  LockedEntry entry("PackHandle", EntrySubject::ofHandle(h));
  if (!fieldFits(*recordOf(h), offset, n)) return;
  move(*h + *offset, src, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}

void UnpackHandle(Handle h, int16_t* offset, int16_t n, void* dst) {
  HMEM_WATCH(kUse, 0, -1, UnpackHandle, h, offset, n, dst);
  if (h == nullptr || (dst == nullptr && n > 0)) return;
  LockedEntry entry("UnpackHandle", EntrySubject::ofHandle(h));
  if (!fieldFits(*recordOf(h), offset, n)) return;
  move(dst, *h + *offset, static_cast<std::size_t>(n));
  *offset = static_cast<std::int16_t>(*offset + n);
}
