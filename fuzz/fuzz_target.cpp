// The libFuzzer entry point: each input is one run of the model harness.
#include <cstddef>
#include <cstdint>

#include "harness.h"

// libFuzzer looks this name up unmangled.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hmem::fuzz::RunStats stats;
  hmem::fuzz::runInput(data, size, stats);
  return 0;
}
