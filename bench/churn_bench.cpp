// Handle create+dispose churn against glibc calloc+free on the same sequence.
//
// Sizes are log-uniform over 16..8,192 bytes; a round first fills `live`
// blocks, then each timed step disposes of a random live block and creates a
// new one in its place. calloc is the fair peer because heap-zone blocks are
// zero-filled. Each benchmark iteration runs one hmem round and one glibc
// round back to back (alternating which goes first), so both see the same
// machine state; the figures are medians over the rounds and the ratio is
// hmem's time per step over glibc's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hmem.h"

namespace {

// Compares allocators by replaying one pregenerated sequence of sizes and slots on both sides of a
// pair. The round functions fill, time the steps and empty again, each returning nanoseconds per
// step. The benchmark bodies collect those figures over their iterations and put the medians into
// a shared map, which main prints once the runs are over. The sequence is built before timing
// starts and only read afterwards, so random number generation costs neither side anything.
struct Sequence {
  std::vector<std::uint32_t> sizes;    // live fill first, then one per step
  std::vector<std::uint32_t> victims;  // slot disposed of at each step
};

// The fixed seed makes the sequence repeatable between runs. `live` must be at least 1, since the
// slot range ends at live - 1 and would wrap around at zero.
Sequence makeSequence(std::size_t live, std::size_t steps, unsigned seed, double largest = 8192.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> logSize(std::log(16.0), std::log(largest));
  Sequence s;
  s.sizes.reserve(live + steps);
  for (std::size_t i = 0; i < live + steps; ++i) {
    // Uniform in the logarithm means each doubling gets an equal share: 16 to 8,192 is nine
    // doublings, so about a ninth of the sizes lie between 16 and 32. The cast drops the fraction,
    // so 100.9 becomes 100.
    s.sizes.push_back(static_cast<std::uint32_t>(std::exp(logSize(rng))));
  }
  std::uniform_int_distribution<std::size_t> slot(0, live - 1);
  s.victims.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i)
    s.victims.push_back(static_cast<std::uint32_t>(slot(rng)));
  return s;
}

using Clock = std::chrono::steady_clock;

// Filling and the final disposal stay outside the clock. `victims` must not be empty, because the
// elapsed time is divided by its length.
double hmemRound(const Sequence& s, std::size_t live) {
  std::vector<Handle> slots(live);
  for (std::size_t i = 0; i < live; ++i) slots[i] = HmNewHandle(s.sizes[i]);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.victims.size(); ++i) {
    // A reference, so the new handle overwrites the disposed one and a slot drawn again later
    // never holds a stale handle.
    Handle& slot = slots[s.victims[i]];
    HmDisposeHandle(slot);
    // The first `live` sizes went into the fill, so with 1,000 live blocks step 0 takes
    // sizes[1000].
    slot = HmNewHandle(s.sizes[live + i]);
    benchmark::DoNotOptimize(slot);
  }
  const auto stop = Clock::now();
  for (Handle h : slots) HmDisposeHandle(h);
  return std::chrono::duration<double, std::nano>(stop - start).count() /
         static_cast<double>(s.victims.size());
}

double glibcRound(const Sequence& s, std::size_t live) {
  std::vector<void*> slots(live);
  for (std::size_t i = 0; i < live; ++i) slots[i] = std::calloc(1, s.sizes[i]);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.victims.size(); ++i) {
    void*& slot = slots[s.victims[i]];
    std::free(slot);
    slot = std::calloc(1, s.sizes[live + i]);
    // Makes the pointer observable, as compilers may otherwise remove allocations whose result
    // goes unused.
    benchmark::DoNotOptimize(slot);
  }
  const auto stop = Clock::now();
  for (void* p : slots) std::free(p);
  return std::chrono::duration<double, std::nano>(stop - start).count() /
         static_cast<double>(s.victims.size());
}

double ptrRound(const Sequence& s, std::size_t live) {
  std::vector<Ptr> slots(live);
  for (std::size_t i = 0; i < live; ++i) slots[i] = HmNewPtr(s.sizes[i]);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.victims.size(); ++i) {
    Ptr& slot = slots[s.victims[i]];
    HmDisposePtr(slot);
    slot = HmNewPtr(s.sizes[live + i]);
    benchmark::DoNotOptimize(slot);
  }
  const auto stop = Clock::now();
  for (Ptr p : slots) HmDisposePtr(p);
  return std::chrono::duration<double, std::nano>(stop - start).count() /
         static_cast<double>(s.victims.size());
}

