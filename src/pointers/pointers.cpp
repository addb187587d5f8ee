// Sized pointer blocks: plain blocks that carry their size in a 4-byte
// prefix, so they can be given back to the small-block allocator, which must
// be told a block's size. Nothing here touches zones, records, the manager
// lock or the last-error cell.
//
// Layout of a pointer block, as the allocator sees it:
//
//   offset 0   uint32 n   the size the caller asked for
//   offset 4   n bytes    the caller's data; a Ptr points here
//
// The allocator's block is n + 4 bytes long and at least 8-byte aligned, so
// a Ptr is always 4 bytes past an 8-byte boundary.
//
// In the fill mode a new block's data is filled with the unfilled pattern
// and its slack marked (block_layout.h), so that the heap check can tell a
// write past the block's end; with the mode off nothing is filled.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/debug_modes.h"
#include "common/fault_injection.h"
#include "hmem.h"
#include "pointers/block_layout.h"
#include "standin/vellum/small_block_allocator.h"

namespace {

namespace debug = hmem::debug;
using hmem::pointers::kPrefixBytes;
using vellum::utility::SmallBlockAllocator;

[[gnu::cold]] void fillNewBlock(char* block, std::uint32_t n) noexcept {
  debug::fill(block + kPrefixBytes, n, debug::kUnfilledPattern);
  const std::size_t usable = SmallBlockAllocator::UsableSize(std::size_t{n} + kPrefixBytes);
  const std::uint32_t key = hmem::pointers::slackKey(block, n);
  for (std::size_t at = hmem::pointers::slackStart(n); at < usable; ++at) {
    block[at] = static_cast<char>(hmem::pointers::slackByte(key, at));
  }
}

// The block with its prefix fits 32 bits, and a pointer offset: on 32-bit
// targets C code cannot index an object past 2^31 - 1 bytes, which is why
// the C library's own allocator refuses one too.
constexpr std::uint32_t kLargestBlock =
    static_cast<std::uint32_t>(std::min<std::uintmax_t>(PTRDIFF_MAX, UINT32_MAX) - kPrefixBytes);

std::uint32_t prefixOf(const char* p) noexcept {
  std::uint32_t n = 0;
  std::memcpy(&n, p - kPrefixBytes, sizeof n);
  return n;
}

// A new block with its prefix written, or null when n is past kLargestBlock
// or the allocator has nothing.
Ptr newBlock(std::uint32_t n) noexcept {
  if (n > kLargestBlock) return nullptr;
  if (hmem::faults::shouldFail(hmem::faults::Site::kSmallBlock)) return nullptr;
  auto* block = static_cast<char*>(SmallBlockAllocator::Allocate(std::size_t{n} + kPrefixBytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  if (debug::on(debug::kFill)) fillNewBlock(block, n);
  return block + kPrefixBytes;
}

void disposeBlock(Ptr p) noexcept {
  SmallBlockAllocator::Dispose(p - kPrefixBytes, std::size_t{prefixOf(p)} + kPrefixBytes);
}

}  // namespace

Ptr HmNewPtr(uint32_t n) {
  return newBlock(n);
}

Ptr HmNewPtrClear(uint32_t n) {
  Ptr p = newBlock(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

uint32_t HmGetPtrSize(Ptr p) {
  return p == nullptr ? 0 : prefixOf(p);
}

void HmSetPtrSize(Ptr* pp, uint32_t n) {
  if (pp == nullptr) return;
  // Always a new block: the old one stays valid until the copy is done, and
  // stays the caller's if no new block can be had.
  Ptr fresh = newBlock(n);
  if (fresh == nullptr) return;
  Ptr old = *pp;
  if (old != nullptr) {
    const std::uint32_t oldSize = prefixOf(old);
    std::memcpy(fresh, old, oldSize < n ? oldSize : n);
    disposeBlock(old);
  }
  *pp = fresh;
}

void HmDisposePtr(Ptr p) {
  if (p != nullptr) disposeBlock(p);
}
