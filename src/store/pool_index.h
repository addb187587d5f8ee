// The record pool's blocks by address: which pool block may hold an address,
// found in a few instructions whatever the number of blocks, and without
// reading memory anywhere but here. Every disposal asks it of a host's
// handle before reading the record, so it must refuse what is not a record
// without touching the address, and answer quickly for what is.
//
// The address space is cut into granules of kPoolBlockBytes. A pool block is
// kPoolBlockBytes long, so at most one block starts in any granule, and a
// block's records reach at most into the granule after the one it starts in.
// The block that may hold p is therefore the one starting in p's granule at
// or below p, or else the one starting in the granule before. Each granule a
// block touches has a slot naming both: the block starting in it and the one
// starting in the granule before, so one slot answers, then the bounds of the
// records themselves.
//
// The slots are an open-addressed table keyed by granule. A granule's home
// slot is its number modulo the table's size: a heap's blocks lie in
// consecutive granules, which take consecutive slots and so never meet one
// another, and probing is linear. A block adds at most two keys, and the
// table has room for more than twice the keys the pool's blocks can add, so
// a probe meets few occupied slots, and one always ends at an empty one.
// Blocks are only ever added; the whole index goes with the pool.
#ifndef HMEM_STORE_POOL_INDEX_H
#define HMEM_STORE_POOL_INDEX_H

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "store/record.h"

namespace hmem::store {

class PoolBlockIndex {
 public:
  // The bytes of a block that hold records: an address past them, in the
  // block's tail that no record fills, is no record's.
  static constexpr std::uintptr_t kRecordBytes = kRecordsPerPoolBlock * sizeof(HandleRecord);
  static constexpr std::size_t kSlotBits = 11;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  // How many blocks the index can take; the pool never has more.
  static constexpr std::size_t kCapacity = kSlots / 5;

  // One granule's blocks; `key` is the granule + 1, 0 in an empty slot.
  struct Slot {
    std::uintptr_t key;
    const HandleRecord* starting;  // the block starting in the granule
    const HandleRecord* previous;  // the block starting in the granule before
  };
  // The slots live where the index's owner puts them (all zero to start):
  // the library's own table is zero-initialised memory of its own.
  using Table = std::array<Slot, kSlots>;

  constexpr explicit PoolBlockIndex(Table* table) noexcept : slots_(table) {}

  // Forgets every block; the table is left all zero. Only the runs of
  // slots written are cleared: the rest may never have been touched, and
  // clearing them would make pages of it resident for nothing.
  void clear() noexcept {
    for (std::uint32_t runs = written_; runs != 0; runs &= runs - 1) {
      Slot* const first = slots_->data() + static_cast<std::size_t>(std::countr_zero(runs)) * kRun;
      std::fill(first, first + kRun, Slot{});
    }
    written_ = 0;
    count_ = 0;
  }

  // Adds a pool block (the address of its first record); kCapacity blocks
  // at most, which the caller keeps to.
  void add(const HandleRecord* block) noexcept {
    assert(count_ < kCapacity && "no more blocks than the index was sized for");
    const std::uintptr_t g = granuleOf(address(block));
    slotKeyed(g).starting = block;
    slotKeyed(g + 1).previous = block;
    ++count_;
  }

  // The pool block whose records' bytes hold p, or null. Reads nothing at p.
  const HandleRecord* blockHolding(const void* p) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const Slot& s = (*slots_)[find(granuleOf(a))];
    // A block the slot lacks is null, which seems to hold p only when p
    // lies below kRecordBytes, in granule 0: no block starts before it, so
    // null is then the answer anyway.
    if (a - address(s.starting) < kRecordBytes) return s.starting;
    if (a - address(s.previous) < kRecordBytes) return s.previous;
    return nullptr;
  }

 private:
  static constexpr std::size_t kMask = kSlots - 1;
  static constexpr std::size_t kRun = kSlots / 32;
  static constexpr int kGranuleShift = std::countr_zero(kPoolBlockBytes);
  static_assert(std::has_single_bit(kPoolBlockBytes), "granules are a power of two");
  // At most one block starts in a granule, and its records reach no further
  // than the next granule.
  static_assert(kRecordBytes <= kPoolBlockBytes);

  static std::uintptr_t address(const HandleRecord* block) noexcept {
    return reinterpret_cast<std::uintptr_t>(block);
  }
  static std::uintptr_t granuleOf(std::uintptr_t a) noexcept { return a >> kGranuleShift; }
  static std::size_t home(std::uintptr_t granule) noexcept {
    return static_cast<std::size_t>(granule & kMask);
  }
  // The slot of granule g, or the empty one where its probe ends.
  std::size_t find(std::uintptr_t g) const noexcept {
    const std::uintptr_t key = g + 1;
    // The home slot nearly always holds the key: one compare then.
    for (std::size_t i = home(g);; i = (i + 1) & kMask) {
      const std::uintptr_t k = (*slots_)[i].key;
      if (k == key) [[likely]]
        return i;
      if (k == 0) return i;
    }
  }
  Slot& slotKeyed(std::uintptr_t g) noexcept {
    const std::size_t i = find(g);
    written_ |= std::uint32_t{1} << (i / kRun);
    Slot& s = (*slots_)[i];
    s.key = g + 1;
    return s;
  }

  Table* slots_;
  std::uint32_t written_ = 0;  // the runs of kRun slots written since cleared
  std::size_t count_ = 0;
};

}  // namespace hmem::store

#endif  // HMEM_STORE_POOL_INDEX_H