// Has the same shape as ptrRound, so the loop overhead is alike on both sides and the difference
// comes from the allocator calls.
double mallocRound(const Sequence& s, std::size_t live) {
  std::vector<void*> slots(live);
  for (std::size_t i = 0; i < live; ++i) slots[i] = std::malloc(s.sizes[i]);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.victims.size(); ++i) {
    void*& slot = slots[s.victims[i]];
    std::free(slot);
    slot = std::malloc(s.sizes[live + i]);
    benchmark::DoNotOptimize(slot);
  }
  const auto stop = Clock::now();
  for (void* p : slots) std::free(p);
  return std::chrono::duration<double, std::nano>(stop - start).count() /
         static_cast<double>(s.victims.size());
}

// Takes a copy, so sorting leaves the caller's order alone. Nine values give v[4], an even count
// gives the upper of the middle two, and an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double hmemNs;
  double peerNs;
};
// Keyed by workload name: a repeated run replaces its earlier row, and the table comes out in
// string order rather than in the order of registration.
std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

void BM_HandleChurn(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  const Sequence s = makeSequence(live, 200000, 7);
  std::vector<double> ours;
  std::vector<double> theirs;
  bool hmemFirst = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (hmemFirst) {
      a = hmemRound(s, live);
      b = glibcRound(s, live);
    } else {
      b = glibcRound(s, live);
      a = hmemRound(s, live);
    }
    // Over nine iterations hmem goes first five times and second four times.
    hmemFirst = !hmemFirst;
    ours.push_back(a);
    theirs.push_back(b);
    // Manual time is in seconds and covers hmem's steps alone: 100 ns per step over 200,000 steps
    // reports 0.02 s.
    state.SetIterationTime(a * static_cast<double>(s.victims.size()) * 1e-9);
  }
  const Result r{median(ours), median(theirs)};
  state.counters["hmem_ns"] = r.hmemNs;
  state.counters["glibc_ns"] = r.peerNs;
  state.counters["ratio"] = r.hmemNs / r.peerNs;
  results()["W1 churn, " + std::to_string(live) + " live"] = r;
}

// Sized pointer churn against malloc+free: 10k live, sizes up to 8,192 or
// up to 512 bytes.
void BM_PtrChurn(benchmark::State& state) {
  constexpr std::size_t kLive = 10000;
  const auto largest = static_cast<double>(state.range(0));
  // Only the upper bound varies between the two runs; seed, live count and step count stay the
  // same.
  const Sequence s = makeSequence(kLive, 500000, 11, largest);
  std::vector<double> ours;
  std::vector<double> theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (oursFirst) {
      a = ptrRound(s, kLive);
      b = mallocRound(s, kLive);
    } else {
      b = mallocRound(s, kLive);
      a = ptrRound(s, kLive);
    }
    oursFirst = !oursFirst;
    ours.push_back(a);
    theirs.push_back(b);
    state.SetIterationTime(a * static_cast<double>(s.victims.size()) * 1e-9);
  }
  const Result r{median(ours), median(theirs)};
  state.counters["hmem_ns"] = r.hmemNs;
  state.counters["glibc_ns"] = r.peerNs;
  state.counters["ratio"] = r.hmemNs / r.peerNs;
  results()["W6 pointers 16-" + std::to_string(state.range(0)) + ", 10k live"] = r;
}

BENCHMARK(BM_PtrChurn)
    ->Arg(8192)
    ->Arg(512)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The fixed iteration count sets how many rounds each median rests on, and manual timing makes the
// library use the value given to SetIterationTime instead of its own clock, which would include
// filling and the glibc round.
BENCHMARK(BM_HandleChurn)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come first: it removes the library's own flags from argv, so whatever remains is reported
  // as unrecognized and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-28s %12s %12s %8s\n", "workload", "hmem ns/op", "glibc ns/op", "ratio");
  // Holds only benchmarks that ran, so a filter on the command line shortens the table.
  for (const auto& [name, r] : results()) {
    // Below 1 means hmem took less time: 80 ns against 100 ns prints 0.80x.
    std::printf("%-28s %12.1f %12.1f %7.2fx\n", name.c_str(), r.hmemNs, r.peerNs,
                r.hmemNs / r.peerNs);
  }
  return 0;
}
