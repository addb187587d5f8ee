/*
 * Registering a range precomputes its divisibility test, then enters its index in one slot per
 * chunk touched. A lookup probes from the chunk's hash until a range accepts the address or an
 * empty slot ends the search. No slot is freed singly, so probe runs stay unbroken until all are
 * cleared.
 */
#include "store/record_ranges.h"

namespace hmem::store {

namespace {

// A zero stride would loop forever here, so add() refuses it; 48 splits into shift 4 and odd 3.
ObjectRange makeRange(std::uintptr_t begin, std::uintptr_t end, std::size_t stride) noexcept {
  unsigned shift = 0;
  std::uint64_t odd = stride;
  while ((odd & 1) == 0) {
    odd >>= 1;
    ++shift;
  }
  // Newton's iteration doubles the correct low bits of the inverse each step.
  std::uint64_t inverse = odd;
  // An odd number is its own inverse modulo 8: 3 correct bits, doubled five times, exceed the 64
  // needed.
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return ObjectRange{begin, end, shift, inverse, UINT64_MAX / odd};
}

}  // namespace

std::size_t RecordRanges::slotOf(std::uint64_t chunk) noexcept {
  // Fibonacci hashing spreads consecutive chunks over the table.
  return static_cast<std::size_t>((chunk * 0x9E3779B97F4A7C15ull) >> 52) & (kSlotCount - 1);
}

bool RecordRanges::add(const void* base, std::size_t count, std::size_t stride) noexcept {
  if (base == nullptr || count == 0 || stride == 0) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t end = begin + count * stride;
  const std::uint64_t firstChunk = begin >> kChunkShift;
  const std::uint64_t lastChunk = (end - 1) >> kChunkShift;
  if (rangeCount_ == kMaxRanges) return false;
  // At least half the slots stay empty, so every probe ends; refusing before any write leaves the
  // table unchanged.
  if (slotsUsed_ + (lastChunk - firstChunk + 1) > kSlotCount / 2) return false;

  const std::size_t index = rangeCount_++;
  ranges_[index] = makeRange(begin, end, stride);
  for (std::uint64_t chunk = firstChunk; chunk <= lastChunk; ++chunk) {
    std::size_t slot = slotOf(chunk);
    while (slots_[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & (kSlotCount - 1);
    // The range is written before the slot that publishes it.
    slots_[slot].store((chunk << 16) | (index + 1), std::memory_order_release);
    ++slotsUsed_;
  }
  return true;
}

bool RecordRanges::holds(const void* p) const noexcept {
  if (p == nullptr) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t chunk = a >> kChunkShift;
  for (std::size_t slot = slotOf(chunk);; slot = (slot + 1) & (kSlotCount - 1)) {
    const std::uint64_t value = slots_[slot].load(std::memory_order_acquire);
    if (value == 0) return false;
    if ((value >> 16) != chunk) continue;
    const ObjectRange& range = ranges_[static_cast<std::size_t>(value & 0xFFFF) - 1];
    // Ranges may share a chunk through separate slots, so a miss keeps probing.
    if (range.holdsObjectAt(a)) return true;
  }
}

void RecordRanges::clear() noexcept {
  for (auto& slot : slots_) slot.store(0, std::memory_order_relaxed);
  // Old entries in ranges_ can stay, since no slot names them now.
  rangeCount_ = 0;
  slotsUsed_ = 0;
}

}  // namespace hmem::store
