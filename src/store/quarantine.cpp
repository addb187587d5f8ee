// The quarantine of disposed records (see watch.h): a ring of the held
// records' addresses, in pages of its own taken when the first record is
// held. Held records are in the free state, on no list; the checker counts
// them here.
#include <cstddef>

#include "common/debug_modes.h"
#include "store/store_state.h"
#include "store/watch.h"

#if defined(__SANITIZE_ADDRESS__)
#define HMEM_QUARANTINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HMEM_QUARANTINE_ASAN 1
#endif
#endif
#ifndef HMEM_QUARANTINE_ASAN
#define HMEM_QUARANTINE_ASAN 0
#endif
#if HMEM_QUARANTINE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace hmem::store {

namespace {

struct QuarantineState {
  HandleRecord** ring = nullptr;  // kQuarantineRecords slots
  std::size_t oldest = 0;         // the slot of the oldest held record
  std::size_t count = 0;
};

constinit QuarantineState g_quarantine;

// A slot holds a record's address.
constexpr std::size_t kRingBytes = kQuarantineRecords * sizeof(void*);

void poison([[maybe_unused]] const HandleRecord* r) noexcept {
#if HMEM_QUARANTINE_ASAN
  ASAN_POISON_MEMORY_REGION(r, sizeof(HandleRecord));
#endif
}

void unpoison([[maybe_unused]] const HandleRecord* r) noexcept {
#if HMEM_QUARANTINE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(r, sizeof(HandleRecord));
#endif
}

void forget(RecordNotes& n) noexcept {
  n.createdAt = n.resizedAt = n.disposedAt = nullptr;
  n.sequence = 0;
  n.quarantined = 0;
}

// The oldest held record goes to the free list, readable again and with
// nothing noted.
void letOldestGo() noexcept {
  QuarantineState& q = g_quarantine;
  HandleRecord* r = q.ring[q.oldest];
  q.oldest = (q.oldest + 1) % kQuarantineRecords;
  --q.count;
  unpoison(r);
  if (RecordNotes* n = findNotes(r); n != nullptr) forget(*n);
  pushFreeRecord(r);
}

}  // namespace

[[gnu::cold]] void holdBackOrFree(HandleRecord* r) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  QuarantineState& q = g_quarantine;
  const bool quarantine = debug::on(debug::kQuarantine);
  RecordNotes* n = quarantine ? notesFor(r) : findNotes(r);
  if (quarantine && n != nullptr && q.ring == nullptr) {
    q.ring = static_cast<HandleRecord**>(platform::pagesAlloc(kRingBytes));
  }
  if (!quarantine || n == nullptr || q.ring == nullptr) {
    // Without room for its notes or the ring, a record is reused as it
    // would be without the mode.
    if (n != nullptr) forget(*n);
    pushFreeRecord(r);
    return;
  }
  if (q.count == kQuarantineRecords) letOldestGo();
  q.ring[(q.oldest + q.count) % kQuarantineRecords] = r;
  ++q.count;
  // With sites tracked, every disposal is noted before the record comes
  // here: a record that comes without one was released by a purge.
  n->quarantined =
      debug::on(debug::kTrackSites) && n->disposedAt == nullptr ? kReleasedByPurge : kHeldDisposed;
  if (n->openCalls == 0) poison(r);
}

std::size_t quarantinedCount() noexcept {
  return g_quarantine.count;
}

[[gnu::cold]] void forEachQuarantined(bool (*visit)(const HandleRecord* r, void* context),
                                      void* context) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  const QuarantineState& q = g_quarantine;
  for (std::size_t i = 0; i < q.count; ++i) {
    if (!visit(q.ring[(q.oldest + i) % kQuarantineRecords], context)) return;
  }
}

[[gnu::cold]] void releaseQuarantine() noexcept {
  HMEM_ASSERT_LOCK_HELD();
  QuarantineState& q = g_quarantine;
  while (q.count != 0) letOldestGo();
  platform::pagesFree(q.ring, kRingBytes);
  q = QuarantineState{};
}

[[gnu::cold]] void openQuarantined(const HandleRecord* r, RecordNotes& notes) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  ++notes.openCalls;
  unpoison(r);
}

[[gnu::cold]] void closeQuarantined(const HandleRecord* r, RecordNotes& notes) noexcept {
  HMEM_ASSERT_LOCK_HELD();
  if (notes.openCalls != 0) --notes.openCalls;
  if (notes.openCalls == 0 && notes.quarantined != 0) poison(r);
}

void forgetQuarantineForTesting() noexcept {
  QuarantineState& q = g_quarantine;
  for (std::size_t i = 0; i < q.count; ++i) unpoison(q.ring[(q.oldest + i) % kQuarantineRecords]);
  platform::pagesFree(q.ring, kRingBytes);
  q = QuarantineState{};
}

}  // namespace hmem::store
