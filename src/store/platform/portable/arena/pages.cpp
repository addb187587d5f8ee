// Giving pages back.
//
// Free blocks keep their pages resident until a pass hands the whole pages
// inside them back with madvise(MADV_DONTNEED): every page of a free block
// but the one holding its header and links and the one holding its footer,
// which the allocator reads and writes. The block is then marked kReleased,
// and a block carved from it passes the mark on to what is left of it. Two
// estimates steer the passes: the memory that may be resident (the touched
// area, up to touchedEnd, less the released free blocks), and of it the
// free part (less the live and the quick blocks too).
//
// When. The decision is made after a caller's release, and only once
// callers have released a step (passStep(): 1 MiB or a sixteenth of the
// bytes in use, whichever is more) since the last pass, and the resident
// free memory has grown by a step over what the last pass left: churn
// pays one pass per step at most, and a heap whose scattered holes hold no
// whole page runs no passes that find nothing. The decision runs on every
// release's path, so it is inline in internal.h (afterRelease()); the
// passes are here.
//
// Which blocks. A heap whose bytes in use have fallen by a step from the
// most it held since the last pass is letting memory go: a give-back pass hands back free blocks,
// the largest first, without waiting. A heap that is not shrinking runs an
// aging pass, and only while its resident free memory is at least half of
// what it holds in use: it gives back just the blocks that have stayed
// free while callers released as many bytes as the heap holds (a free
// block's stamp is the release clock when it became free), so memory
// reused soon, as when blocks grow by moving, keeps its pages and costs no
// page faults.
//
// What is kept. A heap that empties and fills again over and over would
// pay page faults for all it refills each time. A give-back therefore
// keeps as much resident free memory as the heap's resident memory grew
// after the last give-back that gave anything back; a heap that drains
// once, or never refills, keeps none. What a heap keeps resident beyond
// its live blocks is the pages they share with free space, what was freed
// in about the last two steps, and that learnt refill.
//
// trim() is a give-back for an arena kept with nothing live in it; with
// less than kTrimFloor of resident free memory it makes no system call.
// holdPages() holds passes off for a run of releases and lets go with one
// give-back that keeps nothing. A pass merges the quick blocks first, so
// that their neighbours can join into whole free pages, and walks only the
// lists of blocks large enough to hold a whole page.
#include <sys/mman.h>

#include <cerrno>

#include "store/platform/portable/arena/internal.h"

