// A pointer block as the pointer operations and the heap check see it: the
// size prefix, and the slack the fill mode marks.
//
//   offset 0        uint32 n   the size the caller asked for
//   offset 4        n bytes    the caller's data; a Ptr points here
//   offset n + 4    the slack: what the allocator's block has room for
//                   beyond the data, up to UsableSize(n + 4)
//
// In the fill mode a new block's slack is filled with a pattern keyed by
// the block's address and size, from offset 16 at the earliest (the first
// 16 bytes of a freed block carry the allocator's links, so a block made
// again at the same place never shows stale marks there). The heap check
// takes a block whose last 4 bytes of slack carry the pattern as marked,
// and reports any other byte of its slack that does not: a write past the
// block's end. A block made without the fill mode carries no mark (the
// chance that 4 bytes left there match the key is 2^-28), and a slack of 4
// bytes or less is all mark: a write past such a block is not seen.
#ifndef HMEM_POINTERS_BLOCK_LAYOUT_H
#define HMEM_POINTERS_BLOCK_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace hmem::pointers {

inline constexpr std::uint32_t kPrefixBytes = 4;
inline constexpr std::size_t kSlackFrom = 16;
inline constexpr std::size_t kMarkBytes = 4;

// Where the marked slack of a block of n bytes starts.
inline std::size_t slackStart(std::uint32_t n) noexcept {
  const std::size_t end = std::size_t{n} + kPrefixBytes;
  return end > kSlackFrom ? end : kSlackFrom;
}

// The pattern's key for the block at `block` holding n bytes; no byte of
// it is zero, as fresh memory reads.
inline std::uint32_t slackKey(const char* block, std::uint32_t n) noexcept {
  auto k = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block) >> 4);
  k = k * 0x9E3779B1u ^ n * 0x85EBCA77u;
  k ^= k >> 15;
  return k | 0x80808080u;
}

// The pattern's byte at offset `at` of the block.
inline unsigned char slackByte(std::uint32_t key, std::size_t at) noexcept {
  return static_cast<unsigned char>(key >> (8 * (at % 4)));
}

}  // namespace hmem::pointers

#endif  // HMEM_POINTERS_BLOCK_LAYOUT_H
