// The way into every operation that takes the manager lock.
#ifndef HMEM_HANDLES_LOCK_H
#define HMEM_HANDLES_LOCK_H

#include "common/debug_modes.h"
#include "handles/diagnostics.h"
#include "handles/state.h"
#include "standin/zel/zel.h"

namespace hmem::handles {

// Takes the manager lock for the life of the object, labelled with the
// operation's name, and runs the entry check when the check-every-call mode
// asks for it, on what the operation says it will touch. The report is a
// member declared before the guard, so it is destroyed after it: the hook
// is called only once the lock is released, and may call any export.
class LockedEntry {
 public:
  LockedEntry(const char* label, store::EntrySubject touches) noexcept
      : guard_(g_handles.lock, label) {
    if (debug::on(debug::kCheckEveryCall)) checkOnEntryLocked(report_, touches);
  }
  LockedEntry(const LockedEntry&) = delete;
  LockedEntry& operator=(const LockedEntry&) = delete;

 private:
  DeferredReport report_;
  Zel::CriticalSectionLock guard_;
};

// The lock without the entry check: for the diagnostics, which read the
// store and must not check it twice.
class DiagnosticsEntry {
 public:
  explicit DiagnosticsEntry(const char* label) noexcept : guard_(g_handles.lock, label) {}
  DiagnosticsEntry(const DiagnosticsEntry&) = delete;
  DiagnosticsEntry& operator=(const DiagnosticsEntry&) = delete;

 private:
  Zel::CriticalSectionLock guard_;
};

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_LOCK_H
