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

// The first byte of the block's slack that is not the fill mode's pattern,
// or null: where the slack carries no mark, or all of it is as filled.
const char* firstOverwritten(const char* block, std::uint32_t n, std::size_t usable) {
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

void checkBlock(const void* address, std::size_t usable, void* walk) {
  Walk& w = *static_cast<Walk*>(walk);
  const auto* block = static_cast<const char*>(address);
  std::uint32_t n = 0;
  std::memcpy(&n, block, sizeof n);
  char line[192];
  // The prefix is the size asked for, and the allocator chose the block's
  // room from that size: any other prefix was written over.
  if (usable < kPrefixBytes || n > usable - kPrefixBytes ||
      SmallBlockAllocator::UsableSize(std::size_t{n} + kPrefixBytes) != usable) {
    (void)std::snprintf(line, sizeof line,
                        "pointer block %p: its size %u does not fit its block of %zu bytes",
                        vp(block + kPrefixBytes), n, usable);
    w.problem(line);
    return;
  }
  if (const char* at = firstOverwritten(block, n, usable); at != nullptr) {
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
