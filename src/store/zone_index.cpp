#include "store/zone_index.h"

#include <cassert>
#include <cstring>

#include "common/fault_injection.h"
#include "store/platform_calls.h"
#include "store/store.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hmem::store {

namespace {

constexpr std::size_t kBlock = ZoneIndex::kBlock;
constexpr std::size_t kGroup = ZoneIndex::kGroup;
constexpr std::size_t kMinCapacity = 64;
static_assert(kMinCapacity % kGroup == 0);

// Eight figures side by side, compared with a request in one step. The
// answer has bits 2i and 2i+1 set when figure i is above the request (the
// form SSE2's byte mask gives; elsewhere a plain loop builds the same).
#if defined(__SSE2__)
using Request = __m128i;

Request requestOf(std::uint32_t n) noexcept {
  return _mm_set1_epi16(static_cast<short>(n));
}

__m128i eightAt(const std::uint16_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

unsigned above(const std::uint16_t* at, Request n) noexcept {
  // Figures are at most kCapLimit, so they compare alike as signed lanes.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(eightAt(at), n)));
}

std::uint16_t largestOf(const std::uint16_t* at) noexcept {
  __m128i v = eightAt(at);
  v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(v));
}
#else
using Request = std::uint16_t;

Request requestOf(std::uint32_t n) noexcept {
  return static_cast<std::uint16_t>(n);
}

unsigned above(const std::uint16_t* at, Request n) noexcept {
  unsigned bits = 0;
  for (unsigned i = 0; i < kBlock; ++i) bits |= at[i] > n ? 3u << (2 * i) : 0u;
  return bits;
}

std::uint16_t largestOf(const std::uint16_t* at) noexcept {
  std::uint16_t best = 0;
  for (std::size_t i = 0; i < kBlock; ++i) best = at[i] > best ? at[i] : best;
  return best;
}
#endif

// The highest of the eight marked in `bits` (not 0).
unsigned topLane(unsigned bits) noexcept {
  return static_cast<unsigned>(31 ^ __builtin_clz(bits)) / 2;
}

// The marks of lanes [0, lane) and [0, lane].
unsigned lanesBelow(std::size_t lane) noexcept {
  return (1u << (2 * lane)) - 1;
}
unsigned lanesThrough(std::size_t lane) noexcept {
  return (4u << (2 * lane)) - 1;
}

// Group figures are read eight at a time, so their array has room for
// whole rows of eight.
std::size_t groupRoom(std::size_t capacity) noexcept {
  return (capacity / kGroup + kBlock - 1) / kBlock * kBlock;
}

// The four arrays live in one run of pages from the platform: zones by
// slot, caps by slot, then the blocks' and the groups' figures.
std::size_t bytesFor(std::size_t capacity) noexcept {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  return capacity * sizeof(Zone*) +
         (capacity + capacity / kBlock + groupRoom(capacity)) * sizeof(std::uint16_t);
}

}  // namespace

bool ZoneIndex::renumber() noexcept {
  // Grow when the live zones would fill more than half of the slots again,
  // so renumbering happens at most once per capacity/2 new zones.
  std::size_t capacity = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
  while ((live_ + 1) * 2 > capacity) capacity *= 2;

  Zone** zones = zones_;
  std::uint16_t* caps = caps_;
  if (capacity != capacity_) {
    if (faults::shouldFail(faults::Site::kIndexGrowth)) return false;
    void* room = platform::pagesAlloc(bytesFor(capacity));
    if (room == nullptr) return false;
    zones = static_cast<Zone**>(room);
    caps = reinterpret_cast<std::uint16_t*>(zones + capacity);
  }
  std::uint16_t* blockCap = caps + capacity;
  std::uint16_t* groupCap = blockCap + capacity / kBlock;

  // Live zones keep their order, packed from slot 0. Packing in place is safe
  // because a zone only ever moves to a lower slot.
  std::size_t packed = 0;
  for (std::size_t slot = 0; slot < used_; ++slot) {
    Zone* z = zones_[slot];
    if (z == nullptr) continue;
    const std::uint16_t cap = caps_[slot];
    zones[packed] = z;
    caps[packed] = cap;
    z->indexSlot = static_cast<std::uint32_t>(packed);
    ++packed;
  }
  for (std::size_t slot = packed; slot < capacity; ++slot) {
    zones[slot] = nullptr;
    caps[slot] = 0;
  }
  // The summaries, exact again.
  for (std::size_t b = 0; b < capacity / kBlock; ++b) blockCap[b] = largestOf(caps + b * kBlock);
  for (std::size_t g = 0; g < groupRoom(capacity); ++g) {
    groupCap[g] = g < capacity / kGroup ? largestOf(blockCap + g * kBlock) : 0;
  }

  keptSlot_ = kNoSlot;  // dead, so not packed
  if (zones != zones_) platform::pagesFree(zones_, bytesFor(capacity_));
  zones_ = zones;
  caps_ = caps;
  blockCap_ = blockCap;
  groupCap_ = groupCap;
  capacity_ = capacity;
  setUsed(packed);
  return true;
}

