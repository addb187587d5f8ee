// The diagnostics' module-wide state: the debug modes and the report hook of
// the check that runs on every locked operation, and the helpers the store
// and the handle operations call where a mode changes what they do. With
// every mode off each costs one relaxed load.
#ifndef HMEM_HANDLES_DEBUG_H
#define HMEM_HANDLES_DEBUG_H

#include <atomic>
#include <cstdint>

#include "hmem_debug.h"

namespace hmem::handles {

struct DebugState {
  std::atomic<std::uint32_t> mode{0};
  // Read and written under the manager lock.
  HmProblemReport report = nullptr;
  void* context = nullptr;
};

// Constant-initialised, so the hot paths test the modes with one load and
// no call or initialisation check.
extern constinit DebugState g_debugState;

inline DebugState& debug() noexcept {
  return g_debugState;
}

inline bool debugOn(std::uint32_t flag) noexcept {
  return (g_debugState.mode.load(std::memory_order_relaxed) & flag) != 0;
}

inline constexpr unsigned char kFreedPattern = 0x55;
inline constexpr unsigned char kUnfilledPattern = 0xAA;

// The work behind the two helpers below, out of line: it runs only with a
// mode on.
[[gnu::cold]] void fill(char* from, std::uint32_t bytes, unsigned char pattern) noexcept;

// A block about to be freed: filled with the freed pattern when the modes
// ask for it (fill, or scramble, whose whole point is that stale reads see
// garbage).
inline void fillFreed(char* data, std::uint32_t size) noexcept {
  if (debugOn(kHmDebugFill | kHmDebugScramble)) fill(data, size, kFreedPattern);
}

// Bytes the rules leave unfilled: filled with the unfilled pattern in fill
// mode.
inline void fillUnfilled(char* from, std::uint32_t bytes) noexcept {
  if (debugOn(kHmDebugFill)) fill(from, bytes, kUnfilledPattern);
}

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_DEBUG_H
