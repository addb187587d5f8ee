// The admission index: finds the newest heap zone that admits a request
// without walking the zone list.
//
// Each live zone owns a slot; slots are handed out in creation order, so a
// higher slot is a newer zone. The index keeps each zone's admission
// figure, the smallest request size it refuses ("cap": it admits n exactly
// when n < cap), in a flat array of 16-bit caps, and for every group of 64
// slots a figure at least as high as the group's largest cap. Finding the
// newest zone that admits n is a scan from the newest slot down: whole
// groups whose figure does not exceed n are passed over with one load, and
// inside a group the caps are compared eight at a time. The answer is the
// same as walking the zone list from its head.
//
// A group's figure may stay above its true largest cap after caps fall
// (updates only ever raise it); the scan that finds no zone in such a group
// lowers it to the truth, so the cost of a stale figure is paid once.
//
// Requests are at most the in-heap limit, so caps are clamped to one above
// it (capOf reports the clamped figure). Destroyed zones leave dead slots
// behind (cap 0); when the slots run out the live zones are renumbered in
// order (and the arrays grown when more than half are live), so the cost
// stays amortised O(1) per zone created.
#ifndef HMEM_STORE_ZONE_INDEX_H
#define HMEM_STORE_ZONE_INDEX_H

#include <cstddef>
#include <cstdint>

namespace hmem::store {

struct Zone;

class ZoneIndex {
 public:
  // Makes z the newest zone. False when there is no room for it.
  bool add(Zone* z, std::uint32_t cap) noexcept;
  void remove(Zone* z) noexcept;
  void update(const Zone* z, std::uint32_t cap) noexcept;
  // The newest zone with cap > n, or null.
  Zone* newestAdmitting(std::uint32_t n) noexcept;
  // The newest zone older than z with cap > n, or null.
  Zone* olderAdmitting(const Zone* z, std::uint32_t n) noexcept;

  // Calls each(z) for every live zone, in slot order (oldest first). The
  // zones come from one flat array, so their records are fetched side by
  // side rather than one after another along the zone list.
  template <typename Each>
  void forEachZone(Each each) const {
    for (std::size_t slot = 0; slot < used_; ++slot) {
      if (slot + 8 < used_) __builtin_prefetch(zones_[slot + 8]);
      if (zones_[slot] != nullptr) each(zones_[slot]);
    }
  }

  std::uint32_t capOf(const Zone* z) const noexcept;
  bool holds(const Zone* z) const noexcept;
  // Whether p is the address of a live zone: a scan of the slots that
  // compares addresses and never reads the memory at p.
  bool isZoneAddress(const void* p) const noexcept;
  std::size_t liveCount() const noexcept { return live_; }
  // Forgets every zone and gives the arrays back.
  void clear() noexcept;

  static constexpr std::size_t kGroup = 64;

 private:
  // The newest zone below slot `bound` with cap > n, or null.
  Zone* newestBelow(std::size_t bound, std::uint32_t n) noexcept;
  bool renumber() noexcept;

  Zone** zones_ = nullptr;             // by slot; null for a dead slot
  std::uint16_t* caps_ = nullptr;      // by slot; 0 for a dead slot
  std::uint16_t* groupCap_ = nullptr;  // by group: at least its largest cap
  std::size_t capacity_ = 0;           // slots; a multiple of kGroup
  std::size_t used_ = 0;               // slots handed out so far
  std::size_t live_ = 0;
};

}  // namespace hmem::store

#endif  // HMEM_STORE_ZONE_INDEX_H
