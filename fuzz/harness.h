// The model-checking harness shared by the fuzz target and the fixed-seed
// replay: it decodes bytes into a sequence of calls over every export and
// checks each call against the reference model of every handle's bytes, size
// and flags and every pointer block's bytes (tests/support/reference.h, which
// the model test uses too). Any disagreement is reported on stderr and ends
// the process with abort(), so both libFuzzer and a test runner see it as a
// crash.
#ifndef HMEM_FUZZ_HARNESS_H
#define HMEM_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace hmem::fuzz {

struct RunStats {
  std::uint64_t inputs = 0;
  std::uint64_t operations = 0;
  std::uint64_t checks = 0;   // full invariant checks of the store
  std::uint64_t purged = 0;   // handles emptied or released by purges
  std::uint64_t refused = 0;  // calls that failed as documented (no room, ...)
};

// Runs one input from a freshly reset library and leaves the library reset.
// Every 64 calls the store's invariant checker runs and every handle and
// pointer block is compared with the model.
void runInput(const std::uint8_t* data, std::size_t size, RunStats& stats);

}  // namespace hmem::fuzz

#endif  // HMEM_FUZZ_HARNESS_H
