// The store's invariant checker. It walks every list and record and states
// each broken invariant in one line. Tests run it after every step of their
// random sequences; HmCheckHeap runs it for hosts, and the check-every-call
// mode runs the entry check below, which checks what one call touches and
// now and then the whole store. It needs scratch space only for its bitmap
// of records seen, which it takes from the platform's pages, never from the
// C library's allocator.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "store/store_state.h"
#include "store/watch.h"

namespace hmem::store {

namespace {

const void* vp(const void* p) {
  return p;
}

class Checker {
 public:
  // `everyRecord`: the whole store is walked, and each record seen is
  // marked in a bitmap.
  Checker(ProblemReport report, void* context, bool everyRecord = true)
      : report_(report), context_(context) {
    if (!everyRecord) return;
    const RecordPool& pool = state().pool;
    blockCount_ = pool.blockCount;
    seenBytes_ = (blockCount_ * kRecordsPerPoolBlock + 7) / 8;
    if (seenBytes_ != 0) seen_ = static_cast<unsigned char*>(platform::pagesAlloc(seenBytes_));
  }
  ~Checker() { platform::pagesFree(seen_, seenBytes_); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // printf-style, so each problem reads as one formatted line.
  void problem(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    ++problems_;
    if (report_ == nullptr) return;
    char line[256];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
    (void)std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    report_(line, context_);
  }

  int problems() const { return problems_; }

  // Marks r as seen on a list; false (and a problem) if it is not a pool
  // record or was already seen on another list.
  bool visit(const HandleRecord* r, const char* list) {
    if (isUnissuedRecord(r)) {
      problem("%s holds %p, a record never handed out", list, vp(r));
      return false;
    }
    const std::size_t i = recordSlot(r);
    if (i != kNoRecordSlot) {
      // Without room for the bitmap, a record on two lists goes unseen
      // here; the count of records on no list still differs then.
      if (seen_ != nullptr) {
        const auto bit = static_cast<unsigned char>(1u << (i % 8));
        if ((seen_[i / 8] & bit) != 0) {
          problem("record %p on %s is also on another list", vp(r), list);
          return false;
        }
        seen_[i / 8] = static_cast<unsigned char>(seen_[i / 8] | bit);
      }
      ++visited_;
      return true;
    }
    problem("%s holds %p, which is not a pool record", list, vp(r));
    return false;
  }

  std::size_t visited() const { return visited_; }

 private:
  ProblemReport report_;
  void* context_;
  int problems_ = 0;
  std::size_t blockCount_ = 0;
  unsigned char* seen_ = nullptr;  // a bit per record, from the platform's pages
  std::size_t seenBytes_ = 0;
  std::size_t visited_ = 0;
};

// Walks one handle list, checking its links both ways and that it ends.
// Calls `each` for every record; returns the number of records.
template <typename Each>
std::size_t walkList(Checker& c, const HandleRecord* head, const char* name, Each each) {
  const std::size_t limit = state().pool.blockCount * kRecordsPerPoolBlock;
  const HandleRecord* prev = nullptr;
  std::size_t count = 0;
  for (const HandleRecord* r = head; r != nullptr; r = r->next) {
    if (count > limit) {
      c.problem("%s does not end (a cycle)", name);
      break;
    }
    if (!c.visit(r, name)) break;
    if (r->prev != prev) {
      c.problem("%s: record %p has prev %p, expected %p", name, vp(r), vp(r->prev), vp(prev));
    }
    each(r);
    prev = r;
    ++count;
  }
  return count;
}

// What a heap zone's record says of itself, its index entry and its heap,
// without its list: each check here costs a few loads (or a platform call
// that a heap answers from its own figures).
void checkZoneFigures(Checker& c, const Zone* z, const char* name) {
  StoreState& s = state();
  if (z->freeBytes > kZoneBudget) {
    c.problem("%s: budget %u is above the start %u", name, z->freeBytes, kZoneBudget);
  }
  if (z->budgetDebt != 0 && z->freeBytes != 0) {
    c.problem("%s: budget %u with an open debt of %u", name, z->freeBytes, z->budgetDebt);
  }
  // Only a compaction marks zones, and it clears every mark before it returns.
  if (z->emptying) c.problem("%s: still marked as being emptied", name);
  if (!s.index.holds(z)) {
    c.problem("%s: missing from the admission index", name);
  } else {
    // The index holds the zone's figure as it is: a zone it understates
    // would be passed over while it still admits requests, and one it
    // overstates would be tried for what it refuses.
    const std::uint32_t actual = std::min(admissionCap(z), kInHeapLimit + 1);
    if (s.index.capOf(z) != actual) {
      c.problem("%s: admission index holds %u, %s its figure %u", name, s.index.capOf(z),
                s.index.capOf(z) < actual ? "below" : "above", actual);
    }
  }
  if (z->fitCap != fitCapOf(z->fitLimit)) {
    c.problem("%s: fit ceiling %u, but the fit limit is %u", name, unsigned{z->fitCap},
              z->fitLimit);
  }
  if (z->fitLimit != kFitUnknown) {
    if (z->purgeable != 0) c.problem("%s: a fit limit while something is purgeable", name);
    const std::size_t fit = platform::heapLargestFit(z->heap);  // SIZE_MAX: cannot tell
    if (fit != SIZE_MAX && fit > z->fitLimit) {
      c.problem("%s: fit limit %u, but %zu bytes fit", name, z->fitLimit, fit);
    }
  }
  // Every block in the heap is the zone's record or a handle's block.
  const std::size_t inHeap = platform::heapBlockCount(z->heap);
  if (inHeap != std::size_t{z->blockCount} + 1) {
    c.problem("%s: its heap holds %zu blocks, the zone accounts for %u", name, inHeap,
              z->blockCount + 1);
  }
}

// A record on heap zone z's list: its stamp and its block, whose size the
// heap tells from the block's own header. Returns the block's size, or
// SIZE_MAX when the record holds no live block of z's heap.
std::size_t checkZoneRecord(Checker& c, const Zone* z, const HandleRecord* r, const char* name) {
  if (r->stamp != kRecordMagic) c.problem("%s: record %p lacks the stamp", name, vp(r));
  Data data = loadMaster(*r);
  if (data == nullptr) {
    c.problem("%s: record %p is empty but not on the global zone", name, vp(r));
    return SIZE_MAX;
  }
  const std::size_t size = platform::heapSize(z->heap, platform::kHeapNoSerialize, data);
  if (size == SIZE_MAX) {
    c.problem("%s: record %p holds %p, which is no live block of the zone's heap", name, vp(r),
              vp(data));
  } else if (size != loadSize(*r)) {
    c.problem("%s: record %p stores size %u, its block has %zu", name, vp(r), loadSize(*r), size);
  }
  return size;
}

void checkHeapZone(Checker& c, const Zone* z, const Zone* expectedPrev) {
  char name[64];
  (void)std::snprintf(name, sizeof name, "zone %p", vp(z));
  if (z->prev != expectedPrev) c.problem("%s: prev link is broken", name);
  checkZoneFigures(c, z, name);

  std::int64_t charged = 0;
  std::uint64_t oversize = 0;
  std::size_t withData = 0;
  const std::size_t count = walkList(c, z->handles, name, [&](const HandleRecord* r) {
    if (r->zone != z) c.problem("%s: record %p names zone %p", name, vp(r), vp(r->zone));
    const std::size_t size = checkZoneRecord(c, z, r, name);
    if (loadMaster(*r) == nullptr) return;
    ++withData;
    if (size == SIZE_MAX) return;
    charged += static_cast<std::int64_t>(size) + kBlockOverhead;
    if (size > kInHeapLimit) oversize += size + kBlockOverhead;
  });
  if (oversize != z->oversize) {
    c.problem("%s: counts %u bytes of blocks above the in-heap limit, its list holds %llu", name,
              z->oversize, static_cast<unsigned long long>(oversize));
  }
  if (count != z->blockCount || withData != z->blockCount) {
    c.problem("%s: block count %u, but %zu records hold blocks", name, z->blockCount, withData);
  }
  const std::int64_t budget = std::int64_t{z->freeBytes} - z->budgetDebt;
  if (budget != std::int64_t{kZoneBudget} - charged) {
    c.problem("%s: budget %lld does not match %lld charged", name, static_cast<long long>(budget),
              static_cast<long long>(charged));
  }
  char heapProblem[160] = "inconsistent";
  if (!platform::heapCheck(z->heap, heapProblem, sizeof heapProblem)) {
    c.problem("%s: heap: %s", name, heapProblem);
  }
}

// The zone's purgeable count against its list.
void checkPurgeableCount(Checker& c, const Zone* z, const char* name) {
  std::uint32_t purgeable = 0;
  std::size_t budget =
      state().pool.blockCount * kRecordsPerPoolBlock;  // a cycle is reported elsewhere
  for (const HandleRecord* r = z->handles; r != nullptr && budget > 0; r = r->next, --budget) {
    if ((loadFlags(*r) & kPurgeable) != 0) ++purgeable;
  }
  if (purgeable != z->purgeable) {
    c.problem("%s: counts %u purgeable records, its list holds %u", name, z->purgeable, purgeable);
  }
}

}  // namespace

int checkStore(ProblemReport report, void* context) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  StoreState& s = state();
  Checker c(report, context);

