// The admission index: finds the newest heap zone that admits a request
// without walking the zone list.
//
// Requests are at most the in-heap limit, so caps are kept clamped to one
// above it (capOf reports the clamped figure). A cap may be higher than the
// zone's true figure (the store lowers it lazily, when a search finds the
// zone no longer admits), never lower.
//
// Each live zone owns a slot; slots are handed out in creation order, so a
// higher slot is a newer zone. A max segment tree over the slots holds each
// zone's admission figure, the smallest request size it refuses ("cap": it
// admits n exactly when n < cap). Finding the newest zone that admits n is a
// search for the rightmost slot whose cap exceeds n: O(log zones), the same
// answer as walking the list from its head.
//
// Destroyed zones leave dead slots behind; when the slots run out the live
// zones are renumbered in order (and the arrays grown when more than half are
// live), so the cost stays amortised O(1) per zone created.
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
  Zone* newestAdmitting(std::uint32_t n) const noexcept;
  // The newest zone older than z with cap > n, or null.
  Zone* olderAdmitting(const Zone* z, std::uint32_t n) const noexcept;

  std::uint32_t capOf(const Zone* z) const noexcept;
  bool holds(const Zone* z) const noexcept;
  std::size_t liveCount() const noexcept { return live_; }
  // Forgets every zone and gives the arrays back.
  void clear() noexcept;

 private:
  Zone* rightmostBelow(std::size_t bound, std::uint32_t key) const noexcept;
  bool renumber() noexcept;
  void setLeaf(std::size_t slot, std::uint32_t cap) noexcept;

  Zone** zones_ = nullptr;         // by slot; null for a dead slot
  std::uint32_t* tree_ = nullptr;  // 2 * capacity_ entries; leaves at [capacity_, 2 * capacity_)
  std::size_t capacity_ = 0;       // a power of two
  std::size_t used_ = 0;           // slots handed out so far
  std::size_t live_ = 0;
};

}  // namespace hmem::store

#endif  // HMEM_STORE_ZONE_INDEX_H
