// What the diagnostics and the compaction cost a host that turns them on at
// the scale of a real program: the check of every call over a large store,
// and compactions that find nothing to move.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "compare.h"
#include "hmem.h"
#include "hmem_compact.h"
#include "hmem_debug.h"

namespace hmem::bench {
namespace {

// ---- W11: the check of every call over 100,000 live handles --------------------------
// The same churn with the mode on and off; the store is filled with the mode
// off, so only the steps are timed.

// `walk`, when given, gets what one whole-store check takes at the end of
// the steps, in nanoseconds, and the zones then alive.
struct Walk {
  double ns;
  std::uint64_t zones;
};

double checkedChurnRound(const Churn& c, bool checked, Walk* walk = nullptr) {
  std::vector<Handle> slots(c.live);
  for (std::size_t i = 0; i < c.live; ++i) slots[i] = HmNewHandle(c.sizes[i]);
  HmSetDebugMode(checked ? kHmDebugCheckEveryCall : 0);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < c.steps(); ++i) {
    Handle& slot = slots[c.victims[i]];
    HmDisposeHandle(slot);
    slot = HmNewHandle(c.stepSize(i));
    benchmark::DoNotOptimize(slot);
  }
  const double ns = nanosSince(start) / static_cast<double>(c.steps());
  HmSetDebugMode(0);
  if (walk != nullptr) {
    const auto at = Clock::now();
    benchmark::DoNotOptimize(HmCheckHeap(nullptr, nullptr));
    walk->ns = nanosSince(at);
    HmStats s{};
    s.size = sizeof s;
    HmGetStats(&s);
    walk->zones = s.zonesAlive;
  }
  for (Handle h : slots) HmDisposeHandle(h);
  return ns;
}

void W11(benchmark::State& state) {
  const Churn c = makeChurn(100000, 20000, 16, 8192, 13);
  std::vector<double> walks;
  std::uint64_t zones = 0;
  compare(
      state, "W11 check every call, 100k live", "the same churn, modes off", "<= 50x",
      [&] {
        Walk w{};
        const double ns = checkedChurnRound(c, true, &w);
        walks.push_back(w.ns);
        zones = w.zones;
        return ns;
      },
      [&] { return checkedChurnRound(c, false); });
  // The interval hmem_debug.h states: one call in 1 + (records handed out +
  // zones) / 16; the churn never has more than `live` handles at once.
  const std::uint64_t interval = 1 + (c.live + zones) / 16;
  char note[160];
  (void)std::snprintf(note, sizeof note,
                      "per pair; whole-store check %.1f ms, on one call in %llu (%.0f ms of "
                      "this churn)",
                      median(walks) / 1e6, static_cast<unsigned long long>(interval),
                      rows().back().oursNs * static_cast<double>(interval) / 2 / 1e6);
  rows().back().note = note;
}
BENCHMARK(W11)->Iterations(5)->UseManualTime();

// ---- W12: a compaction with nothing to move, 500 zones ---------------------------------
// Against one create+dispose pair in the same store. Nothing can move
// either because every handle is locked, or because every zone is full.

enum class Stuck : std::uint8_t { kLocked, kFull };

// Handles until `zones` zones exist, each locked when `lock`; the zones
// made first are full, the newest one partly.
std::vector<Handle> fillZones(std::size_t zones, bool lock) {
  std::vector<Handle> made;
  const std::vector<std::uint32_t> sizes = logUniformSizes(1000, 16, 8192, 17);
  HmStats s{};
  s.size = sizeof s;
  for (std::size_t i = 0;; ++i) {
    if (i % 64 == 0) {
      HmGetStats(&s);
      if (s.zonesAlive >= zones) break;
    }
    Handle h = HmNewHandle(sizes[i % sizes.size()]);
    if (lock) HmHLock(h);
    made.push_back(h);
  }
  return made;
}

double stuckCompactionRound(Stuck how, bool compact) {
  const std::vector<Handle> made = fillZones(500, how == Stuck::kLocked);
  constexpr int kCalls = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (compact) {
      benchmark::DoNotOptimize(HmCompactMem(0));
    } else {
      Handle h = HmNewHandle(100);
      benchmark::DoNotOptimize(h);
      HmDisposeHandle(h);
    }
  }
  const double ns = nanosSince(start) / kCalls;
  for (Handle h : made) HmDisposeHandle(h);
  return ns;
}

void W12(benchmark::State& state) {
  const auto how = static_cast<Stuck>(state.range(0));
  compare(
      state,
      std::string("W12 HmCompactMem, nothing to move: ") +
          (how == Stuck::kLocked ? "all locked" : "all full"),
      "HmNewHandle+HmDisposeHandle", "O(zones), 500 zones",
      [&] { return stuckCompactionRound(how, true); },
      [&] { return stuckCompactionRound(how, false); }, "per call, against one pair");
}
BENCHMARK(W12)
    ->Arg(static_cast<int>(Stuck::kLocked))
    ->Arg(static_cast<int>(Stuck::kFull))
    ->Iterations(9)
    ->UseManualTime();

// ---- W13: a host that compacts every 1,000 frees, with every handle locked --------------
// The churn of W1 at 100,000 live handles, each locked once made, with and
// without a compaction after every 1,000 disposals.

// Nanoseconds per step; `inCompaction` gets the share of the timed steps
// spent inside HmCompactMem.
double lockedChurnRound(const Churn& c, bool compact, double* inCompaction = nullptr) {
  std::vector<Handle> slots(c.live);
  for (std::size_t i = 0; i < c.live; ++i) {
    slots[i] = HmNewHandle(c.sizes[i]);
    HmHLock(slots[i]);
  }
  double compacting = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < c.steps(); ++i) {
    Handle& slot = slots[c.victims[i]];
    HmDisposeHandle(slot);
    if (compact && i % 1000 == 999) {
      const auto at = Clock::now();
      benchmark::DoNotOptimize(HmCompactMem(0));
      compacting += nanosSince(at);
    }
    slot = HmNewHandle(c.stepSize(i));
    HmHLock(slot);
    benchmark::DoNotOptimize(slot);
  }
  const double total = nanosSince(start);
  if (inCompaction != nullptr) *inCompaction = compacting / total;
  for (Handle h : slots) HmDisposeHandle(h);
  return total / static_cast<double>(c.steps());
}

void W13(benchmark::State& state) {
  const Churn c = makeChurn(100000, 200000, 16, 8192, 19);
  std::vector<double> shares;
  compare(
      state, "W13 compact every 1,000 frees, all locked", "the same churn, no compaction",
      "<= 1.02x",
      [&] {
        double share = 0;
        const double ns = lockedChurnRound(c, true, &share);
        shares.push_back(share);
        return ns;
      },
      [&] { return lockedChurnRound(c, false); });
  char note[96];
  (void)std::snprintf(note, sizeof note, "100k live, per step; %.2f%% of the run in HmCompactMem",
                      100 * median(shares));
  rows().back().note = note;
}
BENCHMARK(W13)->Iterations(9)->UseManualTime();

}  // namespace
}  // namespace hmem::bench