  // Heap zones, newest first, each with its handle list and budget.
  std::size_t zones = 0;
  const Zone* prev = nullptr;
  for (const Zone* z = s.zoneList; z != nullptr; z = z->next) {
    if (zones > s.zoneCount) {
      c.problem("zone list does not end (a cycle)");
      break;
    }
    if (z->heap == nullptr) c.problem("zone %p on the zone list has no heap", vp(z));
    checkHeapZone(c, z, prev);
    checkPurgeableCount(c, z, "heap zone");
    prev = z;
    ++zones;
  }
  if (zones != s.zoneCount)
    c.problem("zone list holds %zu zones, expected %zu", zones, s.zoneCount);
  if (s.index.liveCount() != s.zoneCount) {
    c.problem("admission index holds %zu zones, expected %zu", s.index.liveCount(), s.zoneCount);
  }
  // A search trusts the summaries: one that understates its figures passes
  // admitting zones over, one that overstates them finds nothing beneath.
  if (!s.index.summariesHold()) c.problem("admission index: a summary is not its largest figure");

  // The global zone: large blocks and every empty handle.
  const Zone* g = &s.global;
  std::size_t globalBlocks = 0;
  walkList(c, g->handles, "global zone", [&](const HandleRecord* r) {
    if (r->zone != g) c.problem("global zone: record %p names zone %p", vp(r), vp(r->zone));
    if (r->stamp != kRecordMagic) c.problem("global zone: record %p lacks the stamp", vp(r));
    if (loadMaster(*r) != nullptr) {
      ++globalBlocks;
    } else if (loadSize(*r) != 0) {
      c.problem("global zone: empty record %p has size %u", vp(r), loadSize(*r));
    }
  });
  checkPurgeableCount(c, g, "global zone");
  if (globalBlocks != g->blockCount) {
    c.problem("global zone: block count %u, but %zu records hold blocks", g->blockCount,
              globalBlocks);
  }

