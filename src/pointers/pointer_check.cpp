// The pointer blocks' part in the heap check.
//
// The small-block allocator checks its own bookkeeping and hands over every
// block it holds as live, with the room the block has and a copy of its
// first bytes. A pointer block's first 4 bytes are its size, and the
// allocator gave it a block of the room that size asks for: a prefix that
// asks for another room was written over, most often by a write past the
// block before it. A block the fill mode marked (block_layout.h) has its
// slack compared with the pattern too.
//
// Other threads make and dispose of pointer blocks without any lock the
// check holds: a block may be given back, or given back and made again
// with another size, while the check reads it. What the check reads of a
// block is therefore judged against the copy the allocator took: a fault
// is reported only when the block still begins as it did then, so a block
// that changed hands is never taken for a damaged one.
#include "pointers/pointer_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pointers/block_layout.h"
#include "standin/vellum/small_block_allocator.h"

namespace hmem::pointers {

namespace {

using vellum::utility::SmallBlockAllocator;

// What the allocator's check calls back with, as one context: the
// caller's report, and the problems the blocks show.
struct Walk {
  ProblemReport report;
  void* context;
  int problems;

  void problem(const char* line) {
    ++problems;
    if (report != nullptr) report(line, context);
  }
};

// The allocator's own problems, which it counts itself.
void allocatorProblem(const char* line, void* walk) {
  const Walk& w = *static_cast<const Walk*>(walk);
  if (w.report != nullptr) w.report(line, w.context);
}

const void* vp(const void* p) {
  return p;
}

// The reads of a live block's bytes below race with its owner by design
// (see above): the thread sanitizer is told not to count them.

// The first byte of the block's slack that is not the fill mode's pattern,
// or null: where the slack carries no mark, or all of it is as filled.
__attribute__((no_sanitize("thread"))) const char* firstOverwritten(const char* block,
                                                                    std::uint32_t n,
                                                                    std::size_t usable) {
  const std::size_t start = slackStart(n);
  if (usable <= start) return nullptr;
  const std::uint32_t key = slackKey(block, n);
  const std::size_t mark = usable - start < kMarkBytes ? usable - start : kMarkBytes;
  for (std::size_t at = usable - mark; at < usable; ++at) {
    if (static_cast<unsigned char>(block[at]) != slackByte(key, at)) return nullptr;  // unmarked
  }
  for (std::size_t at = start; at < usable - mark; ++at) {
    if (static_cast<unsigned char>(block[at]) != slackByte(key, at)) return block + at;
  }
  return nullptr;
}

// Whether the block still begins as it did when the allocator took it for
// live: one given back meanwhile (its first word is the allocator's link
// then) or made again (with a new size) on another thread may show a
// problem of a block that no longer is, and is not reported.
__attribute__((no_sanitize("thread"))) bool unchanged(const char* block, const void* head) {
  const auto* was = static_cast<const unsigned char*>(head);
  for (std::size_t i = 0; i < SmallBlockAllocator::kHeadBytes; ++i) {
    if (static_cast<unsigned char>(block[i]) != was[i]) return false;
  }
  return true;
}

void checkBlock(const void* address, std::size_t usable, const void* head, void* walk) {
  Walk& w = *static_cast<Walk*>(walk);
  const auto* block = static_cast<const char*>(address);
  // The prefix as the allocator read it when it took the block for live.
  std::uint32_t n = 0;
  static_assert(SmallBlockAllocator::kHeadBytes >= sizeof n);
  std::memcpy(&n, head, sizeof n);
  char line[192];
  // The prefix is the size asked for, and the allocator chose the block's
  // room from that size: any other prefix was written over.
  const bool fits = usable >= kPrefixBytes && n <= usable - kPrefixBytes &&
                    SmallBlockAllocator::UsableSize(std::size_t{n} + kPrefixBytes) == usable;
  if (!fits) {
    if (unchanged(block, head)) {
      (void)std::snprintf(line, sizeof line,
                          "pointer block %p: its size %u does not fit its block of %zu bytes",
                          vp(block + kPrefixBytes), n, usable);
      w.problem(line);
    }
    return;
  }
  if (const char* at = firstOverwritten(block, n, usable);
      at != nullptr && unchanged(block, head)) {
    (void)std::snprintf(line, sizeof line,
                        "pointer block %p of %u bytes: written past its end, at byte %zu of its "
                        "slack",
                        vp(block + kPrefixBytes), n,
                        static_cast<std::size_t>(at - block) - (std::size_t{n} + kPrefixBytes));
    w.problem(line);
  }
}

}  // namespace

int checkBlocks(ProblemReport report, void* context) noexcept {
  Walk walk{report, context, 0};
  const int own = SmallBlockAllocator::CheckHeap(allocatorProblem, checkBlock, &walk);
  return own + walk.problems;
}

bool blocksSeen() noexcept {
  return SmallBlockAllocator::SeesBlocks();
}

}  // namespace hmem::pointers
