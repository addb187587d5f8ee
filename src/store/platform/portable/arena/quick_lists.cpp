// The quick lists.
//
// In an arena made with kQuick, a released block of a quick size (on the
// grain, at most kQuickLargest bytes) goes onto the quick list of its size
// instead of being merged with its neighbours, and the next request of
// that size takes it back: neither touches any memory but the block's own
// header, which is where the time of a release or an allocation goes when
// the arena is large and its neighbours are cold. A quick block stays a
// live block of the arena, owned by kQuickOwner, with its list link in its
// first data bytes; at most quickDepthOf() wait per size. They are merged
// for real when an allocation finds no free block, so a request is still
// refused only when nothing could serve it. Taking a block off and putting
// one on, which every small allocation and release does, is inline
// (quick_lists.h).
#include "store/platform/portable/arena/quick_lists.h"

namespace hmem::arena {

// Merges every quick block for real.
void flushQuick(Arena* a) noexcept {
  for (unsigned c = 0; c < kQuickClasses; ++c) {
    while (a->quickCounts[c] != 0) {
      const std::uint32_t b = a->quickHeads[c];
      a->quickHeads[c] = load(a, b + kHeaderBytes);
      a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] - 1);
      const std::uint32_t size = liveSize(wordOf(a, b));
      a->quickBlocks -= 1;
      a->quickBytes -= size;
      HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, 0));
      releaseAt(a, b);
    }
  }
}

// When the block at q waits on a quick list, takes it off and releases it
// for real (it merges with free neighbours); true when it did.
bool dropQuick(Arena* a, std::uint32_t q) noexcept {
  if (a->quickBlocks == 0 || (wordOf(a, q) & kFree) != 0 || ownerIn(tagOf(a, q)) != kQuickOwner) {
    return false;
  }
  const std::uint32_t size = liveSize(wordOf(a, q));
  const unsigned c = quickClassOf(size);
  // The lists are short (quickDepthOf()): find q's predecessor.
  std::uint32_t prev = 0;
  std::uint32_t at = a->quickHeads[c];
  for (unsigned k = 0; k < a->quickCounts[c] && at != q; ++k) {
    prev = at;
    at = load(a, at + kHeaderBytes);
  }
  if (at != q) return false;
  const std::uint32_t next = load(a, q + kHeaderBytes);
  if (prev == 0) {
    a->quickHeads[c] = next;
  } else {
    store(a, prev + kHeaderBytes, next);
  }
  a->quickCounts[c] = static_cast<std::uint8_t>(a->quickCounts[c] - 1);
  a->quickBlocks -= 1;
  a->quickBytes -= size;
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, q, 0));
  releaseAt(a, q);
  return true;
}

void settle(Arena* a) noexcept {
  if (a != nullptr && a->quickBlocks != 0) flushQuick(a);
}

std::size_t quickBlocks(const Arena* a) noexcept {
  return a != nullptr ? a->quickBlocks : 0;
}

}  // namespace hmem::arena
