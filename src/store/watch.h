// What the store keeps for the debug modes that watch handles: notes beside
// each record (where the handle was made, last resized and disposed of, and
// when it was made), and the quarantine of disposed records.
//
// The notes live beside the record pool, in pages of their own: a chunk of
// notes per pool block, made the first time a record of that block is
// noted, so memory follows the blocks actually used and is bounded by the
// pool's own bound (one note per record the pool can hold). Records are
// never changed for them: a record's layout is what callers rely on.
//
// The quarantine: with its mode on, a released record (a disposal, or a
// purge releasing a resource handle) does not go back to the free list at
// once. It is put in the free state as before but held in a first-in
// first-out queue of kQuarantineRecords; only when the queue is full does
// the oldest record go to the free list, to be reused last in, first out
// as always. A stale copy of a disposed handle thus names a free record for
// the next kQuarantineRecords disposals, where it would otherwise name the
// next handle made. Under AddressSanitizer a held record is poisoned, so a
// host's own read of `*h` is reported too.
//
// Every function here expects the manager lock held.
#ifndef HMEM_STORE_WATCH_H
#define HMEM_STORE_WATCH_H

#include <cstddef>
#include <cstdint>

#include "store/record.h"

namespace hmem::store {

// RecordNotes: what is known of one record slot.
//
//   createdAt   the call that made the handle: an address inside the call
//               instruction of the export's caller; null when not tracked.
//   resizedAt   the last call that changed its size, in the same way.
//   disposedAt  while the record is quarantined: the call that disposed of
//               it; null when a purge released it.
//   sequence    the handle's creation number among tracked handles, from 1;
//               0 when not tracked.
//   quarantined while the record is held in the quarantine: kHeldDisposed,
//               or kReleasedByPurge when site tracking saw no disposal (a
//               purge released a resource handle); 0 otherwise.
//   openCalls   calls refused for using the held record that are under way:
//               the record is readable while any is.
inline constexpr std::uint32_t kHeldDisposed = 1;
inline constexpr std::uint32_t kReleasedByPurge = 2;

// Aligned to 8 so the layout is the same wherever pointers have 4 bytes,
// whatever alignment the platform gives a 64-bit field.
struct alignas(8) RecordNotes {
  const void* createdAt;
  const void* resizedAt;
  const void* disposedAt;
  std::uint64_t sequence;
  std::uint32_t quarantined;
  std::uint32_t openCalls;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(RecordNotes) == 32, "32-bit notes layout");
#else
static_assert(sizeof(RecordNotes) == 40, "64-bit notes layout");
#endif

// The notes of the record slot at p, or null when none are kept for it
// (p is not a record slot, or nothing of its pool block was ever noted).
// Never reads the memory at p.
RecordNotes* findNotes(const void* p) noexcept;
// The notes of record r, made (all zero) when need be; null when no pages
// can be had for them.
RecordNotes* notesFor(const HandleRecord* r) noexcept;
// The next creation number.
std::uint64_t nextSequence() noexcept;
// Site tracking turned off: every site and creation number is forgotten,
// so a handle made later is never shown with an earlier one's.
void forgetSites() noexcept;
// Every mode that notes turned off, and the quarantine empty: the notes'
// pages go back to the system.
void forgetNotes() noexcept;

// ---- The quarantine ------------------------------------------------------------
inline constexpr std::size_t kQuarantineRecords = 4096;

// Called by releaseRecord with a watching mode on, once r is in the free
// state: with the quarantine on, r is held (and the oldest held record goes
// to the free list if the queue is full); otherwise r's sites are
// forgotten and r goes to the free list. Out of line: the release itself
// keeps only the test of the modes.
[[gnu::noinline, gnu::cold]] void holdBackOrFree(HandleRecord* r) noexcept;
// Records held now.
std::size_t quarantinedCount() noexcept;
// Calls visit for every held record, oldest first, until it returns false.
void forEachQuarantined(bool (*visit)(const HandleRecord* r, void* context),
                        void* context) noexcept;
// The quarantine turned off: every held record goes to the free list, the
// oldest first, so the newest is reused first.
void releaseQuarantine() noexcept;
// A held record made readable for a refused call, and made unreadable again
// once no such call is under way (no-ops without AddressSanitizer).
void openQuarantined(const HandleRecord* r, RecordNotes& notes) noexcept;
void closeQuarantined(const HandleRecord* r, RecordNotes& notes) noexcept;

// Puts r on the free list (records.cpp).
void pushFreeRecord(HandleRecord* r) noexcept;
// The first record of the pool block holding p, or null (records.cpp).
const HandleRecord* poolBlockHolding(const void* p) noexcept;

// Forgets the notes and the quarantine with the pool, for a store torn down
// by releaseEverything (the held records go nowhere: the pool goes).
void resetWatchForTesting() noexcept;
void forgetQuarantineForTesting() noexcept;

}  // namespace hmem::store

#endif  // HMEM_STORE_WATCH_H
