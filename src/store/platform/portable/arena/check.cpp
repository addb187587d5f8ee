// The arena's check: a walk of every block that verifies the bookkeeping
// against the blocks themselves (tiling, the neighbours' flags and footers,
// the guards, the figures, the quick lists, the bitmaps and every free list,
// and in debug builds what went back to the system against what is
// resident). It is what the library's invariant checker stands on for the
// portable heaps, so it reads only, and reports the first problem.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "store/platform/portable/arena/internal.h"

namespace hmem::arena {

namespace {

// check()'s table of the free blocks and their marks, in pages mapped for
// the check and unmapped after it.
class CheckScratch {
 public:
  explicit CheckScratch(std::size_t entries) noexcept
      : entries_(entries), bytes_(entries * (sizeof(std::uint32_t) + sizeof(bool))) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    room_ = p == MAP_FAILED ? nullptr : p;
  }
  ~CheckScratch() {
    if (room_ != nullptr) ::munmap(room_, bytes_);
  }
  CheckScratch(const CheckScratch&) = delete;
  CheckScratch& operator=(const CheckScratch&) = delete;

  std::uint32_t* freeBlocks() const noexcept { return static_cast<std::uint32_t*>(room_); }
  // Zero (false) as mapped.
  bool* seen() const noexcept {
    return room_ == nullptr ? nullptr : reinterpret_cast<bool*>(freeBlocks() + entries_);
  }

 private:
  std::size_t entries_;
  std::size_t bytes_;
  void* room_ = nullptr;
};

#ifndef NDEBUG
// Debug builds: the bytes of the whole pages [from, to) that are resident,
// as the system sees them, or kNever when it cannot tell. errno is the
// caller's, as before.
std::uint32_t residentIn(const Arena* a, std::uint32_t from, std::uint32_t to) noexcept {
  const int saved = errno;
  const std::uint32_t page = a->pageBytes;
  unsigned char pages[256];
  std::uint32_t resident = 0;
  for (std::uint32_t p = from; p < to;) {
    const std::uint32_t count = std::min<std::uint32_t>((to - p) / page, sizeof pages);
    char* start = const_cast<char*>(reinterpret_cast<const char*>(a)) + p;
    if (::mincore(start, std::size_t{count} * page, pages) != 0) {
      errno = saved;
      return kNever;
    }
    for (std::uint32_t i = 0; i < count; ++i) resident += (pages[i] & 1) != 0 ? page : 0;
    p += count * page;
  }
  errno = saved;
  return resident;
}

// Of the same pages, those that hold memory of the process's own, as
// /proc/self/pagemap tells (present and mapped by this process alone), or
// kNever when it cannot tell. A read of a page given back maps the
// system's shared zero page there, which mincore counts as resident though
// it holds nothing: a second release of a freed pointer reads its header
// so. Asked only when mincore's answer would fail the check.
std::uint32_t ownResidentIn(const Arena* a, std::uint32_t from, std::uint32_t to) noexcept {
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
  constexpr std::uint64_t kExclusive = std::uint64_t{1} << 56;
  const int saved = errno;
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return kNever;
  }
  const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(a);
  std::uint64_t entries[256];
  std::uint32_t resident = 0;
  for (std::uint32_t p = from; p + page <= to;) {
    const std::uint32_t count = std::min<std::uint32_t>((to - p) / page, std::size(entries));
    const auto at = static_cast<off_t>((base + p) / page * sizeof entries[0]);
    const std::size_t bytes = count * sizeof entries[0];
    if (::pread(fd, entries, bytes, at) != static_cast<ssize_t>(bytes)) {
      resident = kNever;
      break;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if ((entries[i] & (kPresent | kExclusive)) == (kPresent | kExclusive)) resident += page;
    }
    p += count * page;
  }
  ::close(fd);
  errno = saved;
  return resident;
}
#endif

// Where check() describes what it found: the caller's buffer.
struct ProblemText {
  char* text;
  std::size_t room;
};

