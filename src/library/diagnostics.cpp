// The diagnostics exports: error query, heap check, statistics, handle walk
// and the debug modes.
#include <algorithm>
#include <cstring>

#include "handles/debug.h"
#include "handles/locked_entry.h"
#include "handles/manager.h"
#include "hmem_debug.h"
#include "store/store.h"

int32_t HmMemError(void) {
  return hmem::handles::lastError();
}

int32_t HmCheckHeap(HmProblemReport report, void* context) {
  // The lines are kept while the lock is held and reported once it is
  // released, so the hook may call any export.
  hmem::store::ProblemLog log;
  int problems = 0;
  {
    Zel::CriticalSectionLock guard(hmem::handles::manager().lock, "HmCheckHeap");
    problems =
        hmem::store::checkStore(report != nullptr ? hmem::store::ProblemLog::keep : nullptr, &log);
  }
  hmem::handles::deliverReport(log, report, context);
  return problems;
}

void HmGetStats(HmStats* out) {
  if (out == nullptr || out->size < 2 * sizeof(std::uint32_t)) return;
  HmStats full{};
  {
    Zel::CriticalSectionLock guard(hmem::handles::manager().lock, "HmGetStats");
    hmem::store::fillStats(full);
  }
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
  Zel::CriticalSectionLock guard(hmem::handles::manager().lock, "HmWalkHandles");
  return hmem::store::walkHandles(visit, context);
}

uint32_t HmSetDebugMode(uint32_t flags) {
  return hmem::handles::debug().mode.exchange(flags, std::memory_order_relaxed);
}

uint32_t HmGetDebugMode(void) {
  return hmem::handles::debug().mode.load(std::memory_order_relaxed);
}

void HmSetDebugReport(HmProblemReport report, void* context) {
  Zel::CriticalSectionLock guard(hmem::handles::manager().lock, "HmSetDebugReport");
  hmem::handles::DebugState& d = hmem::handles::debug();
  d.report = report;
  d.context = context;
}
