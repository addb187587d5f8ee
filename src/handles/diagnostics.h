// The way into every operation that takes the manager lock.
#ifndef HMEM_HANDLES_LOCKED_ENTRY_H
#define HMEM_HANDLES_LOCKED_ENTRY_H

#include "handles/debug.h"
#include "handles/manager.h"
#include "store/store.h"
#include "vendor/zel/zel.h"

namespace hmem::handles {

// Problems the check of kHmDebugCheckEveryCall found on entry, with the
// hook they go to.
// Calls the hook with what an entry check found, once the lock is released.
// A hook that calls exports would otherwise be called back by their own
// entry checks, without end while the store stays damaged: checks that run
// inside a hook on the same thread count what they find but deliver
// nothing.
struct DeferredReport;
void deliverEntryReport(DeferredReport& report) noexcept;

struct DeferredReport {
  store::ProblemLog log;
  HmProblemReport report = nullptr;
  void* context = nullptr;

  DeferredReport() noexcept = default;
  ~DeferredReport() {
    if (!log.empty()) deliverEntryReport(*this);
  }
  DeferredReport(const DeferredReport&) = delete;
  DeferredReport& operator=(const DeferredReport&) = delete;
};

// Runs the heap check into `into`; expects the lock held.
void checkOnEntryLocked(DeferredReport& into) noexcept;
// Calls `report` with the lines of `log` (HmCheckHeap), with the thread
// marked as delivering in the same way.
void deliverReport(store::ProblemLog& log, HmProblemReport report, void* context) noexcept;

// Takes the manager lock for the life of the object, labelled with the
// operation's name, and runs the entry check when the debug mode asks for
// it. The report is a member declared before the guard, so it is destroyed
// after it: the hook is called only once the lock is released, and may
// call any export.
class LockedEntry {
 public:
  explicit LockedEntry(const char* label) noexcept : guard_(manager().lock, label) {
    if (debugOn(kHmDebugCheckEveryCall)) checkOnEntryLocked(report_);
  }
  LockedEntry(const LockedEntry&) = delete;
  LockedEntry& operator=(const LockedEntry&) = delete;

 private:
  DeferredReport report_;
  Zel::CriticalSectionLock guard_;
};

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_LOCKED_ENTRY_H