bool fail(ProblemText problem, const char* what, std::uint32_t off) noexcept {
  if (problem.text != nullptr && problem.room != 0) {
    (void)std::snprintf(problem.text, problem.room, "%s (block at area offset %lu)", what,
                        static_cast<unsigned long>(off - kControlBytes));
  }
  return false;
}

}  // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): fail() writes the description into text
bool check(const Arena* a, char* text, std::size_t room, OwnerTally* tallies,
           std::size_t owners) noexcept {
  const ProblemText problem{text, room};
  if (a == nullptr || a->magic != kMagic) return fail(problem, "not a live arena", kControlBytes);
  const std::uint32_t begin = kControlBytes;
  const std::uint32_t end = kControlBytes + a->capacity;

  // Physical walk: the blocks must tile the area and agree with each other.
  std::uint32_t live = 0, used = 0, freeCount = 0, released = 0;
  bool prevFree = false;
  std::uint32_t prevSize = 0;
  std::uint32_t b = begin;
  while (b < end) {
    const std::uint32_t w = wordOf(a, b);
    const std::uint32_t size = sizeOf(w);
    if (size < kMinBlock || (size & 7) != 0 || size > end - b) {
      return fail(problem, "block size does not tile the area", b);
    }
    if ((b + kHeaderBytes) % kGrain != 0) return fail(problem, "block data off the grain", b);
    if (((w & kPrevFree) != 0) != prevFree) {
      return fail(problem, "prev-free flag disagrees with the previous block", b);
    }
    if (((w & kPrevMin) != 0) != (prevFree && prevSize == kMinBlock)) {
      return fail(problem, "prev-min flag disagrees with the previous block", b);
    }
    if (prevFree && prevSizeOf(a, b) != prevSize) {
      return fail(problem, "the previous free block's footer disagrees with its size", b);
    }
    const std::uint32_t tag = tagOf(a, b);
    if ((tag & 0xFFFF) != guardKey(b)) return fail(problem, "header guard is wrong", b);
    if (w & kFree) {
      if (prevFree) return fail(problem, "two adjacent free blocks", b);
      ++freeCount;
      if (w & kReleased) {
        const std::uint32_t r = load(a, b + kReleasedAt);
        if (r == 0 || r > interiorBytes(a, b, b + size)) {
          return fail(problem, "a free block's given-back bytes exceed its interior", b);
        }
#ifndef NDEBUG
        // The figure against the system's own view of the pages.
        const std::uint32_t from = interiorFrom(a, b);
        const std::uint32_t resident = residentIn(a, from, interiorTo(a, b + size));
        const std::uint32_t to = interiorTo(a, b + size);
        if (resident != kNever && r > to - from - resident) {
          const std::uint32_t own = ownResidentIn(a, from, to);
          if (own != kNever && r > to - from - own) {
            return fail(problem, "a free block counts resident pages as given back", b);
          }
        }
#endif
        released += r;
      }
    } else {
      ++live;
      used += size;
      if (tallies != nullptr && ownerIn(tag) < owners) {
        tallies[ownerIn(tag)].blocks += 1;
        tallies[ownerIn(tag)].bytes += size;
      }
    }
    prevFree = (w & kFree) != 0;
    prevSize = size;
    b += size;
  }
  const std::uint32_t endWord = wordOf(a, end);
  if ((endWord & kFree) != 0 || ((endWord & kPrevFree) != 0) != prevFree ||
      ((endWord & kPrevMin) != 0) != (prevFree && prevSize == kMinBlock) ||
      (prevFree && prevSizeOf(a, end) != prevSize) || (tagOf(a, end) & 0xFFFF) != guardKey(end)) {
    return fail(problem, "end marker disagrees with the last block", end);
  }
  if (live != a->heldBlocks) return fail(problem, "live block count disagrees", end);
  if (used != a->heldBytes) return fail(problem, "bytes in use disagree", end);
  if (released != a->releasedBytes) return fail(problem, "released bytes disagree", end);
  if (a->touchedEnd < kControlBytes || a->touchedEnd > end + kHeaderBytes) {
    return fail(problem, "touched area outside the arena", end);
  }

  // The quick lists hold exactly the blocks owned by kQuickOwner, each on
  // the list of its size.
  std::uint32_t quick = 0, quickBytes = 0;
  for (unsigned c = 0; c < kQuickClasses; ++c) {
    std::uint32_t q = a->quickHeads[c];
    for (unsigned k = 0; k < a->quickCounts[c]; ++k, q = load(a, q + kHeaderBytes)) {
      if (q < begin || q >= end || (q & 7) != 0)
        return fail(problem, "quick list link outside the area", q);
      const std::uint32_t w = wordOf(a, q);
      if ((w & kFree) != 0 || ownerIn(tagOf(a, q)) != kQuickOwner) {
        return fail(problem, "quick list holds a block that is not waiting there", q);
      }
      if (quickClassOf(liveSize(w)) != c) return fail(problem, "quick block on the wrong list", q);
      ++quick;
      quickBytes += liveSize(w);
    }
  }
  if (quick != a->quickBlocks || quickBytes != a->quickBytes) {
    return fail(problem, "quick block count disagrees", begin);
  }

  // Bitmaps must describe exactly the non-empty lists.
  if ((a->flBitmap >> kFlCount) != 0 || a->slBitmap[kFlCount] != 0) {
    return fail(problem, "bitmap bits beyond the last class", begin);
  }
  for (unsigned fl = 0; fl < kFlCount; ++fl) {
    if (((a->flBitmap >> fl) & 1) != (a->slBitmap[fl] != 0 ? 1u : 0u)) {
      return fail(problem, "first-level bitmap disagrees with its second level", begin);
    }
    for (unsigned sl = 0; sl < kSlCount; ++sl) {
      if (((a->slBitmap[fl] >> sl) & 1) != 0 && a->heads[fl][sl] == 0) {
        return fail(problem, "second-level bitmap marks an empty list", begin);
      }
    }
  }

  // Every free block on exactly the list of its class. The walk yields the
  // free blocks in address order, so membership is a binary search. The
  // table comes from pages of its own (never the C library's allocator);
  // without them each listed block is only checked to be free.
  const CheckScratch scratch(freeCount + 1);
  std::uint32_t* freeBlocks = scratch.freeBlocks();
  bool* seen = scratch.seen();
  if (freeBlocks != nullptr) {
    std::uint32_t i = 0;
    for (b = begin; b < end; b += sizeOf(wordOf(a, b))) {
      if (wordOf(a, b) & kFree) freeBlocks[i++] = b;
    }
  }
  std::uint32_t listed = 0;
  for (unsigned fl = 0; fl < kFlCount; ++fl) {
    for (unsigned sl = 0; sl < kSlCount; ++sl) {
      std::uint32_t prev = 0;
      for (b = headOf(a, fl, sl); b != 0; prev = b, b = freeNext(a, b)) {
        if (++listed > freeCount) return fail(problem, "more listed blocks than free blocks", b);
        if (b < begin || b >= end || (b & 7) != 0) {
          return fail(problem, "free list link outside the area", b);
        }
        if (freeBlocks != nullptr) {
          const std::uint32_t* first = freeBlocks;
          const std::uint32_t* last = first + freeCount;
          const std::uint32_t* found = std::lower_bound(first, last, b);
          if (found == last || *found != b) {
            return fail(problem, "listed block is not a free block", b);
          }
          bool& mark = seen[static_cast<std::size_t>(found - first)];
          if (mark) return fail(problem, "free block listed twice", b);
          mark = true;
        } else if ((wordOf(a, b) & kFree) == 0) {
          return fail(problem, "listed block is not a free block", b);
        }
        unsigned f, s;
        classOf(freeSize(wordOf(a, b)), f, s);
        if (f != fl || s != sl) return fail(problem, "free block on the wrong list", b);
        if (freePrev(a, b) != prev) return fail(problem, "free list back link broken", b);
      }
    }
  }
  if (listed != freeCount) return fail(problem, "free block missing from the lists", end);
  return true;
}

}  // namespace hmem::arena