namespace hmem::arena {

namespace {

// What trim() leaves resident without a system call.
constexpr std::uint32_t kTrimFloor = 1 << 20;

}  // namespace

// Hands back the whole pages of [from, to); errno is the caller's, as
// before. False when the system refused.
bool returnPages(Arena* a, std::uint32_t from, std::uint32_t to) noexcept {
  const int saved = errno;
  const bool done = ::madvise(at(a, from), to - from, MADV_DONTNEED) == 0;
  errno = saved;
  return done;
}

namespace {

enum class Pass : std::uint8_t {
  kAging,     // gives back blocks an earlier pass saw free already
  kGiveBack,  // gives back the largest blocks first, down to what is kept
};

// Walks the free blocks large enough to hold a whole page, largest first;
// returns how many bytes went back. With kGiveBack the walk ends once the
// free memory that may be resident is at most `keep`.
std::uint32_t releasePass(Arena* a, Pass kind, std::uint32_t keep) noexcept {
  if (a->quickBlocks != 0) flushQuick(a);
  const std::uint32_t page = a->pageBytes;
  const std::uint32_t areaEnd = kControlBytes + a->capacity;
  unsigned fl0, sl0;
  classOf(page + kHeadBytes + kFooterBytes, fl0, sl0);
  std::uint32_t given = 0;
  const std::uint32_t now = stampNow(a);
  const std::uint32_t age = std::max(passStep(a), inUse(a)) >> kStampShift;
  // Everything past the touched area, which only the last block reaches,
  // was never resident.
  std::uint32_t touchedTo = (a->touchedEnd + page - 1) & ~(page - 1);
  for (unsigned fl = kFlCount; fl-- > fl0;) {
    if (((a->flBitmap >> fl) & 1) == 0) continue;
    for (unsigned sl = kSlCount; sl-- > 0;) {
      for (std::uint32_t b = headOf(a, fl, sl); b != 0; b = freeNext(a, b)) {
        const std::uint32_t w = wordOf(a, b);
        const std::uint32_t end = b + freeSize(w);
        const std::uint32_t from = interiorFrom(a, b);
        const std::uint32_t to = std::min(interiorTo(a, end), touchedTo);
        const std::uint32_t had = releasedIn(a, b, w);
        if (to <= from || to - from < had + page) continue;  // nothing more to give
        if (kind == Pass::kAging) {
          if (((now - ownerIn(tagOf(a, b))) & 0xFFFF) < age) continue;
        } else {
          // A give-back leaves what it keeps resident: a block it would go
          // below that for stays.
          const std::uint32_t residentNow = residentFree(a);
          if (residentNow <= keep) return given;
          if (to - from - had > residentNow - keep) continue;
        }
        if (!returnPages(a, from, to)) return given;
        given += to - from - had;
        a->releasedBytes -= had;
        if (end == areaEnd) {
          // The last block stays unmarked: the touched area ends at its
          // first page given back instead, so the estimates count just its
          // resident start.
          if (had != 0) setWord(a, b, w & ~kReleased);
          a->touchedEnd = from;
          touchedTo = from;
          continue;
        }
        store(a, b + kReleasedAt, to - from);
        setWord(a, b, w | kReleased);
        a->releasedBytes += to - from;
      }
    }
  }
  return given;
}

// The heap is letting go of memory (it has shrunk by a step, or has nothing
// live left): free memory goes back without waiting, all but as much as the
// heap's resident memory grew after the last give-back, which a heap that
// empties and fills again over and over needs again each time.
void giveBack(Arena* a, bool keepNothing) noexcept {
  std::uint32_t keep = 0;
  if (!keepNothing && a->residentAtGiveBack != kNever &&
      a->peakSinceGiveBack > a->residentAtGiveBack) {
    keep = a->peakSinceGiveBack - a->residentAtGiveBack;
  }
  if (keep != 0 && residentFree(a) <= keep + passStep(a)) return;
  if (releasePass(a, Pass::kGiveBack, keep) == 0) return;
  a->residentAtGiveBack = residentBytes(a);
  a->peakSinceGiveBack = a->residentAtGiveBack;
}

// Starts the pass bookkeeping afresh after a pass or a give-back.
inline void passDone(Arena* a) noexcept {
  a->freedSincePass = 0;
  a->inUseAtPass = inUse(a);
  a->keptAfterPass = residentFree(a);
}

}  // namespace

// A pass is due after a caller's release (see afterRelease() in
// internal.h): a give-back when the heap has shrunk by a step, else an
// aging pass while enough of what it holds is free. Out of line, with the
// passes, from the release that merges, which takes in all else.
[[gnu::noinline]] void passAfterRelease(Arena* a, std::uint32_t step,
                                        std::uint32_t resident) noexcept {
  if (inUse(a) + step <= a->inUseAtPass) {
    giveBack(a, false);
  } else if (resident >= inUse(a) / 2) {
    (void)releasePass(a, Pass::kAging, 0);
  }
  passDone(a);
}

void trim(Arena* a) noexcept {
  if (a == nullptr || (a->options & kPagesHeld) != 0 || residentFree(a) < kTrimFloor) return;
  giveBack(a, false);
  passDone(a);
}

void holdPages(Arena* a, bool hold) noexcept {
  if (a == nullptr) return;
  if (hold) {
    a->options |= kPagesHeld;
    return;
  }
  a->options &= ~unsigned{kPagesHeld};
  giveBack(a, true);
  passDone(a);
}

}  // namespace hmem::arena
