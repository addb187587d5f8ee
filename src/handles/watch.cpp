#include "handles/watch.h"

#include <cstdio>
#include <cstring>

#include "handles/diagnostics.h"
#include "handles/handles.h"
#include "handles/lock.h"
#include "handles/sites.h"
#include "handles/state.h"
#include "store/store.h"
#include "store/watch.h"

namespace hmem::handles {

namespace {

// A quarantined handle a call was given, as the notes had it.
struct Refusal {
  Handle h = nullptr;
  const void* createdAt = nullptr;
  const void* disposedAt = nullptr;
  bool purged = false;
};

// Whether h is one of the pool's records. (Not isRecordAddress, the
// disposal's own test, which is inlined there while it has no other
// caller.)
bool isRecord(Handle h) noexcept {
  return h != nullptr && store::recordSlot(h) != store::kNoRecordSlot &&
         !store::isUnissuedRecord(recordOf(h));
}

// The notes of h when h is a record of the pool.
store::RecordNotes* notesOfRecord(Handle h) noexcept {
  return isRecord(h) ? store::findNotes(h) : nullptr;
}

bool held(const store::RecordNotes* n) noexcept {
  return n != nullptr && n->quarantined != 0;
}

// Whether h is a handle now: one of the pool's records, not held, and not
// free. A held record is never read (it is poisoned).
bool liveRecord(Handle h) noexcept {
  if (!isRecord(h) || held(store::findNotes(h))) return false;
  return store::loadZone(*recordOf(h)) != nullptr;
}

void appendSite(char* line, std::size_t room, const char* what, const void* site) noexcept {
  char text[600];
  if (!siteText(site, text, sizeof text)) {
    (void)std::snprintf(text, sizeof text, "an unknown site");
  }
  const std::size_t used = std::strlen(line);
  (void)std::snprintf(line + used, room - used, "%s%s", what, text);
}

// The report's line for one refusal.
void describe(const char* name, const Refusal& r, bool tracking, char* line,
              std::size_t room) noexcept {
  (void)std::snprintf(line, room, "%s given disposed handle 0x%llx", name,
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(r.h)));
  if (!tracking) return;
  appendSite(line, room, " (made at ", r.createdAt);
  if (r.purged) {
    const std::size_t used = std::strlen(line);
    (void)std::snprintf(line + used, room - used, ", released by a purge)");
    return;
  }
  appendSite(line, room, ", disposed of at ", r.disposedAt);
  const std::size_t used = std::strlen(line);
  (void)std::snprintf(line + used, room - used, ")");
}

}  // namespace

bool watchThisCall() noexcept {
  return !insideExport();
}

[[gnu::cold]] CallWatch::CallWatch(const WatchedCall& call) noexcept : call_(call) {
  // Inside the call instruction, so a symbolizer names the calling line.
  call_.site = call.site != nullptr ? static_cast<const char*>(call.site) - 1 : nullptr;
  if (call.target == nullptr && call.other == nullptr) return;  // nothing to look up
  const bool tracking = debug::on(debug::kTrackSites);
  Refusal refusals[2];
  int count = 0;
  HmProblemReport report = nullptr;
  void* context = nullptr;
  {
    const DiagnosticsEntry lock("watched call");
    report = g_handles.report;
    context = g_handles.reportContext;
    const Handle given[2] = {call.target, call.other};
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && given[1] == given[0]) break;
      store::RecordNotes* n = notesOfRecord(given[i]);
      if (!held(n)) continue;
      store::openQuarantined(recordOf(given[i]), *n);
      refused_[i] = given[i];
      refusals[count++] =
          Refusal{given[i], n->createdAt, n->disposedAt, n->quarantined == store::kReleasedByPurge};
    }
    if (refused_[0] == nullptr && liveRecord(call.target)) {
      targetLive_ = true;
      storedBefore_ = store::loadSize(*recordOf(call.target));
      // Noted before the disposal, which may hold the record back: the
      // quarantine keeps what the notes say then.
      if (call.kind == CallKind::kDispose && tracking) {
        if (store::RecordNotes* n = store::notesFor(recordOf(call.target)); n != nullptr) {
          n->disposedAt = call_.site;
        }
      }
    }
  }
  // Delivered once the lock is released, like the heap check's reports;
  // and, like the entry check's, not from inside a hook on this thread, so
  // a hook that uses a disposed handle is not called back without end.
  if (count == 0 || report == nullptr ||
      platform::threadCell(platform::ThreadCell::kReportDepth) != 0) {
    return;
  }
  store::ProblemLog log;
  for (int i = 0; i < count; ++i) {
    char line[1600];
    describe(call.name, refusals[i], tracking, line, sizeof line);
    store::ProblemLog::keep(line, &log);
  }
  deliverReport(log, report, context);
}

[[gnu::cold]] CallWatch::~CallWatch() {
  if (call_.target == nullptr && call_.other == nullptr && made_ == nullptr) return;
  const bool tracking = debug::on(debug::kTrackSites);
  const DiagnosticsEntry lock("watched call");
  for (Handle h : refused_) {
    if (store::RecordNotes* n = notesOfRecord(h); h != nullptr && n != nullptr) {
      store::closeQuarantined(recordOf(h), *n);
    }
  }
  if (targetLive_ && liveRecord(call_.target)) {
    store::HandleRecord* r = recordOf(call_.target);
    if (call_.kind == CallKind::kResize && tracking && store::loadSize(*r) != storedBefore_) {
      if (store::RecordNotes* n = store::notesFor(r); n != nullptr) n->resizedAt = call_.site;
    }
    // A disposal that did not happen leaves no disposal site.
    if (call_.kind == CallKind::kDispose) {
      if (store::RecordNotes* n = store::findNotes(r); n != nullptr) n->disposedAt = nullptr;
    }
  }
  if (made_ != nullptr && tracking && liveRecord(made_)) {
    if (store::RecordNotes* n = store::notesFor(recordOf(made_)); n != nullptr) {
      n->createdAt = call_.site;
      n->resizedAt = nullptr;
      n->disposedAt = nullptr;
      n->sequence = store::nextSequence();
    }
  }
}

}  // namespace hmem::handles
