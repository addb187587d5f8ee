// One churn run with hmem or with glibc, for counting instructions under
// callgrind (scripts/count-instructions.sh): instruction counts do not drift
// with the machine's load, so a regression shows even where timing is noisy.
//
//   hmem_count_pairs handles|pointers|lone hmem|glibc|floor [live [steps [modes]]]
// `lone`: W7, one 100-byte handle made and disposed of per step (`live`
// unused); `floor`: W1's floor, glibc with a handle record beside every
// block (handles only). `modes`: debug modes (kHmDebug... flags) to run
// hmem's churn with.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compare.h"
#include "hmem.h"
#include "hmem_debug.h"
#include "record_floor.h"

int main(int argc, char** argv) {
  using namespace hmem::bench;
  if (argc < 3) {
    (void)std::fprintf(stderr,
                       "usage: %s handles|pointers|lone hmem|glibc|floor [live [steps [modes]]]\n",
                       argv[0]);
    return 2;
  }
  const bool handles = std::strcmp(argv[1], "handles") == 0;
  const bool ours = std::strcmp(argv[2], "hmem") == 0;
  const std::size_t live = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
  const std::size_t steps = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
  if (argc > 5) HmSetDebugMode(static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 0)));
  if (std::strcmp(argv[1], "lone") == 0) {
    for (std::size_t i = 0; i < steps; ++i) {
      if (ours) {
        Handle h = HmNewHandle(100);
        benchmark::DoNotOptimize(h);
        HmDisposeHandle(h);
      } else {
        // Stored where the compiler must keep it, so the pair is not elided.
        static void* volatile kept = nullptr;
        kept = std::calloc(1, 100);
        std::free(kept);
      }
    }
    return 0;
  }
  const Churn c = makeChurn(live, steps, 16, 8192, handles ? 7 : 11);
  if (handles && std::strcmp(argv[2], "floor") == 0) {
    RecordFloor floor;
    using Record = RecordFloor::Record;
    churnRound<Record*>(
        c, [&](std::uint32_t n) { return floor.make(n); }, [&](Record* r) { floor.dispose(r); });
  } else if (handles && ours) {
    churnRound<Handle>(c, HmNewHandle, [](Handle h) { HmDisposeHandle(h); });
  } else if (handles) {
    churnRound<void*>(
        c, [](std::uint32_t n) { return std::calloc(1, n); }, std::free);
  } else if (ours) {
    churnRound<Ptr>(c, HmNewPtr, HmDisposePtr);
  } else {
    churnRound<void*>(
        c, [](std::uint32_t n) { return std::malloc(n); }, std::free);
  }
  return 0;
}