void ZoneIndex::place(std::size_t slot, Zone* z) noexcept {
  zones_[slot] = z;
  z->indexSlot = static_cast<std::uint32_t>(slot);
  ++live_;
}

bool ZoneIndex::add(Zone* z, std::uint32_t cap) noexcept {
  if (used_ == capacity_ && !renumber()) return false;
  const std::size_t slot = used_;
  setUsed(slot + 1);
  place(slot, z);
  update(z, cap);
  return true;
}

[[gnu::noinline]] void ZoneIndex::remove(Zone* z) noexcept {
  assert(keptSlot_ == kNoSlot && "a kept slot is dropped before another zone goes");
  update(z, 0);
  zones_[z->indexSlot] = nullptr;
  --live_;
  // The newest slots free up as their zones go, which keeps a zone that is
  // created and destroyed over and over from using up the slots.
  trimUsed();
}

void ZoneIndex::removeKeepingSlot(Zone* z) noexcept {
  assert(keptSlot_ == kNoSlot && "one kept slot at most");
  const std::size_t slot = z->indexSlot;
  if (slot + 1 != used_) {
    remove(z);
    return;
  }
  // Its summaries may now overstate, which no search reads while the slot
  // is the newest: dropKeptSlot puts them right.
  zones_[slot] = nullptr;
  caps_[slot] = 0;
  --live_;
  keptSlot_ = slot;
}

bool ZoneIndex::readd(Zone* z, std::uint32_t cap) noexcept {
  const std::size_t slot = keptSlot_;
  if (slot == kNoSlot) return add(z, cap);
  keptSlot_ = kNoSlot;
  assert(slot + 1 == used_ && zones_[slot] == nullptr);
  place(slot, z);
  // The summaries above the slot may overstate: a figure that tops them
  // all sets them, any other has them taken again.
  const std::uint16_t c = clampCap(cap);
  caps_[slot] = c;
  const std::size_t block = slot / kBlock;
  const std::size_t group = slot / kGroup;
  if (c == kCapLimit) {
    blockCap_[block] = c;
    groupCap_[group] = c;
  } else {
    blockCap_[block] = largestOf(caps_ + block * kBlock);
    groupCap_[group] = largestOf(blockCap_ + group * kBlock);
  }
  return true;
}

[[gnu::noinline]] void ZoneIndex::dropKeptSlot() noexcept {
  const std::size_t slot = keptSlot_;
  if (slot == kNoSlot) return;
  keptSlot_ = kNoSlot;
  const std::size_t block = slot / kBlock;
  blockCap_[block] = largestOf(caps_ + block * kBlock);
  const std::size_t group = slot / kGroup;
  groupCap_[group] = largestOf(blockCap_ + group * kBlock);
  trimUsed();
}

void ZoneIndex::fallen(std::size_t slot, std::uint16_t old) noexcept {
  const std::size_t block = slot / kBlock;
  blockCap_[block] = largestOf(caps_ + block * kBlock);
  const std::size_t group = slot / kGroup;
  if (groupCap_[group] == old) groupCap_[group] = largestOf(blockCap_ + group * kBlock);
}

Zone* ZoneIndex::newestBelow(std::size_t bound, std::uint32_t n) const noexcept {
  assert(bound > 0 && bound <= used_ && n <= kInHeapLimit);
  const Request r = requestOf(n);
  // The slots of the block holding the newest one, up to it.
  const std::size_t last = bound - 1;
  std::size_t block = last / kBlock;
  unsigned lanes = above(caps_ + block * kBlock, r) & lanesThrough(last % kBlock);
  if (lanes != 0) return zones_[block * kBlock + topLane(lanes)];
  // The blocks of its group below it, then the groups below, newest first,
  // eight figures to a step.
  std::size_t group = block / kBlock;
  lanes = above(blockCap_ + group * kBlock, r) & lanesBelow(block % kBlock);
  while (lanes == 0) {
    if (group == 0) return nullptr;
    const std::size_t row = (group - 1) / kBlock;
    lanes = above(groupCap_ + row * kBlock, r) & lanesThrough((group - 1) % kBlock);
    group = row * kBlock;
    if (lanes == 0) continue;
    // Exact figures: the group found holds a block that admits n.
    group += topLane(lanes);
    lanes = above(blockCap_ + group * kBlock, r);
    assert(lanes != 0 && "a group's figure is its largest block's");
  }
  // The block found holds a zone that admits n.
  block = group * kBlock + topLane(lanes);
  lanes = above(caps_ + block * kBlock, r);
  assert(lanes != 0 && "a block's figure is its largest cap");
  return zones_[block * kBlock + topLane(lanes)];
}

