// The library through its shared-library exports, as a host calls it,
// against glibc on the same sequences in the same process.
#include <cstdlib>
#include <cstring>

#include "compare.h"
#include "hmem.h"
#include "record_floor.h"

namespace hmem::bench {
namespace {

// ---- W1: handle create+dispose churn ---------------------------------------------
// Heap-zone blocks are zero-filled, so calloc is the fair peer.

// The goals, by live count: must reach, and aim.
const char* w1Goal(std::size_t live) {
  if (live >= 100000) return "<= 1.6x (aim 1.3x)";
  if (live >= 10000) return "<= 1.4x (aim 1.2x)";
  return "<= 1.2x (aim 1.1x)";
}

void W1(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  const Churn c = makeChurn(live, 200000, 16, 8192, 7);
  compare(
      state, "W1 handle churn, " + std::to_string(live) + " live", "calloc+free", w1Goal(live),
      [&] { return churnRound<Handle>(c, HmNewHandle, [](Handle h) { HmDisposeHandle(h); }); },
      [&] {
        return churnRound<void*>(
            c, [](std::uint32_t n) { return std::calloc(1, n); }, std::free);
      });
}
BENCHMARK(W1)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(9)->UseManualTime();

// The floor row of each W1 size: glibc with a handle record beside every
// block, against glibc alone, on the same sequence.
void W1Floor(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  const Churn c = makeChurn(live, 200000, 16, 8192, 7);
  RecordFloor floor;
  using Record = RecordFloor::Record;
  compare(
      state, "W1 floor: glibc + records, " + std::to_string(live) + " live", "calloc+free",
      "the floor W1 stands on",
      [&] {
        return churnRound<Record*>(
            c, [&](std::uint32_t n) { return floor.make(n); },
            [&](Record* r) { floor.dispose(r); });
      },
      [&] {
        return churnRound<void*>(
            c, [](std::uint32_t n) { return std::calloc(1, n); }, std::free);
      });
}
BENCHMARK(W1Floor)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(9)->UseManualTime();

// ---- W3: growing in 100-byte steps -------------------------------------------------

double growOne(bool ours) {
  constexpr std::uint32_t kTop = 65536;
  const auto start = Clock::now();
  std::size_t ops = 0;
  for (int repeat = 0; repeat < 20; ++repeat) {
    if (ours) {
      Handle h = HmNewHandle(100);
      for (std::uint32_t n = 200; n <= kTop; n += 100, ++ops) HmSetHandleSize(h, n);
      HmDisposeHandle(h);
    } else {
      void* p = std::malloc(100);
      for (std::uint32_t n = 200; n <= kTop; n += 100, ++ops) {
        p = std::realloc(p, n);
        benchmark::DoNotOptimize(p);
      }
      std::free(p);
    }
  }
  return nanosSince(start) / static_cast<double>(ops);
}

double growRoundRobin(bool ours) {
  constexpr int kCount = 1000;
  constexpr std::uint32_t kTop = 16384;
  std::vector<Handle> handles;
  std::vector<void*> blocks;
  for (int i = 0; i < kCount; ++i) {
    if (ours) {
      handles.push_back(HmNewHandle(100));
    } else {
      blocks.push_back(std::malloc(100));
    }
  }
  const auto start = Clock::now();
  std::size_t ops = 0;
  for (std::uint32_t n = 200; n <= kTop; n += 100) {
    for (int i = 0; i < kCount; ++i, ++ops) {
      if (ours) {
        HmSetHandleSize(handles[static_cast<std::size_t>(i)], n);
      } else {
        void*& p = blocks[static_cast<std::size_t>(i)];
        p = std::realloc(p, n);
        benchmark::DoNotOptimize(p);
      }
    }
  }
  const double ns = nanosSince(start) / static_cast<double>(ops);
  for (Handle h : handles) HmDisposeHandle(h);
  for (void* p : blocks) std::free(p);
  return ns;
}

void W3One(benchmark::State& state) {
  compare(
      state, "W3 grow one handle to 64 KiB", "realloc", "<= 2x", [] { return growOne(true); },
      [] { return growOne(false); });
}
void W3RoundRobin(benchmark::State& state) {
  compare(
      state, "W3 grow 1,000 handles to 16 KiB", "realloc", "<= 1.0x",
      [] { return growRoundRobin(true); }, [] { return growRoundRobin(false); });
}
BENCHMARK(W3One)->Iterations(9)->UseManualTime();
BENCHMARK(W3RoundRobin)->Iterations(9)->UseManualTime();

// ---- W4: forced moves ----------------------------------------------------------------
// A heap-zone block that shrinks always moves: a new block, a copy, a free.
// A global block is resized by the platform, which may move it.

double moveRound(std::uint32_t size, bool ours) {
  constexpr int kSteps = 2000;
  if (ours) {
    Handle h = HmNewHandle(size + kSteps);
    std::memset(*h, 1, size + kSteps);
    const auto start = Clock::now();
    for (int i = 1; i <= kSteps; ++i) {
      HmSetHandleSize(h, size + kSteps - static_cast<std::uint32_t>(i));
      benchmark::DoNotOptimize(*h);
    }
    const double ns = nanosSince(start) / kSteps;
    HmDisposeHandle(h);
    return ns;
  }
  std::vector<char> a(size, 1);
  std::vector<char> b(size, 2);
  const auto start = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    std::memcpy(i % 2 == 0 ? b.data() : a.data(), i % 2 == 0 ? a.data() : b.data(), size);
    benchmark::ClobberMemory();
  }
  return nanosSince(start) / kSteps;
}

void W4(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const bool small = size <= 8192;
  compare(
      state, small ? "W4 forced move, 4 KiB" : "W4 resize (may move), 1 MiB", "memcpy of the size",
      small ? "<= memcpy + 80 ns" : "<= 1.1x", [size] { return moveRound(size, true); },
      [size] { return moveRound(size, false); });
}
BENCHMARK(W4)->Arg(4096)->Arg(1 << 20)->Iterations(9)->UseManualTime();

// ---- W6: sized pointer churn --------------------------------------------------------

void W6(benchmark::State& state) {
  const auto largest = static_cast<std::uint32_t>(state.range(0));
  const Churn c = makeChurn(10000, 500000, 16, largest, 11);
  compare(
      state, "W6 pointer churn 16-" + std::to_string(largest) + ", 10k live", "malloc+free",
      "<= 1.0x", [&] { return churnRound<Ptr>(c, HmNewPtr, HmDisposePtr); },
      [&] {
        return churnRound<void*>(
            c, [](std::uint32_t n) { return std::malloc(n); }, std::free);
      });
}
BENCHMARK(W6)->Arg(8192)->Arg(512)->Iterations(9)->UseManualTime();

// ---- W7: a lone handle, made and disposed of -------------------------------------------
// Each pair creates a zone for its block and destroys it with the block.

double loneRound(bool ours) {
  constexpr int kPairs = 200000;
  const auto start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    if (ours) {
      Handle h = HmNewHandle(100);
      benchmark::DoNotOptimize(h);
      HmDisposeHandle(h);
    } else {
      void* p = std::calloc(1, 100);
      benchmark::DoNotOptimize(p);
      std::free(p);
    }
  }
  return nanosSince(start) / kPairs;
}

