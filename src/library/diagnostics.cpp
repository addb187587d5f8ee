// The diagnostics exports, all of them: the error query, the heap check,
// the statistics, the handle walk and the debug modes.
#include <algorithm>
#include <cstring>

#include "common/debug_modes.h"
#include "handles/diagnostics.h"
#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/lock.h"
#include "handles/state.h"
#include "handles/watch.h"
#include "hmem_debug.h"
#include "pointers/pointer_check.h"
#include "store/store.h"
#include "store/watch.h"

namespace {

namespace debug = hmem::debug;

// The public mode flags are the modes the library keeps.
static_assert(kHmDebugScramble == debug::kScramble);
static_assert(kHmDebugPurgeStress == debug::kPurgeStress);
static_assert(kHmDebugCheckEveryCall == debug::kCheckEveryCall);
static_assert(kHmDebugFill == debug::kFill);
static_assert(kHmDebugTrackSites == debug::kTrackSites);
static_assert(kHmDebugQuarantine == debug::kQuarantine);
static_assert(kHmQuarantineRecords == hmem::store::kQuarantineRecords);

HmStats statsOf(const hmem::store::StoreFigures& f) noexcept {
  HmStats out{};
  out.zonesAlive = f.zonesAlive;
  out.zonesCreated = f.zonesCreated;
  out.zonesDestroyed = f.zonesDestroyed;
  out.heapZoneBytes = f.heapZoneBytes;
  out.globalZoneBytes = f.globalZoneBytes;
  out.heapZoneBlocks = f.heapZoneBlocks;
  out.globalZoneBlocks = f.globalZoneBlocks;
  out.recordsInUse = f.recordsInUse;
  out.recordsFree = f.recordsFree;
  out.poolBlocks = f.poolBlocks;
  out.purgesRun = f.purgesRun;
  out.blocksPurged = f.blocksPurged;
  out.resourcesReleased = f.resourcesReleased;
  out.movesOnResize = f.movesOnResize;
  out.failedPlacements = f.failedPlacements;
  out.problemsFound = f.problemsFound;
  return out;
}

// The host's visitor, called for each record the store's walk visits.
struct Walk {
  HmHandleVisitor visit;
  void* context;
};

bool visitRecord(hmem::store::HandleRecord* r, std::uint32_t size, std::uint16_t flags,
                 bool inGlobalZone, void* walk) {
  const Walk& w = *static_cast<const Walk*>(walk);
  return w.visit(hmem::handles::handleOf(r), size, flags, inGlobalZone ? 1 : 0, w.context) == 0;
}

}  // namespace

int32_t HmMemError(void) {
  return hmem::handles::lastError();
}

int32_t HmCheckHeap(HmProblemReport report, void* context) {
  // The lines are kept while the locks are held and reported once they are
  // released, so the hook may call any export. The pointer blocks are
  // checked under the small-block allocator's locks alone: they have
  // nothing to do with the manager lock.
  hmem::store::ProblemLog log;
  const hmem::store::ProblemReport keep =
      report != nullptr ? hmem::store::ProblemLog::keep : nullptr;
  int problems = 0;
  {
    hmem::handles::DiagnosticsEntry entry("HmCheckHeap");
    problems = hmem::store::checkStore(keep, &log);
  }
  problems += hmem::pointers::checkBlocks(keep, &log);
  hmem::handles::deliverReport(log, report, context);
  return problems;
}

void HmGetStats(HmStats* out) {
  if (out == nullptr || out->size < 2 * sizeof(std::uint32_t)) return;
  hmem::store::StoreFigures figures{};
  {
    hmem::handles::DiagnosticsEntry entry("HmGetStats");
    figures = hmem::store::figures();
  }
  HmStats full = statsOf(figures);
  full.version = kHmStatsVersion;
  // As much as both sides know: an older caller's smaller struct gets the
  // fields it has; a newer caller's larger one keeps its tail untouched.
  const std::size_t known = std::min<std::size_t>(out->size, sizeof(HmStats));
  const std::uint32_t callerSize = out->size;
  std::memcpy(out, &full, known);
  out->size = callerSize;
}

int32_t HmWalkHandles(HmHandleVisitor visit, void* context) {
  if (visit == nullptr) return 0;
  Walk walk{visit, context};
  hmem::handles::DiagnosticsEntry entry("HmWalkHandles");
  // Exports the visitor may call are not watched: the watched path would
  // take the lock the walk holds.
  const hmem::handles::InsideExport inside;
  return hmem::store::walkRecords(visitRecord, &walk);
}

uint32_t HmSetDebugMode(uint32_t flags) {
  const std::uint32_t before = debug::setModes(flags);
  if ((before & ~flags & debug::kWatchCalls) != 0) {
    // What a watching mode kept goes with it, under the lock, as the modes
    // stand once it is held.
    hmem::handles::DiagnosticsEntry entry("HmSetDebugMode");
    if (!debug::on(debug::kQuarantine)) hmem::store::releaseQuarantine();
    if (!debug::on(debug::kTrackSites)) hmem::store::forgetSites();
    if (!debug::on(debug::kWatchCalls)) hmem::store::forgetNotes();
  }
  return before;
}

uint32_t HmGetDebugMode(void) {
  return debug::modes();
}

void HmSetDebugReport(HmProblemReport report, void* context) {
  hmem::handles::DiagnosticsEntry entry("HmSetDebugReport");
  hmem::handles::g_handles.report = report;
  hmem::handles::g_handles.reportContext = context;
}