Zone* ZoneIndex::newest(std::uint32_t n) const noexcept {
  assert(n <= kInHeapLimit);
  // The newest zone alone first, the answer most of the time; then the
  // eight newest zones, as often as not the answer (eight wherever the
  // blocks divide them: the newest block alone may hold only one or two);
  // then the newest group that admits n, eight to a step from the top (with
  // one group, that one), its newest block that does, and that block's
  // newest zone. Slots past the newest are dead, with caps of 0.
  const std::size_t last = used_ - 1;
  if (caps_[last] > n) return zones_[last];
  const Request r = requestOf(n);
  const std::size_t newest = newestSlots_;
  assert(newest == (last >= kBlock - 1 ? last - (kBlock - 1) : 0));
  unsigned lanes = above(caps_ + newest, r);
  if (lanes != 0) return zones_[newest + topLane(lanes)];
  std::size_t group = 0;
  if (last >= kGroup) {
    // The eight newest groups first, wherever the rows of eight divide
    // them, so that a search does not stop at a top row holding only the
    // few newest groups; then the rows of eight below them.
    std::size_t from = newestGroups_;
    assert(from == (last / kGroup >= kBlock ? last / kGroup - (kBlock - 1) : 0));
    lanes = above(groupCap_ + from, r);
    while (lanes == 0) {
      if (from == 0) return nullptr;
      const std::size_t row = (from - 1) / kBlock;
      lanes = above(groupCap_ + row * kBlock, r) & lanesThrough((from - 1) % kBlock);
      from = row * kBlock;
    }
    group = from + topLane(lanes);
  }
  lanes = above(blockCap_ + group * kBlock, r);
  if (lanes != 0) {
    const std::size_t block = group * kBlock + topLane(lanes);
    lanes = above(caps_ + block * kBlock, r);
    if (lanes != 0) return zones_[block * kBlock + topLane(lanes)];
  }
  // Only a kept slot's summaries may overstate; the search from the newest
  // slot up does not read them.
  return newestBelow(used_, n);
}

bool ZoneIndex::summariesHold() const noexcept {
  // A kept slot's summaries are put right when it is dropped.
  const std::size_t keptBlock = keptSlot_ == kNoSlot ? kNoSlot : keptSlot_ / kBlock;
  const std::size_t keptGroup = keptSlot_ == kNoSlot ? kNoSlot : keptSlot_ / kGroup;
  for (std::size_t b = 0; b < capacity_ / kBlock; ++b) {
    if (b != keptBlock && blockCap_[b] != largestOf(caps_ + b * kBlock)) return false;
  }
  for (std::size_t g = 0; g < groupRoom(capacity_); ++g) {
    const std::uint16_t largest = g < capacity_ / kGroup ? largestOf(blockCap_ + g * kBlock) : 0;
    if (g != keptGroup && groupCap_[g] != largest) return false;
  }
  return true;
}

std::uint32_t ZoneIndex::capOf(const Zone* z) const noexcept {
  return caps_[z->indexSlot];
}

bool ZoneIndex::holds(const Zone* z) const noexcept {
  return z->indexSlot < used_ && zones_[z->indexSlot] == z;
}

bool ZoneIndex::isZoneAddress(const void* p) const noexcept {
  for (std::size_t slot = 0; slot < used_; ++slot) {
    if (zones_[slot] == p) return p != nullptr;
  }
  return false;
}

void ZoneIndex::clear() noexcept {
  platform::pagesFree(zones_, bytesFor(capacity_));
  zones_ = nullptr;
  caps_ = nullptr;
  blockCap_ = nullptr;
  groupCap_ = nullptr;
  capacity_ = 0;
  setUsed(0);
  live_ = 0;
  keptSlot_ = kNoSlot;
}

}  // namespace hmem::store
