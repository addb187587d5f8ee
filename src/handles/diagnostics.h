// The diagnostics' part in the handle operations: the heap check on entry
// to a locked operation, and the delivery of what a check found to the
// host's hook once the manager lock is released.
#ifndef HMEM_HANDLES_DIAGNOSTICS_H
#define HMEM_HANDLES_DIAGNOSTICS_H

#include "hmem_debug.h"
#include "store/store.h"

namespace hmem::handles {

// Calls the hook with what an entry check found, once the lock is released.
// A hook that calls exports would otherwise be called back by their own
// entry checks, without end while the store stays damaged: checks that run
// inside a hook on the same thread count what they find but deliver
// nothing.
struct DeferredReport;
void deliverEntryReport(DeferredReport& report) noexcept;

// Problems the check of the check-every-call mode found on entry, with the
// hook they go to.
struct DeferredReport {
  store::ProblemLog log;
  HmProblemReport report = nullptr;
  void* context = nullptr;

  DeferredReport() noexcept = default;
  // Delivers what the check kept; out of line, since only the mode's
  // calls make a report at all.
  ~DeferredReport();
  DeferredReport(const DeferredReport&) = delete;
  DeferredReport& operator=(const DeferredReport&) = delete;
};

// Runs the entry check on what the call touches into `into`, and counts
// what it found; the lock is held.
void checkOnEntryLocked(DeferredReport& into, store::EntrySubject touches) noexcept;

// Calls `report` with the lines of `log` (the heap check a host asked
// for), with the thread marked as delivering in the same way.
void deliverReport(store::ProblemLog& log, HmProblemReport report, void* context) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_DIAGNOSTICS_H
