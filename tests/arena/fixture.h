// What the arena's tests share: an arena that goes with its scope, the
// check as an assertion, byte patterns to fill blocks with and find again,
// raw access to the arena's own (poisoned) bytes, the sizes most tests
// try, and the seeds and sizes of the randomized sequences.
#ifndef HMEM_TESTS_ARENA_FIXTURE_H
#define HMEM_TESTS_ARENA_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "store/platform/portable/arena.h"

#if HMEM_ARENA_ASAN
// Snapshots and deliberate corruption touch poisoned headers on purpose.
#define RAW_ACCESS __attribute__((no_sanitize("address")))
#else
#define RAW_ACCESS
#endif

namespace hmem::arena {
namespace {

struct Destroy {
  void operator()(Arena* a) const noexcept { destroy(a); }
};
using ArenaPtr = std::unique_ptr<Arena, Destroy>;

inline ArenaPtr make(std::size_t maximum) {
  ArenaPtr a(create(maximum));
  EXPECT_NE(a, nullptr) << "create(" << maximum << ")";
  return a;
}

inline ::testing::AssertionResult healthy(const Arena* a) {
  char problem[160] = "(no message)";
  if (check(a, problem, sizeof problem)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "check(): " << problem;
}

inline unsigned char patternByte(unsigned tag, std::size_t i) {
  return static_cast<unsigned char>(std::size_t{tag} * 37u + i * std::size_t{7} + (i >> 8));
}

inline void fill(void* p, std::size_t n, unsigned tag) {
  auto* c = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) c[i] = patternByte(tag, i);
}

inline ::testing::AssertionResult holds(const void* p, std::size_t n, unsigned tag) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (c[i] != patternByte(tag, i)) {
      return ::testing::AssertionFailure() << "byte " << i << " of " << n << " changed";
    }
  }
  return ::testing::AssertionSuccess();
}

inline bool allZero(const void* p, std::size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  return std::all_of(c, c + n, [](unsigned char b) { return b == 0; });
}

RAW_ACCESS inline std::vector<unsigned char> rawCopy(const void* p, std::size_t n) {
  const auto* s = static_cast<const volatile unsigned char*>(p);
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = s[i];
  return out;
}

RAW_ACCESS inline std::uint32_t rawLoad(const void* p) {
  return *static_cast<const volatile std::uint32_t*>(p);
}

RAW_ACCESS inline void rawStore(void* p, std::uint32_t v) {
  *static_cast<volatile std::uint32_t*>(p) = v;
}

inline char* bytesOf(void* p) {
  return static_cast<char*>(p);
}

constexpr std::size_t kSizes[] = {0,    1,    7,    8,    9,    15,    16,    17,   24,
                                  255,  256,  257,  511,  1000, 1023,  1024,  1025, 4095,
                                  4096, 5000, 8191, 8192, 8193, 65536, 100000};

inline std::uint64_t chooseSeed() {
  if (const char* env = std::getenv("HMEM_ARENA_SEED")) return std::strtoull(env, nullptr, 0);
  return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

// A seed for a randomized sequence, printed so that it can be replayed.
inline std::uint64_t announcedSeed(const char* what) {
  const std::uint64_t seed = chooseSeed();
  std::printf("%s seed %llu (HMEM_ARENA_SEED replays it)\n", what,
              static_cast<unsigned long long>(seed));
  return seed;
}

// Sizes mostly log-uniform in 0..largest, with some large blocks to fill
// the arena and force failures, moves and predecessor merges.
inline std::size_t randomSize(std::mt19937_64& rng, std::size_t largest = 8192) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) < 0.05) {
    return std::uniform_int_distribution<std::size_t>(largest + 1, largest * 25)(rng);
  }
  return static_cast<std::size_t>(std::exp(unit(rng) * std::log(double(largest) + 1.0)) - 1.0);
}

}  // namespace
}  // namespace hmem::arena

#endif  // HMEM_TESTS_ARENA_FIXTURE_H
