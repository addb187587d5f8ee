// The notes kept beside the record pool for the watching debug modes (see
// watch.h): a chunk of notes per pool block, found by the block's address.
#include <algorithm>
#include <array>
#include <functional>

#include "store/store_state.h"
#include "store/watch.h"

namespace hmem::store {

namespace {

// The notes of one pool block's records, in the records' order.
struct NotesChunk {
  const HandleRecord* first;  // the pool block's first record
  RecordNotes notes[kRecordsPerPoolBlock];
};

struct NotesState {
  // Every chunk, by the address of its pool block; at most one per block
  // the pool can have.
  std::array<NotesChunk*, kMaxPoolBlocks> chunks{};
  std::size_t count = 0;
  std::uint64_t sequence = 0;
};

constinit NotesState g_notes;

// The chunk of the pool block that would hold p: the last starting at or
// below it.
NotesChunk* chunkBelow(const void* p) noexcept {
  NotesState& s = g_notes;
  auto* first = s.chunks.begin();
  auto* last = first + s.count;
  auto* it = std::upper_bound(first, last, p, [](const void* a, const NotesChunk* c) {
    return std::less<>()(a, static_cast<const void*>(c->first));
  });
  return it == first ? nullptr : *(it - 1);
}

RecordNotes* noteIn(NotesChunk* c, const void* p) noexcept {
  const auto offset =
      reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(c->first);
  if (offset >= kRecordsPerPoolBlock * sizeof(HandleRecord) || offset % sizeof(HandleRecord) != 0) {
    return nullptr;
  }
  return &c->notes[offset / sizeof(HandleRecord)];
}

}  // namespace

[[gnu::cold]] RecordNotes* findNotes(const void* p) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  NotesChunk* c = chunkBelow(p);
  return c == nullptr ? nullptr : noteIn(c, p);
}

[[gnu::cold]] RecordNotes* notesFor(const HandleRecord* r) noexcept {
  if (RecordNotes* found = findNotes(r); found != nullptr) return found;
  NotesState& s = g_notes;
  const HandleRecord* block = poolBlockHolding(r);
  if (block == nullptr || s.count == s.chunks.size()) return nullptr;
  auto* c = static_cast<NotesChunk*>(platform::pagesAlloc(sizeof(NotesChunk)));  // zero-filled
  if (c == nullptr) return nullptr;
  c->first = block;
  std::size_t at = s.count;
  while (at > 0 && std::less<>()(block, s.chunks[at - 1]->first)) {
    s.chunks[at] = s.chunks[at - 1];
    --at;
  }
  s.chunks[at] = c;
  ++s.count;
  return noteIn(c, r);
}

[[gnu::cold]] std::uint64_t nextSequence() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  return ++g_notes.sequence;
}

[[gnu::cold]] void forgetSites() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  NotesState& s = g_notes;
  for (std::size_t i = 0; i < s.count; ++i) {
    for (RecordNotes& n : s.chunks[i]->notes) {
      n.createdAt = n.resizedAt = n.disposedAt = nullptr;
      n.sequence = 0;
    }
  }
}

[[gnu::cold]] void forgetNotes() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  NotesState& s = g_notes;
  for (std::size_t i = 0; i < s.count; ++i) {
    platform::pagesFree(s.chunks[i], sizeof(NotesChunk));
    s.chunks[i] = nullptr;
  }
  s.count = 0;
}

void resetWatchForTesting() noexcept {
  forgetQuarantineForTesting();
  forgetNotes();
  g_notes.sequence = 0;
}

}  // namespace hmem::store
