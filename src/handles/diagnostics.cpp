#include "handles/debug.h"

#include <cstring>

#include "handles/locked_entry.h"
#include "handles/manager.h"
#include "store/platform.h"
#include "store/store.h"

namespace hmem::handles {

constinit DebugState g_debugState;

void checkOnEntryLocked(DeferredReport& into) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const DebugState& d = debug();
  into.report = d.report;
  into.context = d.context;
  const int problems =
      store::checkStore(d.report != nullptr ? store::ProblemLog::keep : nullptr, &into.log);
  store::countProblems(static_cast<std::uint64_t>(problems));
}

namespace {

// Reports being delivered on this thread.
struct Delivering {
  Delivering() noexcept { adjust(1); }
  ~Delivering() { adjust(-1); }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
  static bool now() noexcept {
    return platform::threadCell(platform::ThreadCell::kReportDepth) != 0;
  }

 private:
  static void adjust(std::int32_t by) noexcept {
    const auto cell = platform::ThreadCell::kReportDepth;
    platform::setThreadCell(cell, platform::threadCell(cell) + by);
  }
};

}  // namespace

void deliverEntryReport(DeferredReport& report) noexcept {
  if (Delivering::now()) {
    report.log.deliver(nullptr, nullptr);  // counted already; not delivered again
    return;
  }
  Delivering mark;
  report.log.deliver(report.report, report.context);
}

void deliverReport(store::ProblemLog& log, HmProblemReport report, void* context) noexcept {
  Delivering mark;
  log.deliver(report, context);
}

void fill(char* from, std::uint32_t bytes, unsigned char pattern) noexcept {
  if (from != nullptr && bytes != 0) std::memset(from, pattern, bytes);
}

}  // namespace hmem::handles