void W7(benchmark::State& state) {
  compare(
      state, "W7 lone handle (zone made and destroyed)", "calloc+free", "<= 4x (aim 3x)",
      [] { return loneRound(true); }, [] { return loneRound(false); });
}
BENCHMARK(W7)->Iterations(9)->UseManualTime();

// ---- W8: four threads churning their own handles ------------------------------------------

// The same with one thread shows what the shared lock and the shared zones
// cost once threads contend for them.
void W8(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  std::vector<Churn> churns;
  for (unsigned t = 0; t < threads; ++t) {
    churns.push_back(makeChurn(10000, 200000, 16, 8192, 100 + t));
  }
  compare(
      state, "W8 " + std::to_string(threads) + " thread(s), own handles, 10k live each",
      "calloc+free, as many threads", "report",
      [&] {
        return threadedRound<Handle>(churns, HmNewHandle, [](Handle h) { HmDisposeHandle(h); });
      },
      [&] {
        return threadedRound<void*>(
            churns, [](std::uint32_t n) { return std::calloc(1, n); }, std::free);
      },
      "wall time per operation over all threads");
}
BENCHMARK(W8)->Arg(1)->Arg(4)->Iterations(9)->UseManualTime();

// The goal of W8: four threads, each with its own handles, against one
// thread doing one of their shares, both with hmem: the cost per operation
// of the threads contending for the one lock and the shared store.
void W8Contention(benchmark::State& state) {
  std::vector<Churn> four;
  for (unsigned t = 0; t < 4; ++t) four.push_back(makeChurn(10000, 200000, 16, 8192, 100 + t));
  const std::vector<Churn> one{four[0]};
  const auto dispose = [](Handle h) { HmDisposeHandle(h); };
  compare(
      state, "W8 4 threads x 10k live, hmem", "hmem on 1 thread", "<= 2x (aim 1x)",
      [&] { return threadedRound<Handle>(four, HmNewHandle, dispose); },
      [&] { return threadedRound<Handle>(one, HmNewHandle, dispose); }, "wall time per operation");
}
BENCHMARK(W8Contention)->Iterations(9)->UseManualTime();

}  // namespace
}  // namespace hmem::bench

int main(int argc, char** argv) {
  return hmem::bench::runAll(argc, argv);
}
