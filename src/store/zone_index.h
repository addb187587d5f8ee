// The admission index: finds the newest heap zone that admits a request
// without walking the zone list.
//
// Each live zone owns a slot; slots are handed out in creation order, so a
// higher slot is a newer zone. The index keeps each zone's admission
// figure, the smallest request size it refuses ("cap": it admits n exactly
// when n < cap), in a flat array of 16-bit caps, kept exact by the store.
// Above the caps stand two levels of summaries, exact too: for every block
// of eight slots its largest cap, and for every group of eight blocks (64
// slots) its largest block figure. Every step of a search compares eight
// figures with the request at once and takes the highest one above it: the
// newest slot's block first, then the blocks of its group below it, then
// the groups below that, eight groups to a step, and from the group found
// down through its blocks to a cap. A search passes over full zones eight
// blocks or eight groups at a time, never one by one, and its answer is the
// one walking the zone list from its head gives.
//
// A cap that rises raises the summaries above it; one that falls from its
// block's largest figure has the block's figure (and, when that was its
// group's largest, the group's) taken again from the eight beneath it.
//
// Requests are at most the in-heap limit, so caps are clamped to one above
// it (capOf reports the clamped figure). Destroyed zones leave dead slots
// behind (cap 0); when the slots run out the live zones are renumbered in
// order (and the arrays grown when more than half are live), so the cost
// stays amortised O(1) per zone created.
#ifndef HMEM_STORE_ZONE_INDEX_H
#define HMEM_STORE_ZONE_INDEX_H

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "store/zone.h"

namespace hmem::store {

class ZoneIndex {
 public:
  // Makes z the newest zone. False when there is no room for it.
  bool add(Zone* z, std::uint32_t cap) noexcept;
  void remove(Zone* z) noexcept;
  // The zone destroyed last leaves the index as remove has it leave, but
  // when it is the newest its slot stays kept for the next zone made
  // (`readd`), which then takes it without a search of the slots or a
  // change to the summaries above it (the block and group holding the
  // newest slot are never read through their summaries). One slot at most
  // is kept: `dropKeptSlot` gives it up, as the destruction of another
  // zone must first.
  void removeKeepingSlot(Zone* z) noexcept;
  bool readd(Zone* z, std::uint32_t cap) noexcept;
  void dropKeptSlot() noexcept;
  void update(const Zone* z, std::uint32_t cap) noexcept {
    const std::size_t slot = z->indexSlot;
    const std::uint16_t c = clampCap(cap);
    const std::uint16_t old = caps_[slot];
    if (c == old) return;
    caps_[slot] = c;
    std::uint16_t& block = blockCap_[slot / kBlock];
    if (c > block) {
      block = c;
      std::uint16_t& group = groupCap_[slot / kGroup];
      if (c > group) group = c;
    } else if (old == block && c < old) {
      fallen(slot, old);
    }
  }
  // update for a figure that cannot have fallen (a block freed).
  // Both take the figure clamped already (at most kCapLimit).
  [[gnu::always_inline]] void raise(const Zone* z, std::uint32_t cap) noexcept {
    const std::size_t slot = z->indexSlot;
    assert(cap <= kCapLimit);
    const auto c = static_cast<std::uint16_t>(cap);
    assert(c >= caps_[slot] && "a figure that rises");
    if (c == caps_[slot]) return;
    caps_[slot] = c;
    std::uint16_t& block = blockCap_[slot / kBlock];
    if (c <= block) return;
    block = c;
    std::uint16_t& group = groupCap_[slot / kGroup];
    if (c > group) group = c;
  }
  // update for a figure that cannot have risen (a block placed).
  [[gnu::always_inline]] void lower(const Zone* z, std::uint32_t cap) noexcept {
    const std::size_t slot = z->indexSlot;
    assert(cap <= kCapLimit);
    const auto c = static_cast<std::uint16_t>(cap);
    const std::uint16_t old = caps_[slot];
    assert(c <= old && "a figure that falls");
    if (c == old) return;
    caps_[slot] = c;
    if (old == blockCap_[slot / kBlock]) fallen(slot, old);
  }
  // The newest zone with cap > n, or null; n is at most the in-heap limit.
  Zone* newestAdmitting(std::uint32_t n) const noexcept { return live_ == 0 ? nullptr : newest(n); }
  // The newest zone older than z with cap > n, or null.
  Zone* olderAdmitting(const Zone* z, std::uint32_t n) const noexcept {
    return z->indexSlot == 0 ? nullptr : newestBelow(z->indexSlot, n);
  }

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
  // Whether every summary is the largest figure beneath it: for the checker.
  bool summariesHold() const noexcept;

  static constexpr std::size_t kBlock = 8;
  static constexpr std::size_t kGroup = kBlock * kBlock;
  // Caps above every request the index is asked about all answer alike.
  static constexpr std::uint16_t kCapLimit = kInHeapLimit + 1;

 private:
  static std::uint16_t clampCap(std::uint32_t cap) noexcept {
    return static_cast<std::uint16_t>(cap > kCapLimit ? kCapLimit : cap);
  }
  // The newest zone below slot `bound` (> 0) with cap > n, or null.
  Zone* newestBelow(std::size_t bound, std::uint32_t n) const noexcept;
  // The same below used_, from the groups down.
  Zone* newest(std::uint32_t n) const noexcept;
  // The summaries above `slot`, whose cap fell from `old`, its block's
  // largest figure.
  void fallen(std::size_t slot, std::uint16_t old) noexcept;
  bool renumber() noexcept;
  // Sets used_, and with it where a search starts.
  void setUsed(std::size_t used) noexcept {
    used_ = used;
    const std::size_t top = used == 0 ? 0 : (used - 1) / kGroup;
    newestSlots_ = used > kBlock ? used - kBlock : 0;
    newestGroups_ = top >= kBlock ? top - (kBlock - 1) : 0;
  }
  // Gives up the dead slots at the top.
  void trimUsed() noexcept {
    std::size_t used = used_;
    while (used > 0 && zones_[used - 1] == nullptr) --used;
    setUsed(used);
  }
  // Gives z the dead slot `slot`; its cap is still to be set.
  void place(std::size_t slot, Zone* z) noexcept;

  Zone** zones_ = nullptr;             // by slot; null for a dead slot
  std::uint16_t* caps_ = nullptr;      // by slot; 0 for a dead slot
  std::uint16_t* blockCap_ = nullptr;  // by block: its largest cap
  std::uint16_t* groupCap_ = nullptr;  // by group: its largest block figure
  std::size_t capacity_ = 0;           // slots; a multiple of kGroup
  std::size_t used_ = 0;               // slots handed out so far
  // Where a search starts, kept with used_ (setUsed): the first of the
  // eight newest slots and of the eight newest groups (0 with fewer).
  std::size_t newestSlots_ = 0;
  std::size_t newestGroups_ = 0;
  std::size_t live_ = 0;
  std::size_t keptSlot_ = kNoSlot;  // the newest slot, dead and kept
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
};

static_assert(ZoneIndex::kCapLimit <= 0x7FFF, "caps compare as signed 16-bit lanes");

}  // namespace hmem::store

#endif  // HMEM_STORE_ZONE_INDEX_H
