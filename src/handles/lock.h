// The way into every operation that takes the manager lock.
#ifndef HMEM_HANDLES_LOCK_H
#define HMEM_HANDLES_LOCK_H

#include <optional>
#include <type_traits>

#include "common/debug_modes.h"
#include "handles/diagnostics.h"
#include "handles/state.h"
#include "standin/zel/zel.h"

namespace hmem::handles {

// Takes the manager lock for the life of the object and runs the entry
// check when the check-every-call mode asks for it, on what the operation
// says it will touch. `label` names the operation for a debugger (kept in
// builds with assertions). The report exists only once a check has run: a
// member, so it is destroyed after the destructor's body has released the
// lock, and the hook is called only then and may call any export. With the
// mode off, the frame costs the lock and one test of the report's flag.
class LockedEntry {
 public:
  [[gnu::always_inline]] LockedEntry(const char* label, store::EntrySubject touches) noexcept
      : LockedEntry(label, [touches] { return touches; }) {}
  // The same with the subject made only when the check runs: a caller
  // whose subject costs instructions to make gives the making.
  template <typename Touches>
  requires std::is_invocable_r_v<store::EntrySubject, Touches>
  [[gnu::always_inline]] LockedEntry([[maybe_unused]] const char* label, Touches touches) noexcept {
#ifndef NDEBUG
    label_ = label;
#endif
    g_handles.lock.Enter();
    if (debug::on(debug::kCheckEveryCall)) [[unlikely]]
      check(touches());
  }
  [[gnu::always_inline]] ~LockedEntry() {
    g_handles.lock.Leave();
  }
  LockedEntry(const LockedEntry&) = delete;
  LockedEntry& operator=(const LockedEntry&) = delete;

 private:
  [[gnu::noinline, gnu::cold]] void check(store::EntrySubject touches) noexcept {
    checkOnEntryLocked(report_.emplace(), touches);
  }

  std::optional<DeferredReport> report_;
#ifndef NDEBUG
  const char* label_ = nullptr;
#endif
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
