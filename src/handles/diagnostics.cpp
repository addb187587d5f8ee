#include "handles/diagnostics.h"

#include <cstdio>

#include "handles/state.h"
#include "store/platform_calls.h"
#include "store/store.h"

namespace hmem::handles {

namespace {

// Reports being delivered on this thread.
class Delivering {
 public:
  Delivering() noexcept { adjust(1); }
  ~Delivering() { adjust(-1); }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

  static bool now() noexcept {
    return platform::threadCell(platform::ThreadCell::kReportDepth) != 0;
  }

 private:
  static void adjust(std::int32_t by) noexcept {
    platform::addToThreadCell(platform::ThreadCell::kReportDepth, by);
  }
};

// Calls `report` with every line kept in `log`, then with one saying how
// many could not be kept, if any; then empties the log.
void deliver(store::ProblemLog& log, HmProblemReport report, void* context) noexcept {
  if (report != nullptr) {
    log.forEachLine([&](const char* line) { report(line, context); });
    if (log.lost() != 0) {
      char line[96];
      (void)std::snprintf(line, sizeof line, "%zu more problems found but not kept: no memory",
                          log.lost());
      report(line, context);
    }
  }
  log.clear();
}

}  // namespace

void checkOnEntryLocked(DeferredReport& into, store::EntrySubject touches) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  into.report = g_handles.report;
  into.context = g_handles.reportContext;
  const int problems = store::checkOnEntry(
      touches, into.report != nullptr ? store::ProblemLog::keep : nullptr, &into.log);
  store::countProblems(static_cast<std::uint64_t>(problems));
}

[[gnu::cold]] DeferredReport::~DeferredReport() {
  if (!log.empty()) deliverEntryReport(*this);
}

void deliverEntryReport(DeferredReport& report) noexcept {
  if (Delivering::now()) {
    report.log.clear();  // counted already; not delivered again
    return;
  }
  Delivering mark;
  deliver(report.log, report.report, report.context);
}

void deliverReport(store::ProblemLog& log, HmProblemReport report, void* context) noexcept {
  Delivering mark;
  deliver(log, report, context);
}

}  // namespace hmem::handles
