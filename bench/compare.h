// What every benchmark here shares: hmem and its peer measured in the same
// process on the same sequence, rounds interleaved (alternating which side
// goes first), figures as medians over the rounds, and a ratio table with
// each workload's goal printed at the end.
#ifndef HMEM_BENCH_COMPARE_H
#define HMEM_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hmem_debug.h"

namespace hmem::bench {

using Clock = std::chrono::steady_clock;

inline double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A row of the final table.
struct Row {
  std::string workload;
  double oursNs;  // per operation
  double peerNs;  // per operation
  std::string peer;
  std::string goal;
  std::string note;
};

inline std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

// A round runs one side of a workload once and returns nanoseconds per
// operation. Each benchmark iteration runs both sides once.
using Round = std::function<double()>;

inline void compare(benchmark::State& state, const std::string& workload, const std::string& peer,
                    const std::string& goal, const Round& ours, const Round& theirs,
                    const std::string& note = "") {
  std::vector<double> a;
  std::vector<double> b;
  bool oursFirst = true;
  for (auto _ : state) {
    double x = 0;
    double y = 0;
    if (oursFirst) {
      x = ours();
      y = theirs();
    } else {
      y = theirs();
      x = ours();
    }
    oursFirst = !oursFirst;
    a.push_back(x);
    b.push_back(y);
    state.SetIterationTime(x * 1e-9);
  }
  // Whatever a workload did, it left the store sound.
  if (HmCheckHeap(nullptr, nullptr) != 0) state.SkipWithError("HmCheckHeap found problems");
  const Row row{workload, median(a), median(b), peer, goal, note};
  state.counters["hmem_ns"] = row.oursNs;
  state.counters["peer_ns"] = row.peerNs;
  state.counters["ratio"] = row.oursNs / row.peerNs;
  rows().push_back(row);
}

inline void printTable() {
  std::printf("\n%-40s %11s %11s %8s  %-26s %s\n", "workload", "hmem ns/op", "peer ns/op", "ratio",
              "peer", "goal");
  for (const Row& r : rows()) {
    std::printf("%-40s %11.1f %11.1f %7.2fx  %-26s %s%s%s\n", r.workload.c_str(), r.oursNs,
                r.peerNs, r.oursNs / r.peerNs, r.peer.c_str(), r.goal.c_str(),
                r.note.empty() ? "" : "  ", r.note.c_str());
  }
  // For scripts/bench.sh, which runs the programs again with other peers
  // preloaded and sets the rows side by side: workload, hmem ns, peer ns.
  if (const char* path = std::getenv("HMEM_BENCH_TABLE")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      for (const Row& r : rows()) {
        (void)std::fprintf(f, "%s\t%.1f\t%.1f\n", r.workload.c_str(), r.oursNs, r.peerNs);
      }
      (void)std::fclose(f);
    }
  }
}

inline int runAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}

// Sizes log-uniform over [smallest, largest].
inline std::vector<std::uint32_t> logUniformSizes(std::size_t n, std::uint32_t smallest,
                                                  std::uint32_t largest, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> logSize(std::log(double(smallest)),
                                                 std::log(double(largest) + 1));
  std::vector<std::uint32_t> sizes(n);
  for (auto& s : sizes) s = static_cast<std::uint32_t>(std::exp(logSize(rng)));
  return sizes;
}

// A churn sequence: `live` sizes to fill with, then per step a slot to free
// and the size to allocate in its place.
struct Churn {
  std::size_t live;
  std::vector<std::uint32_t> sizes;    // live fill first, then one per step
  std::vector<std::uint32_t> victims;  // slot freed at each step

  std::size_t steps() const { return victims.size(); }
  std::uint32_t stepSize(std::size_t i) const { return sizes[live + i]; }
};

inline Churn makeChurn(std::size_t live, std::size_t steps, std::uint32_t smallest,
                       std::uint32_t largest, unsigned seed) {
  Churn c{live, logUniformSizes(live + steps, smallest, largest, seed), {}};
  std::mt19937 rng(seed + 1);
  std::uniform_int_distribution<std::size_t> slot(0, live - 1);
  c.victims.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i)
    c.victims.push_back(static_cast<std::uint32_t>(slot(rng)));
  return c;
}

// Runs a churn with any allocator: fill, then time the steps, then free all.
template <typename T, typename Make, typename Free>
double churnRound(const Churn& c, Make make, Free release) {
  std::vector<T> slots(c.live);
  for (std::size_t i = 0; i < c.live; ++i) slots[i] = make(c.sizes[i]);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < c.steps(); ++i) {
    T& slot = slots[c.victims[i]];
    release(slot);
    slot = make(c.stepSize(i));
    benchmark::DoNotOptimize(slot);
  }
  const double ns = nanosSince(start) / static_cast<double>(c.steps());
  for (T& s : slots) release(s);
  return ns;
}

// Runs one churn per thread, all at once.
template <typename T, typename Make, typename Free>
double threadedRound(const std::vector<Churn>& churns, Make make, Free release) {
  std::vector<std::thread> threads;
  std::vector<double> perThread(churns.size());
  const auto start = Clock::now();
  for (std::size_t t = 0; t < churns.size(); ++t) {
    threads.emplace_back([&, t] { perThread[t] = churnRound<T>(churns[t], make, release); });
  }
  for (std::thread& th : threads) th.join();
  // Wall time per operation across all threads, filling and freeing included.
  std::size_t ops = 0;
  for (const Churn& c : churns) ops += c.steps() + 2 * c.live;
  return nanosSince(start) / static_cast<double>(ops);
}

}  // namespace hmem::bench

#endif  // HMEM_BENCH_COMPARE_H