  // The free list.
  const std::size_t freeRecords =
      walkList(c, s.pool.freeList, "free list", [&](const HandleRecord* r) {
        if (r->zone != nullptr || loadMaster(*r) != nullptr || loadSize(*r) != 0 ||
            loadFlags(*r) != 0) {
          c.problem("free list: record %p is not in the free state", vp(r));
        }
      });
  if (freeRecords != s.pool.freeCount) {
    c.problem("free list holds %zu records, expected %zu", freeRecords, s.pool.freeCount);
  }

  // The quarantine holds free records on no list; they are poisoned under
  // AddressSanitizer, so only their places are checked, not their fields.
  forEachQuarantined(
      [](const HandleRecord* r, void* checker) {
        static_cast<Checker*>(checker)->visit(r, "quarantine");
        return true;
      },
      &c);

  // Every record handed out is on exactly one list (the quarantine counting
  // as one).
  const std::size_t total = s.pool.blockCount * kRecordsPerPoolBlock;
  const std::size_t issued = total - s.pool.unissuedCount();
  if (c.visited() != issued) {
    c.problem("%zu of %zu records handed out are on no list", issued - c.visited(), issued);
  }
  // Nothing the platform gave is unaccounted for: every heap is a zone's,
  // the pool's or the kept one, every global object a global block, every
  // pool-heap block a pool block.
  const std::int64_t heaps = platform::liveCounts().heaps.load(std::memory_order_relaxed);
  const auto expectedHeaps = static_cast<std::int64_t>(
      s.zoneCount + (s.pool.heap != nullptr ? 1 : 0) + (s.keptZone != nullptr ? 1 : 0));
  if (s.keptZone != nullptr && platform::heapBlockCount(s.keptZone->heap) != 1) {
    c.problem("the kept zone's heap holds %zu blocks, not its record alone",
              platform::heapBlockCount(s.keptZone->heap));
  }
  if (heaps != expectedHeaps) {
    c.problem("%lld heaps exist, the store accounts for %lld", static_cast<long long>(heaps),
              static_cast<long long>(expectedHeaps));
  }
  const std::int64_t objects = platform::liveCounts().globalObjects.load(std::memory_order_relaxed);
  if (objects != std::int64_t{g->blockCount}) {
    c.problem("%lld global objects exist, the global zone holds %u",
              static_cast<long long>(objects), g->blockCount);
  }
  if (s.pool.heap != nullptr) {
    const std::size_t inPool = platform::heapBlockCount(s.pool.heap);
    if (inPool != s.pool.blockCount) {
      c.problem("the pool heap holds %zu blocks, %zu are pool blocks", inPool, s.pool.blockCount);
    }
    char heapProblem[160] = "inconsistent";
    if (!platform::heapCheck(s.pool.heap, heapProblem, sizeof heapProblem)) {
      c.problem("pool heap: %s", heapProblem);
    }
  }
  s.entryChecksToWalk = entryWalkInterval();
  return c.problems();
}

// ---- The entry check -----------------------------------------------------------
//
// The check-every-call mode checks, on entry to each locked call, what the
// call is about to touch: the record of the handle it names, with its
// links to its neighbours and back, its block as the heap's own header
// tells it, and its zone's record (budget, debt, mark, index entry, fit
// limit, the heap's count of blocks, links on the zone list); for a call
// that places a block, the zone placement will try first and the record a
// new handle would take. Each of these costs a few loads: a search of the
// pool blocks for every record address, a scan of the index's slots for
// every zone address, so that nothing is read through a damaged link.
// Then, on one call in every entryWalkInterval(), the whole store is
// checked as HmCheckHeap checks it, so that every part of the store is
// checked again within that many calls, at a cost per call (the walk's
// share) that stays the same however large the store grows. Calls that work through the whole
// store anyway (MemoryTerminate, HmCompactMem) check the whole store.

namespace {

// Whether p is a record handed out: isRecordAddress, kept apart from the
// disposal's own use of it.
bool isRecord(const void* p) {
  return recordSlot(p) != kNoRecordSlot && !isUnissuedRecord(static_cast<const HandleRecord*>(p));
}

// r's links on the list of zone z (null: the free list) whose first record
// is `head`: its neighbours are records of the same list that link back.
void checkLinks(Checker& c, const HandleRecord* r, const HandleRecord* head, const Zone* z,
                const char* name) {
  const HandleRecord* prev = r->prev;
  const HandleRecord* next = r->next;
  if (prev == nullptr) {
    if (head != r) c.problem("%s: record %p has no prev but is not first on the list", name, vp(r));
  } else if (!isRecord(prev) || prev->next != r || prev->zone != z) {
    c.problem("%s: record %p has prev %p, which does not link back to it", name, vp(r), vp(prev));
  }
  if (next != nullptr && (!isRecord(next) || next->prev != r || next->zone != z)) {
    c.problem("%s: record %p has next %p, which does not link back to it", name, vp(r), vp(next));
  }
}

// A heap zone's record and its links on the zone list.
void checkTouchedZone(Checker& c, const Zone* z) {
  const StoreState& s = state();
  char name[64];
  (void)std::snprintf(name, sizeof name, "zone %p", vp(z));
  if (z->heap == nullptr) {
    c.problem("%s has no heap", name);
    return;
  }
  if (z->prev == nullptr ? s.zoneList != z
                         : !s.index.isZoneAddress(z->prev) || z->prev->next != z) {
    c.problem("%s: prev link is broken", name);
  }
  if (z->next != nullptr && (!s.index.isZoneAddress(z->next) || z->next->prev != z)) {
    c.problem("%s: next link is broken", name);
  }
  checkZoneFigures(c, z, name);
}

// A record the call names or will take, and what it lies in.
void checkTouchedRecord(Checker& c, const HandleRecord* r) {
  const StoreState& s = state();
  const Zone* z = r->zone;
  if (z == nullptr) {
    if (loadMaster(*r) != nullptr || loadSize(*r) != 0 || loadFlags(*r) != 0) {
      c.problem("free list: record %p is not in the free state", vp(r));
    }
    checkLinks(c, r, s.pool.freeList, nullptr, "free list");
    return;
  }
  if (z == &s.global) {
    if (r->stamp != kRecordMagic) c.problem("global zone: record %p lacks the stamp", vp(r));
    if (loadMaster(*r) == nullptr && loadSize(*r) != 0) {
      c.problem("global zone: empty record %p has size %u", vp(r), loadSize(*r));
    }
    checkLinks(c, r, z->handles, z, "global zone");
    return;
  }
  if (!s.index.isZoneAddress(z)) {
    c.problem("record %p names zone %p, which is no live zone", vp(r), vp(z));
    return;
  }
  char name[64];
  (void)std::snprintf(name, sizeof name, "zone %p", vp(z));
  checkLinks(c, r, z->handles, z, name);
  (void)checkZoneRecord(c, z, r, name);
  checkTouchedZone(c, z);
}

}  // namespace

std::size_t entryWalkInterval() noexcept {
  const StoreState& s = state();
  const std::size_t issued = s.pool.blockCount * kRecordsPerPoolBlock - s.pool.unissuedCount();
  return 1 + (issued + s.zoneCount) / kEntryWalkUnits;
}

int checkOnEntry(const EntrySubject& subject, ProblemReport report, void* context) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  StoreState& s = state();
  if (subject.wholeStore || s.entryChecksToWalk <= 1) return checkStore(report, context);
  --s.entryChecksToWalk;
  Checker c(report, context, false);
  // Only a record handed out is read: the call itself refuses anything else.
  if (subject.handle != nullptr && isRecord(subject.handle)) {
    checkTouchedRecord(c, static_cast<const HandleRecord*>(subject.handle));
  }
  if (subject.places) {
    if (subject.placing != 0 && subject.placing <= kInHeapLimit) {
      // The search placement makes next; all it may change is a figure of
      // the index it would lower to the truth itself.
      if (const Zone* z = s.index.newestAdmitting(subject.placing); z != nullptr) {
        checkTouchedZone(c, z);
      }
    }
    // A new handle takes the first free record.
    if (subject.handle == nullptr && s.pool.freeList != nullptr) {
      checkTouchedRecord(c, s.pool.freeList);
    }
  }
  return c.problems();
}

