#include "store/zone_index.h"

#include <cstring>

#include "common/fault_injection.h"
#include "store/platform_calls.h"
#include "store/store.h"

namespace hmem::store {

namespace {

constexpr std::size_t kMinCapacity = 64;
static_assert(kMinCapacity % ZoneIndex::kGroup == 0);

constexpr std::uint16_t kCapLimit = kInHeapLimit + 1;
static_assert(kCapLimit <= 0xFFFF);

std::uint16_t clampCap(std::uint32_t cap) noexcept {
  // Every request the index is asked about is at most the in-heap limit, so
  // caps above it all answer alike.
  return static_cast<std::uint16_t>(cap > kCapLimit ? kCapLimit : cap);
}

// The three arrays live in one run of pages from the platform: zones by
// slot, caps by slot, then the groups' figures.
std::size_t bytesFor(std::size_t capacity) noexcept {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  return capacity * sizeof(Zone*) + capacity * sizeof(std::uint16_t) +
         capacity / ZoneIndex::kGroup * sizeof(std::uint16_t);
}

}  // namespace

bool ZoneIndex::renumber() noexcept {
  // Grow when the live zones would fill more than half of the slots again,
  // so renumbering happens at most once per capacity/2 new zones.
  std::size_t capacity = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
  while ((live_ + 1) * 2 > capacity) capacity *= 2;

  Zone** zones = zones_;
  std::uint16_t* caps = caps_;
  std::uint16_t* groupCap = groupCap_;
  if (capacity != capacity_) {
    if (faults::shouldFail(faults::Site::kIndexGrowth)) return false;
    void* room = platform::pagesAlloc(bytesFor(capacity));
    if (room == nullptr) return false;
    zones = static_cast<Zone**>(room);
    caps = reinterpret_cast<std::uint16_t*>(zones + capacity);
    groupCap = caps + capacity;
  }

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
  for (std::size_t g = 0; g < capacity / kGroup; ++g) {
    std::uint16_t best = 0;
    for (std::size_t i = g * kGroup; i < (g + 1) * kGroup; ++i)
      best = caps[i] > best ? caps[i] : best;
    groupCap[g] = best;
  }

  if (zones != zones_) platform::pagesFree(zones_, bytesFor(capacity_));
  zones_ = zones;
  caps_ = caps;
  groupCap_ = groupCap;
  capacity_ = capacity;
  used_ = packed;
  return true;
}

bool ZoneIndex::add(Zone* z, std::uint32_t cap) noexcept {
  if (used_ == capacity_ && !renumber()) return false;
  const std::size_t slot = used_++;
  zones_[slot] = z;
  z->indexSlot = static_cast<std::uint32_t>(slot);
  ++live_;
  update(z, cap);
  return true;
}

void ZoneIndex::remove(Zone* z) noexcept {
  const std::size_t slot = z->indexSlot;
  zones_[slot] = nullptr;
  caps_[slot] = 0;
  --live_;
  // The newest slots free up as their zones go, which keeps a zone that is
  // created and destroyed over and over from using up the slots.
  while (used_ > 0 && zones_[used_ - 1] == nullptr) --used_;
}

void ZoneIndex::update(const Zone* z, std::uint32_t cap) noexcept {
  const std::size_t slot = z->indexSlot;
  const std::uint16_t c = clampCap(cap);
  caps_[slot] = c;
  std::uint16_t& group = groupCap_[slot / kGroup];
  if (c > group) group = c;
}

namespace {

// Eight caps side by side, compared in one step (GCC's and Clang's vector
// types: SSE2 on x86, the plain loop's code elsewhere).
using Caps8 = std::uint16_t __attribute__((vector_size(16)));

// Vectors go by reference: by value, their passing would depend on whether
// the target has SSE (32-bit x86 builds may not).
void eightCaps(const std::uint16_t* at, Caps8& c) noexcept {
  std::memcpy(&c, at, sizeof c);
}

bool anyAbove(const Caps8& c, const Caps8& limit) noexcept {
  const auto above = c > limit;
  std::uint64_t words[2];
  static_assert(sizeof above == sizeof words);
  std::memcpy(words, &above, sizeof words);
  return (words[0] | words[1]) != 0;
}

std::uint16_t largestOf(const Caps8& c) noexcept {
  std::uint16_t best = 0;
  for (int i = 0; i < 8; ++i) best = c[i] > best ? c[i] : best;
  return best;
}

}  // namespace

Zone* ZoneIndex::newestBelow(std::size_t bound, std::uint32_t n) noexcept {
  // Requests are at most the in-heap limit, caps at most one above it.
  const Caps8 limit = Caps8{} + static_cast<std::uint16_t>(n > kCapLimit ? kCapLimit : n);
  // Slots [g * kGroup, bound) of each group, newest group first.
  while (bound > 0) {
    const std::size_t g = (bound - 1) / kGroup;
    const std::size_t first = g * kGroup;
    if (groupCap_[g] > n) {
      Caps8 passed{};  // the largest caps of the blocks of eight passed over
      std::size_t slot = bound;
      // Eight at a time while whole blocks of eight remain above `first`.
      while (slot >= first + 8) {
        Caps8 c;
        eightCaps(caps_ + slot - 8, c);
        if (anyAbove(c, limit)) break;
        passed = c > passed ? c : passed;
        slot -= 8;
      }
      std::uint16_t best = 0;
      while (slot > first) {
        --slot;
        if (caps_[slot] > n) return zones_[slot];
        best = caps_[slot] > best ? caps_[slot] : best;
      }
      // Nothing in the group: when every live slot of it was scanned, its
      // figure becomes the truth (slots from used_ up are dead, cap 0).
      if (bound == first + kGroup || bound >= used_) {
        const std::uint16_t blocks = largestOf(passed);
        groupCap_[g] = blocks > best ? blocks : best;
      }
    }
    bound = first;
  }
  return nullptr;
}

Zone* ZoneIndex::newestAdmitting(std::uint32_t n) noexcept {
  return newestBelow(used_, n);
}

Zone* ZoneIndex::olderAdmitting(const Zone* z, std::uint32_t n) noexcept {
  return newestBelow(z->indexSlot, n);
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
  groupCap_ = nullptr;
  capacity_ = 0;
  used_ = 0;
  live_ = 0;
}

}  // namespace hmem::store
