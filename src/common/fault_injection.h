// Fault injection for the platform services and the library's other
// allocation sites, so tests reach every failure path without exhausting real
// memory. Disarmed (the default) it costs one relaxed load per call. A leaf:
// the store's platform calls and the sized pointers both consult it.
//
// Three ways to arm it:
//   failNext(site, n)           the next n calls at one site fail;
//   limitCalls(site, n)         after n more calls at one site, every call
//                               there fails (a resource that runs out);
//   failFromCall(n, persistent) counting calls at every site from now on,
//                               the n-th fails, and with `persistent` every
//                               later call fails too.
// Calls are counted per site while armed, so a test can tell which sites its
// workload reached.
#ifndef HMEM_COMMON_FAULT_INJECTION_H
#define HMEM_COMMON_FAULT_INJECTION_H

#include <atomic>
#include <cstdint>

namespace hmem::faults {

enum class Site : std::uint8_t {
  kHeapCreate,     // a zone heap or the record pool heap
  kHeapAlloc,      // a block (or a zone record) in a zone heap
  kHeapReAlloc,    // an in-place resize in a zone heap
  kPoolBlock,      // a block of handle records from the pool heap
  kGlobalAlloc,    // a movable global memory object
  kGlobalReAlloc,  // resizing a global memory object
  kGlobalLock,     // the first lock of a new global memory object
  kSmallBlock,     // a sized pointer block
  kIndexGrowth,    // room for the zone admission index
  kCount,
  kNone,  // not an injection site
};

inline constexpr int kSiteCount = static_cast<int>(Site::kCount);

const char* siteName(Site site) noexcept;

void failNext(Site site, std::uint32_t count) noexcept;
void failFromCall(std::uint64_t n, bool persistent) noexcept;
void limitCalls(Site site, std::uint64_t allowed) noexcept;
// Arms counting without failing anything.
void startCounting() noexcept;
// Disarms and clears every counter.
void reset() noexcept;

std::uint64_t callsAt(Site site) noexcept;
std::uint64_t totalCalls() noexcept;
std::uint64_t faultsFired() noexcept;

namespace detail {
// Disarmed, fault injection costs this one relaxed load per call.
extern constinit std::atomic<bool> g_armed;
bool shouldFailSlow(Site site) noexcept;
}  // namespace detail

inline bool shouldFail(Site site) noexcept {
  if (!detail::g_armed.load(std::memory_order_relaxed)) return false;
  return detail::shouldFailSlow(site);
}

}  // namespace hmem::faults

#endif  // HMEM_COMMON_FAULT_INJECTION_H