// ---- ProblemLog ------------------------------------------------------------------

void ProblemLog::keep(const char* problem, void* log) noexcept {
  static_cast<ProblemLog*>(log)->add(problem);
}

std::size_t ProblemLog::lengthAt(const Chunk* c, std::size_t at) noexcept {
  return std::strlen(c->lines + at);
}

void ProblemLog::add(const char* line) noexcept {
  const std::size_t length = std::strlen(line) + 1;
  if (length > Chunk::kRoom) {
    ++lost_;
    return;
  }
  if (last_ == nullptr || Chunk::kRoom - last_->used < length) {
    auto* chunk = static_cast<Chunk*>(platform::pagesAlloc(Chunk::kBytes));
    if (chunk == nullptr) {
      ++lost_;
      return;
    }
    chunk->next = nullptr;
    chunk->used = 0;
    if (last_ != nullptr) {
      last_->next = chunk;
    } else {
      first_ = chunk;
    }
    last_ = chunk;
  }
  std::memcpy(last_->lines + last_->used, line, length);
  last_->used += length;
  ++kept_;
}

void ProblemLog::clear() noexcept {
  for (Chunk* c = first_; c != nullptr;) {
    Chunk* next = c->next;
    platform::pagesFree(c, Chunk::kBytes);
    c = next;
  }
  first_ = last_ = nullptr;
  kept_ = lost_ = 0;
}

}  // namespace hmem::store
