// Workloads that reach inside the library: one zone's arena on its own,
// allocations that must purge, and the cap one lock puts on W8. Linked with
// the library's internals.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fault_injection.h"
#include "compare.h"
#include "hmem.h"
#include "standin/zel/zel.h"
#include "store/platform/portable/arena.h"
#include "store/store.h"

namespace hmem::bench {
namespace {

// ---- W2: one zone's arena alone ---------------------------------------------------
// Churn in a zone-sized arena held at a fill level, against glibc on the
// same sequence; then how full the arena is at its first refusal.

// As large as a zone's heap is made.
constexpr std::size_t kZoneHeapBytes = store::kZoneHeapBytes;

struct ArenaChurn {
  std::vector<std::uint32_t> fill;     // sizes that bring the arena to the level
  std::vector<std::uint32_t> sizes;    // one per step
  std::vector<std::uint32_t> victims;  // index into the live set, modulo its size
};

ArenaChurn makeArenaChurn(double level, std::size_t steps, unsigned seed) {
  ArenaChurn c;
  const std::vector<std::uint32_t> pool = logUniformSizes(100000 + steps, 16, 8192, seed);
  std::size_t used = 0;
  std::size_t i = 0;
  while (used < static_cast<std::size_t>(level * kZoneHeapBytes)) {
    c.fill.push_back(pool[i]);
    used += arena::footprint(pool[i++]);
  }
  std::mt19937 rng(seed + 1);
  for (std::size_t s = 0; s < steps; ++s) {
    c.sizes.push_back(pool[i++]);
    c.victims.push_back(static_cast<std::uint32_t>(rng()));
  }
  return c;
}

// Frees a block and allocates one of the step's size in its place: the
// level stays where it was.
template <typename Alloc, typename Free>
double arenaRound(const ArenaChurn& c, Alloc alloc, Free release, std::vector<void*>& live) {
  live.clear();
  for (std::uint32_t n : c.fill) live.push_back(alloc(n));
  const auto start = Clock::now();
  for (std::size_t s = 0; s < c.sizes.size(); ++s) {
    void*& slot = live[c.victims[s] % live.size()];
    release(slot);
    slot = alloc(c.sizes[s]);
    benchmark::DoNotOptimize(slot);
  }
  return nanosSince(start) / static_cast<double>(c.sizes.size());
}

void W2(benchmark::State& state) {
  const double level = static_cast<double>(state.range(0)) / 100.0;
  const ArenaChurn c = makeArenaChurn(level, 200000, 21);
  double utilisation = 0;
  std::size_t refusals = 0;
  compare(
      state, "W2 one zone's arena, " + std::to_string(state.range(0)) + "% full", "malloc+free",
      level < 0.7 ? "<= 1.0x; >= 0.90 used at 1st refusal" : "<= 1.0x",
      [&] {
        arena::Arena* a = arena::create(kZoneHeapBytes);
        std::vector<void*> live;
        refusals = 0;
        const double ns = arenaRound(
            c,
            [&](std::uint32_t n) {
              void* p = arena::allocate(a, n, false);
              if (p == nullptr) ++refusals;
              return p;
            },
            [&](void* p) { arena::release(a, p); }, live);
        // After the churn: fill with the same sizes until the first refusal.
        std::size_t requested = 0;
        for (void* p : live) {
          if (p != nullptr) requested += arena::requestedSize(a, p);
        }
        for (std::size_t i = 0;; ++i) {
          const std::uint32_t n = c.sizes[i % c.sizes.size()];
          if (arena::allocate(a, n, false) == nullptr) break;
          requested += n;
        }
        utilisation = static_cast<double>(requested) / static_cast<double>(kZoneHeapBytes);
        arena::destroy(a);
        return ns;
      },
      [&] {
        std::vector<void*> live;
        const double ns = arenaRound(
            c, [](std::uint32_t n) { return std::malloc(n); }, std::free, live);
        for (void* p : live) std::free(p);
        return ns;
      });
  char note[96];
  (void)std::snprintf(note, sizeof note,
                      "%.2f of the heap in use at the first refusal; %zu refusals", utilisation,
                      refusals);
  rows().back().note = note;
}
BENCHMARK(W2)->Arg(60)->Arg(85)->Iterations(9)->UseManualTime();

// ---- W5: allocations that must purge ------------------------------------------------
// A zone full of purgeable, unlocked blocks; each allocation's first heap
// call is refused (injected: a zone's budget refuses before its arena
// fills), so it purges the zone and retries. The peer frees the same number
// of victims and allocates.

constexpr int kVictims = 60;
constexpr std::uint32_t kVictimSize = 4000;
constexpr int kAllocations = 10000;

double purgeRound(bool ours) {
  double total = 0;
  if (ours) {
    std::vector<Handle> victims;
    for (int i = 0; i < kVictims; ++i) {
      victims.push_back(HmNewHandle(kVictimSize));
      HmHPurge(victims.back());
    }
    for (int n = 0; n < kAllocations; ++n) {
      // Give the emptied victims their blocks back (they keep their flags).
      for (Handle v : victims) {
        if (*v == nullptr) HmSetHandleSize(v, kVictimSize);
      }
      faults::failNext(faults::Site::kHeapAlloc, 1);
      const auto start = Clock::now();
      Handle h = HmNewHandle(kVictimSize);
      total += nanosSince(start);
      benchmark::DoNotOptimize(h);
      HmDisposeHandle(h);
    }
    faults::reset();
    for (Handle v : victims) HmDisposeHandle(v);
  } else {
    // Small live blocks between the victims, as in any real heap: freed
    // side by side, 240 KB of victims would merge into one chunk large
    // enough to make glibc consolidate and trim its heap on every round.
    std::vector<void*> victims(kVictims);
    std::vector<void*> fences(kVictims);
    for (int i = 0; i < kVictims; ++i) {
      victims[static_cast<std::size_t>(i)] = std::malloc(kVictimSize);
      fences[static_cast<std::size_t>(i)] = std::malloc(64);
    }
    for (int n = 0; n < kAllocations; ++n) {
      const auto start = Clock::now();
      for (void* v : victims) std::free(v);
      void* p = std::malloc(kVictimSize);
      total += nanosSince(start);
      benchmark::DoNotOptimize(p);
      std::free(p);
      for (void*& v : victims) v = std::malloc(kVictimSize);
    }
    for (void* v : victims) std::free(v);
    for (void* f : fences) std::free(f);
  }
  return total / kAllocations;
}

void W5(benchmark::State& state) {
  compare(
      state, "W5 allocation that purges 60 blocks", "free 60 victims + malloc",
      "<= 1.5x (aim 1.2x)", [] { return purgeRound(true); }, [] { return purgeRound(false); },
      "heap refusal injected");
}
BENCHMARK(W5)->Iterations(9)->UseManualTime();

// ---- W8's cap: what one lock allows ------------------------------------------------
// W8's churn with glibc's calls serialised under one lock of the manager
// lock's kind (the library's own), taken once per call as each export takes
// it, the zero-fill outside it as the library fills: four threads against
// one. No store of zones in it, so its ratio is what the one lock alone
// costs; W8's own 4-over-1 ratio over this one is what the rest costs.

constinit Zel::CriticalSection g_capLock;

void* capMake(std::uint32_t n) {
  void* p = nullptr;
  {
    const Zel::CriticalSectionLock guard(g_capLock, "cap");
    p = std::malloc(n);
  }
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

void capFree(void* p) {
  const Zel::CriticalSectionLock guard(g_capLock, "cap");
  std::free(p);
}

void W8Cap(benchmark::State& state) {
  std::vector<Churn> four;
  for (unsigned t = 0; t < 4; ++t) four.push_back(makeChurn(10000, 200000, 16, 8192, 100 + t));
  const std::vector<Churn> one{four[0]};
  compare(
      state, "W8 cap: glibc under one lock, 4 x 10k", "the same on 1 thread",
      "the cap on W8's 4-over-1", [&] { return threadedRound<void*>(four, capMake, capFree); },
      [&] { return threadedRound<void*>(one, capMake, capFree); }, "wall time per operation");
}
BENCHMARK(W8Cap)->Iterations(9)->UseManualTime();

}  // namespace
}  // namespace hmem::bench

int main(int argc, char** argv) {
  return hmem::bench::runAll(argc, argv);
}
