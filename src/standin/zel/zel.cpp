// The parts of the foundation layer that are the same on every platform: the
// scoped guard and the registry behind IsValidAddress.
#include <array>
#include <mutex>

#include "vendor/zel/zel.h"

namespace Zel {

void CriticalSection::Enter() const noexcept {
  Acquire();
#ifndef NDEBUG
  owner_.store(CurrentThread(), std::memory_order_relaxed);
#endif
}

void CriticalSection::Leave() const noexcept {
#ifndef NDEBUG
  owner_.store(0, std::memory_order_relaxed);
#endif
  Release();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): reads owner_ in debug builds
bool CriticalSection::HeldByCurrentThread() const noexcept {
#ifndef NDEBUG
  return owner_.load(std::memory_order_relaxed) == CurrentThread();
#else
  return true;
#endif
}

CriticalSectionLock::CriticalSectionLock(const CriticalSection& section, const char* label) noexcept
    : section_(section), label_(label) {
  section_.Enter();
}

CriticalSectionLock::~CriticalSectionLock() {
  section_.Leave();
}

namespace {

// The address space is cut into 16 KiB chunks. Each registered range enters
// every chunk it touches into an open-addressed table, so a lookup hashes the
// chunk of the address and checks the few ranges found there: constant time
// however many ranges exist. Slots are written once (release) and read
// lock-free (acquire); writers serialize on a mutex of their own.
//
// Slot value: (chunk number << 16) | (range index + 1); 0 marks an empty slot.
constexpr unsigned kChunkShift = 14;
constexpr std::size_t kMaxRanges = 1024;
constexpr std::size_t kSlotCount = 4096;  // power of two, > 2 * chunks in use
static_assert((kSlotCount & (kSlotCount - 1)) == 0);
static_assert(kMaxRanges < 0xFFFF);

// A range, with its stride split as 2^shift times an odd factor, so that
// "is the offset a multiple of the stride" needs no division: the offset's
// low `shift` bits are zero, and the rest times the factor's inverse modulo
// 2^64 is at most (2^64 - 1) / odd exactly when the odd factor divides it.
struct Range {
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

Range makeRange(std::uintptr_t begin, std::uintptr_t end, std::size_t stride) noexcept {
  unsigned shift = 0;
  std::uint64_t odd = stride;
  while ((odd & 1) == 0) {
    odd >>= 1;
    ++shift;
  }
  // Newton's iteration doubles the correct low bits of the inverse each step.
  std::uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return Range{begin, end, shift, inverse, UINT64_MAX / odd};
}

struct RegistryState {
  std::mutex writers;
  std::array<Range, kMaxRanges> ranges{};
  std::size_t rangeCount = 0;
  std::array<std::atomic<std::uint64_t>, kSlotCount> slots{};
  std::size_t slotsUsed = 0;
};

RegistryState& registry() noexcept {
  static RegistryState r;
  return r;
}

std::size_t slotOf(std::uint64_t chunk) noexcept {
  // Fibonacci hashing spreads consecutive chunks over the table.
  return static_cast<std::size_t>((chunk * 0x9E3779B97F4A7C15ull) >> 52) & (kSlotCount - 1);
}

}  // namespace

bool RegisterObjectRange(const void* base, std::size_t count, std::size_t stride) noexcept {
  if (base == nullptr || count == 0 || stride == 0) return false;
  RegistryState& r = registry();
  std::lock_guard<std::mutex> guard(r.writers);
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t end = begin + count * stride;
  const std::uint64_t firstChunk = begin >> kChunkShift;
  const std::uint64_t lastChunk = (end - 1) >> kChunkShift;
  if (r.rangeCount == kMaxRanges) return false;
  if (r.slotsUsed + (lastChunk - firstChunk + 1) > kSlotCount / 2) return false;

  const std::size_t index = r.rangeCount++;
  r.ranges[index] = makeRange(begin, end, stride);
  for (std::uint64_t chunk = firstChunk; chunk <= lastChunk; ++chunk) {
    std::size_t slot = slotOf(chunk);
    while (r.slots[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & (kSlotCount - 1);
    r.slots[slot].store((chunk << 16) | (index + 1), std::memory_order_release);
    ++r.slotsUsed;
  }
  return true;
}

bool IsValidAddress(const void* address, bool /*writable*/) noexcept {
  if (address == nullptr) return false;
  RegistryState& r = registry();
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const std::uint64_t chunk = a >> kChunkShift;
  for (std::size_t slot = slotOf(chunk);; slot = (slot + 1) & (kSlotCount - 1)) {
    const std::uint64_t value = r.slots[slot].load(std::memory_order_acquire);
    if (value == 0) return false;
    if ((value >> 16) != chunk) continue;
    const Range& range = r.ranges[static_cast<std::size_t>(value & 0xFFFF) - 1];
    if (range.holdsObjectAt(a)) return true;
  }
}

void ClearObjectRanges() noexcept {
  RegistryState& r = registry();
  std::lock_guard<std::mutex> guard(r.writers);
  for (auto& slot : r.slots) slot.store(0, std::memory_order_relaxed);
  r.rangeCount = 0;
  r.slotsUsed = 0;
}

}  // namespace Zel
