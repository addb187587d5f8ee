/*
 * Numbers and counts the calls made while armed, and decides by three independent rules whether
 * each one fails: a pending count per site, an allowance per site, and a target call number across
 * sites. Each setter stores its rule before raising g_armed, which shouldFail tests before coming
 * here. The shared state is relaxed atomics without a lock, so counts stay exact across threads
 * but a group of settings is not seen as one change. Rules stay in force together until reset.
 */
#include "common/fault_injection.h"

#include <array>

namespace hmem::faults {

namespace {

struct FaultState {
  std::array<std::atomic<std::uint64_t>, kSiteCount> calls{};
  std::array<std::atomic<std::uint32_t>, kSiteCount> failNextAt{};
  // One more than the calls still allowed at each site; 0: no limit, so the
  // state is all zero at load.
  std::array<std::atomic<std::uint64_t>, kSiteCount> allowed{};
  std::atomic<std::uint64_t> totalCalls{0};
  // 0 when no call-number fault is armed.
  std::atomic<std::uint64_t> failCallNumber{0};
  std::atomic<bool> persistent{false};
  std::atomic<std::uint64_t> fired{0};
};

constinit FaultState g_faults;

FaultState& state() noexcept {
  return g_faults;
}

int indexOf(Site site) noexcept {
  return static_cast<int>(site);
}

}  // namespace

namespace detail {
constinit std::atomic<bool> g_armed{false};

bool shouldFailSlow(Site site) noexcept {
  if (site >= Site::kCount) return false;
  FaultState& s = state();
  const auto i = static_cast<std::size_t>(indexOf(site));
  s.calls[i].fetch_add(1, std::memory_order_relaxed);
  // The old value plus one numbers calls from 1, which leaves 0 free to mean no target.
  const std::uint64_t number = s.totalCalls.fetch_add(1, std::memory_order_relaxed) + 1;

  bool fail = false;
  // Each failure is claimed by compare-and-swap, so two threads cannot spend the same one or wrap
  // the count below 0. On success pending keeps the value before the decrement: with a count of 2,
  // calls see 2, 1, then 0, and the third passes this rule.
  std::uint32_t pending = s.failNextAt[i].load(std::memory_order_relaxed);
  while (pending > 0 &&
         !s.failNextAt[i].compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
  }
  if (pending > 0) fail = true;

  // Runs down to 1 and stays there, since 0 would lift the limit. An allowance of 2 is stored as
  // 3: calls see 3 and 2 and pass, and later ones see 1 and fail.
  std::uint64_t left = s.allowed[i].load(std::memory_order_relaxed);
  while (left > 1 &&
         !s.allowed[i].compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left == 1) fail = true;

  const std::uint64_t target = s.failCallNumber.load(std::memory_order_relaxed);
  if (target != 0 &&
      (number == target || (number > target && s.persistent.load(std::memory_order_relaxed)))) {
    fail = true;
  }
  // A call caught by several rules counts as one fault.
  if (fail) s.fired.fetch_add(1, std::memory_order_relaxed);
  return fail;
}
}  // namespace detail

const char* siteName(Site site) noexcept {
  switch (site) {
    case Site::kHeapCreate:
      return "heap create";
    case Site::kHeapAlloc:
      return "heap alloc";
    case Site::kHeapReAlloc:
      return "heap realloc";
    case Site::kPoolBlock:
      return "pool block";
    case Site::kGlobalAlloc:
      return "global alloc";
    case Site::kGlobalReAlloc:
      return "global realloc";
    case Site::kGlobalLock:
      return "global lock";
    case Site::kSmallBlock:
      return "small block";
    case Site::kIndexGrowth:
      return "index growth";
    case Site::kCount:
    case Site::kNone:
      break;
  }
  return "none";
}

void failNext(Site site, std::uint32_t count) noexcept {
  if (site >= Site::kCount) return;
  state().failNextAt[static_cast<std::size_t>(indexOf(site))].store(count,
                                                                    std::memory_order_relaxed);
  detail::g_armed.store(true, std::memory_order_relaxed);
}

// Restarts the numbering but keeps the per-site counts and the fault count. With n 0 it only arms
// counting.
void failFromCall(std::uint64_t n, bool persistent) noexcept {
  FaultState& s = state();
  s.totalCalls.store(0, std::memory_order_relaxed);
  s.persistent.store(persistent, std::memory_order_relaxed);
  s.failCallNumber.store(n, std::memory_order_relaxed);
  detail::g_armed.store(true, std::memory_order_relaxed);
}

void limitCalls(Site site, std::uint64_t allowed) noexcept {
  if (site >= Site::kCount) return;
  state().allowed[static_cast<std::size_t>(indexOf(site))].store(allowed + 1,
                                                                 std::memory_order_relaxed);
  detail::g_armed.store(true, std::memory_order_relaxed);
}

void startCounting() noexcept {
  detail::g_armed.store(true, std::memory_order_relaxed);
}

void reset() noexcept {
  FaultState& s = state();
  // Disarming comes first, so new calls skip the counters; one already past that test may still
  // add to them.
  detail::g_armed.store(false, std::memory_order_relaxed);
  for (auto& c : s.calls) c.store(0, std::memory_order_relaxed);
  for (auto& f : s.failNextAt) f.store(0, std::memory_order_relaxed);
  for (auto& a : s.allowed) a.store(0, std::memory_order_relaxed);
  s.totalCalls.store(0, std::memory_order_relaxed);
  s.failCallNumber.store(0, std::memory_order_relaxed);
  s.persistent.store(false, std::memory_order_relaxed);
  s.fired.store(0, std::memory_order_relaxed);
}

std::uint64_t callsAt(Site site) noexcept {
  if (site >= Site::kCount) return 0;
  return state().calls[static_cast<std::size_t>(indexOf(site))].load(std::memory_order_relaxed);
}

std::uint64_t totalCalls() noexcept {
  return state().totalCalls.load(std::memory_order_relaxed);
}

std::uint64_t faultsFired() noexcept {
  return state().fired.load(std::memory_order_relaxed);
}

}  // namespace hmem::faults
