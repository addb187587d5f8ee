// A zone: the constants that size zones and charge their budgets, and the
// zone record.
#ifndef HMEM_STORE_ZONE_H
#define HMEM_STORE_ZONE_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "store/platform/platform.h"
#include "store/record.h"

namespace hmem::store {

// Zone constants.
inline constexpr std::uint32_t kInHeapLimit = 8192;
inline constexpr std::uint32_t kZoneMaximum = 261120;  // 0x3FC00, a zone's nominal size
inline constexpr std::uint32_t kHeapSlack = 256;
// What a zone's budget is charged for the zone itself. It is a fixed
// figure, not sizeof(Zone): the budget is a promise about what a zone
// admits, the same on every platform and in every build, while the record
// (and the platform heap's own overhead) differs between 32 and 64 bits and
// between the real heaps and the stand-ins. The budget only decides what a
// zone tries; the heap's own refusal decides what fits.
inline constexpr std::uint32_t kZoneOverhead = 40;
inline constexpr std::uint32_t kZoneBudget = kZoneMaximum - kZoneOverhead;  // 261,080
inline constexpr std::uint32_t kBlockOverhead = 16;

// Zone: a heap zone (one private heap) or the global zone (movable global
// memory objects, and the home of every empty handle).
//
//   heap         the zone's heap; null for the global zone.
//   freeBytes    heap zones: the remaining byte budget, starting at 261,080;
//                each block is charged its size plus 16.
//   largestFree  heap zones: estimate of the largest block still placeable.
//   handles      first record of the zone's handle list.
//   next, prev   older and newer neighbours in the zone list (newest first).
//                The list is doubly linked so a zone leaves it in O(1).
//   blockCount   blocks allocated in the zone now.
//   budgetDebt   heap zones: block overhead charged beyond the budget. A
//                block admitted when less than 16 bytes of budget would be
//                left takes the budget to 0 instead of wrapping it; credits
//                pay the debt back first, so the accounting stays exact.
//   indexSlot    the zone's position in the admission index.
//   emptying     set while a compaction empties the zone (see below).
//   purgeable    records on the handle list with the purgeable bit set. A
//                purge of a zone where this is 0 frees nothing, so it is
//                skipped, walk and all.
//   fitLimit     heap zones: while not kFitUnknown, no request above it can
//                be placed in the heap (as the platform reports, or as a
//                failed request shows: a heap that cannot place n bytes
//                cannot place more), and nothing in the zone is purgeable.
//                Learnt when an allocation fails; raised (or forgotten, when
//                the platform cannot tell) when a block leaves the heap, and
//                forgotten when a record becomes purgeable. The admission
//                index leaves such zones out for larger requests, which is
//                exactly what trying them would come to: a failed call, a
//                purge that frees nothing, a failed retry.
//   oversize     heap zones: what the blocks above the in-heap limit (grown
//                there in place) charge the budget. The rest of what the
//                budget is charged is what the zone's blocks would charge
//                the zones a compaction moves them to.
//   lockedSeen   heap zones: a record a compaction saw locked on the list,
//                or null. While it is still on the list and still locked it
//                shows, without a walk, that the zone cannot be emptied.
//   unlockedSeen heap zones: the compaction's lock epoch in which the list
//                was walked and held no locked record (0: never). It stays
//                true while the epoch stands (see compaction.cpp).
//   fitCap       heap zones: the ceiling the fit limit puts on the zone's
//                admission figure as the index keeps it, one above the
//                in-heap limit while the limit is unknown or above it:
//                fitLimit + 1 at most, kept with it (setFitLimit), so that
//                placing a block clamps the figure with one comparison.
//
// A heap zone's own record is allocated from its heap, so destroying the
// heap frees the record with it. The global zone is a static object that is
// never on the zone list and never destroyed.
struct Zone {
  platform::HeapId heap;
  std::uint32_t freeBytes;
  std::uint32_t largestFree;
  HandleRecord* handles;
  Zone* next;
  Zone* prev;
  std::uint32_t blockCount;
  std::uint32_t budgetDebt;
  std::uint32_t indexSlot;
  std::uint32_t purgeable;
  std::uint32_t fitLimit;
  std::uint32_t oversize;
  HandleRecord* lockedSeen;
  std::uint64_t unlockedSeen;
  // Set while a compaction moves the zone's blocks out: placement passes the
  // zone over.
  bool emptying;
  std::uint16_t fitCap;  // in what would be padding
};

inline constexpr std::uint32_t kFitUnknown = 0xFFFFFFFFu;

// The ceiling a fit limit puts on the index's figure.
inline std::uint16_t fitCapOf(std::uint32_t limit) noexcept {
  return static_cast<std::uint16_t>(limit < kInHeapLimit ? limit + 1 : kInHeapLimit + 1);
}

// The fit limit and its ceiling, together.
inline void setFitLimit(Zone* z, std::uint32_t limit) noexcept {
  z->fitLimit = limit;
  z->fitCap = fitCapOf(limit);
}

static_assert(std::is_standard_layout_v<Zone>);
static_assert(offsetof(Zone, heap) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(Zone) == 88, "64-bit zone layout: the fit ceiling in the padding");
#endif
static_assert(kZoneBudget == 261080);
static_assert(kInHeapLimit < kZoneBudget, "any in-heap request fits a fresh zone's budget");

}  // namespace hmem::store

#endif  // HMEM_STORE_ZONE_H
