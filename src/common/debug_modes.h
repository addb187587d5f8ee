// The debug modes, and the fills they ask for: a leaf that the store and
// the handle operations both read where a mode changes what they do. The
// library's diagnostics exports set the modes; the flag values are the
// public ones (the library checks that they agree). With every mode off
// each helper costs one relaxed load.
#ifndef HMEM_COMMON_DEBUG_MODES_H
#define HMEM_COMMON_DEBUG_MODES_H

#include <atomic>
#include <cstdint>

namespace hmem::debug {

// Mode flags.
inline constexpr std::uint32_t kScramble = 1;        // every resize moves
inline constexpr std::uint32_t kPurgeStress = 2;     // every allocation purges first
inline constexpr std::uint32_t kCheckEveryCall = 4;  // the heap check on locked entry
inline constexpr std::uint32_t kFill = 8;            // unfilled and freed bytes patterned
inline constexpr std::uint32_t kTrackSites = 16;     // where each handle was made and resized
inline constexpr std::uint32_t kQuarantine = 32;     // disposed records held back from reuse
// The modes under which a call into a handle export is watched: its
// caller's site noted, the handles it is given looked up in the quarantine.
inline constexpr std::uint32_t kWatchCalls = kTrackSites | kQuarantine;

inline constexpr unsigned char kFreedPattern = 0x55;
inline constexpr unsigned char kUnfilledPattern = 0xAA;

struct DebugModes {
  std::atomic<std::uint32_t> mode{0};
};

// Constant-initialised, so the hot paths test the modes with one load and
// no call or initialisation check.
extern constinit DebugModes g_debugModes;

inline std::uint32_t modes() noexcept {
  return g_debugModes.mode.load(std::memory_order_relaxed);
}

inline std::uint32_t setModes(std::uint32_t flags) noexcept {
  return g_debugModes.mode.exchange(flags, std::memory_order_relaxed);
}

inline bool on(std::uint32_t flag) noexcept {
  return (modes() & flag) != 0;
}

// The work behind the two fills, out of line: it runs only with a mode on.
[[gnu::cold]] void fill(char* from, std::uint32_t bytes, unsigned char pattern) noexcept;

// A block about to be freed: filled with the freed pattern when the modes
// ask for it (fill, or scramble, whose whole point is that stale reads see
// garbage).
inline void fillFreed(char* data, std::uint32_t size) noexcept {
  if (on(kFill | kScramble)) fill(data, size, kFreedPattern);
}

// Bytes the library leaves unfilled: filled with the unfilled pattern in
// fill mode.
inline void fillUnfilled(char* from, std::uint32_t bytes) noexcept {
  if (on(kFill)) fill(from, bytes, kUnfilledPattern);
}

}  // namespace hmem::debug

#endif  // HMEM_COMMON_DEBUG_MODES_H
