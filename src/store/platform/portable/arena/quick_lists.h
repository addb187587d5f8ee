// The quick lists' two steps on every small allocation and release, inline
// so that the arena's fast paths make no call for them (the lists
// themselves are described in quick_lists.cpp).
#ifndef HMEM_STORE_PLATFORM_PORTABLE_ARENA_QUICK_LISTS_H
#define HMEM_STORE_PLATFORM_PORTABLE_ARENA_QUICK_LISTS_H

#include "store/platform/portable/arena/internal.h"
#include "store/platform/portable/arena/visibility.h"

namespace hmem::arena {

// Puts the live block at b, of `size` bytes, on its quick list, if it has
// one and the list has room; true when it did.
inline bool pushQuick(Arena* a, std::uint32_t b, std::uint32_t size) noexcept {
  const unsigned c = quickClassOf(size);
  if ((a->options & kQuick) == 0 || c >= kQuickClasses) return false;
  const std::uint8_t count = a->quickCounts[c];
  if (quickFull(c, count)) return false;
  poison(a, b, b + size);
  HMEM_ARENA_TELL_MEMCHECK(memcheckReleased(a, b));
  setTag(a, b, tagFor(b, kQuickOwner));
  // As a merging release does, the successor's guard is written anew.
  const std::uint32_t next = b + size;
  setTag(a, next, (tagOf(a, next) & 0xFFFF0000u) | guardKey(next));
  // An empty list's head is stale, and so is the link of the last block on
  // a list: nothing reads past a list's count.
  store(a, b + kHeaderBytes, a->quickHeads[c]);
  a->quickHeads[c] = b;
  a->quickCounts[c] = static_cast<std::uint8_t>(count + 1);
  a->quickBlocks += 1;
  a->quickBytes += size;
  return true;
}

// Takes a quick block of exactly `need` bytes (at most kQuickLargest) for
// `requested`, or 0. An arena without kQuick has every list empty.
inline std::uint32_t popQuick(Arena* a, std::uint32_t need, std::uint32_t requested) noexcept {
  const unsigned c = quickClassOf(need);
  const std::uint8_t count = a->quickCounts[c];
  if (count == 0) return 0;
  const std::uint32_t b = a->quickHeads[c];
  a->quickHeads[c] = load(a, b + kHeaderBytes);
  a->quickCounts[c] = static_cast<std::uint8_t>(count - 1);
  setWord(a, b, requested | (wordOf(a, b) & (kPrevFree | kPrevMin)));
  a->quickBlocks -= 1;
  a->quickBytes -= need;
  exposeTouched(a, b, b + need, requested);
  HMEM_ARENA_TELL_MEMCHECK(memcheckAllocated(a, b, requested));
  return b;
}

}  // namespace hmem::arena

#endif  // HMEM_STORE_PLATFORM_PORTABLE_ARENA_QUICK_LISTS_H
