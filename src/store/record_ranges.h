// The record ranges: which addresses are record slots of the pool's blocks,
// so a handle can be told from any other address without reading it.
//
// The address space is cut into 16 KiB chunks. Each pool block enters every
// chunk it touches into an open-addressed table, so a lookup hashes the
// chunk of the address and checks the few ranges found there: constant time
// however many blocks exist. Slots are written once (release) and read
// lock-free (acquire); ranges are added only under the manager lock, which
// serializes the writers.
#ifndef HMEM_STORE_RECORD_RANGES_H
#define HMEM_STORE_RECORD_RANGES_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hmem::store {

// A range of equal objects, with its stride split as 2^shift times an odd
// factor, so that "is the offset a multiple of the stride" needs no
// division: the offset's low `shift` bits are zero, and the rest times the
// factor's inverse modulo 2^64 is at most (2^64 - 1) / odd exactly when the
// odd factor divides it.
struct ObjectRange {
  std::uintptr_t base;
  std::uintptr_t end;
  unsigned shift;
  std::uint64_t oddInverse;
  std::uint64_t quotientLimit;

  bool holdsObjectAt(std::uintptr_t a) const noexcept {
    if (a < base || a >= end) return false;
    const std::uint64_t offset = a - base;
    if ((offset & ((std::uint64_t{1} << shift) - 1)) != 0) return false;
    return (offset >> shift) * oddInverse <= quotientLimit;
  }
};

class RecordRanges {
 public:
  static constexpr unsigned kChunkShift = 14;
  static constexpr std::size_t kMaxRanges = 1024;
  static constexpr std::size_t kSlotCount = 4096;  // power of two, > 2 * chunks in use

  // Registers `count` objects of `stride` bytes from `base`; false when the
  // table is full (the range is then not recognised). Under the manager lock.
  bool add(const void* base, std::size_t count, std::size_t stride) noexcept;
  // Whether p is an object slot of a registered range. Lock-free.
  bool holds(const void* p) const noexcept;
  // Forgets every range; only with no other thread inside the library.
  void clear() noexcept;

 private:
  static std::size_t slotOf(std::uint64_t chunk) noexcept;

  std::array<ObjectRange, kMaxRanges> ranges_{};
  std::size_t rangeCount_ = 0;
  // (chunk number << 16) | (range index + 1); 0 marks an empty slot.
  std::array<std::atomic<std::uint64_t>, kSlotCount> slots_{};
  std::size_t slotsUsed_ = 0;
};

static_assert((RecordRanges::kSlotCount & (RecordRanges::kSlotCount - 1)) == 0);
static_assert(RecordRanges::kMaxRanges < 0xFFFF);

}  // namespace hmem::store

#endif  // HMEM_STORE_RECORD_RANGES_H
