#include "store/zone_index.h"

#include "common/fault_injection.h"
#include "store/platform_calls.h"
#include "store/store.h"

namespace hmem::store {

namespace {
constexpr std::size_t kMinCapacity = 16;

// Both arrays live in one run of pages from the platform: the zones by
// slot, then the tree.
std::size_t bytesFor(std::size_t capacity) noexcept {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  return capacity * sizeof(Zone*) + 2 * capacity * sizeof(std::uint32_t);
}
}  // namespace

void ZoneIndex::setLeaf(std::size_t slot, std::uint32_t cap) noexcept {
  // Every request the index is asked about is at most the in-heap limit, so
  // caps above it all answer alike; clamping them lets most updates of a
  // roomy zone stop at its leaf.
  cap = cap > kInHeapLimit + 1 ? kInHeapLimit + 1 : cap;
  std::size_t i = capacity_ + slot;
  if (tree_[i] == cap) return;
  tree_[i] = cap;
  // Stop as soon as a parent's maximum does not change: most updates touch
  // only the lowest levels.
  for (i >>= 1; i >= 1; i >>= 1) {
    const std::uint32_t left = tree_[2 * i];
    const std::uint32_t right = tree_[2 * i + 1];
    const std::uint32_t best = left > right ? left : right;
    if (tree_[i] == best) break;
    tree_[i] = best;
  }
}

bool ZoneIndex::renumber() noexcept {
  // Grow when the live zones would fill more than half of the slots again,
  // so renumbering happens at most once per capacity/2 new zones.
  std::size_t capacity = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
  while ((live_ + 1) * 2 > capacity) capacity *= 2;

  Zone** zones = zones_;
  std::uint32_t* tree = tree_;
  if (capacity != capacity_) {
    if (faults::shouldFail(faults::Site::kIndexGrowth)) return false;
    void* room = platform::pagesAlloc(bytesFor(capacity));
    if (room == nullptr) return false;
    zones = static_cast<Zone**>(room);
    tree = reinterpret_cast<std::uint32_t*>(zones + capacity);
  }

  // Live zones keep their order, packed from slot 0. Packing in place is safe
  // because a zone only ever moves to a lower slot.
  std::size_t packed = 0;
  for (std::size_t slot = 0; slot < used_; ++slot) {
    Zone* z = zones_[slot];
    if (z == nullptr) continue;
    const std::uint32_t cap = tree_[capacity_ + slot];
    zones[packed] = z;
    tree[capacity + packed] = cap;
    z->indexSlot = static_cast<std::uint32_t>(packed);
    ++packed;
  }
  for (std::size_t slot = packed; slot < capacity; ++slot) {
    zones[slot] = nullptr;
    tree[capacity + slot] = 0;
  }
  for (std::size_t i = capacity - 1; i >= 1; --i) {
    const std::uint32_t left = tree[2 * i];
    const std::uint32_t right = tree[2 * i + 1];
    tree[i] = left > right ? left : right;
  }
  tree[0] = 0;

  if (zones != zones_) platform::pagesFree(zones_, bytesFor(capacity_));
  zones_ = zones;
  tree_ = tree;
  capacity_ = capacity;
  used_ = packed;
  return true;
}

bool ZoneIndex::add(Zone* z, std::uint32_t cap) noexcept {
  if (used_ == capacity_ && !renumber()) return false;
  const std::size_t slot = used_++;
  zones_[slot] = z;
  z->indexSlot = static_cast<std::uint32_t>(slot);
  setLeaf(slot, cap);
  ++live_;
  return true;
}

void ZoneIndex::remove(Zone* z) noexcept {
  const std::size_t slot = z->indexSlot;
  zones_[slot] = nullptr;
  setLeaf(slot, 0);
  --live_;
  // The newest slots free up as their zones go, which keeps a zone that is
  // created and destroyed over and over from using up the slots.
  while (used_ > 0 && zones_[used_ - 1] == nullptr) --used_;
}

void ZoneIndex::update(const Zone* z, std::uint32_t cap) noexcept {
  setLeaf(z->indexSlot, cap);
}

Zone* ZoneIndex::rightmostBelow(std::size_t bound, std::uint32_t key) const noexcept {
  if (bound == 0 || tree_[1] < key) return nullptr;
  std::size_t i = capacity_ + bound - 1;
  for (;;) {
    if (tree_[i] >= key) {
      while (i < capacity_) i = tree_[2 * i + 1] >= key ? 2 * i + 1 : 2 * i;
      return zones_[i - capacity_];
    }
    // Step to the subtree just left of i: climb while i is a left child.
    while (i > 1 && (i & 1) == 0) i >>= 1;
    if (i == 1) return nullptr;
    --i;
  }
}

Zone* ZoneIndex::newestAdmitting(std::uint32_t n) const noexcept {
  return rightmostBelow(used_, n + 1);
}

Zone* ZoneIndex::olderAdmitting(const Zone* z, std::uint32_t n) const noexcept {
  return rightmostBelow(z->indexSlot, n + 1);
}

std::uint32_t ZoneIndex::capOf(const Zone* z) const noexcept {
  return tree_[capacity_ + z->indexSlot];
}

bool ZoneIndex::holds(const Zone* z) const noexcept {
  return z->indexSlot < used_ && zones_[z->indexSlot] == z;
}

void ZoneIndex::clear() noexcept {
  platform::pagesFree(zones_, bytesFor(capacity_));
  zones_ = nullptr;
  tree_ = nullptr;
  capacity_ = 0;
  used_ = 0;
  live_ = 0;
}

}  // namespace hmem::store
