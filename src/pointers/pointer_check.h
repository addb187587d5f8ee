// The pointer blocks' part in the heap check: the small-block allocator's
// own check, and every live pointer block's size prefix and slack.
#ifndef HMEM_POINTERS_POINTER_CHECK_H
#define HMEM_POINTERS_POINTER_CHECK_H

namespace hmem::pointers {

using ProblemReport = void (*)(const char* problem, void* context);

// Runs the allocator's check, then verifies every live pointer block: its
// size prefix against the room of the block it is in (the size class the
// allocator chose for that size), and, in a block the fill mode marked,
// every byte of the slack. Calls `report` (may be null) with one line per
// problem and returns how many there were. Takes the allocator's locks,
// not the manager lock. Pointer blocks made or disposed of on other threads
// meanwhile are not reported: a fault shows only in a block that still
// begins as it did when the allocator took it for live (see
// pointer_check.cpp).
int checkBlocks(ProblemReport report, void* context) noexcept;

// Whether checkBlocks sees the blocks: not where they come from the C
// library's allocator (builds for memory tools, which watch them).
bool blocksSeen() noexcept;

}  // namespace hmem::pointers

#endif  // HMEM_POINTERS_POINTER_CHECK_H
