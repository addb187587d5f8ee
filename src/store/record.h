// A handle record: the layout, the flag bits, and the accessors through
// which every field that is also read outside the manager lock is reached.
#ifndef HMEM_STORE_RECORD_H
#define HMEM_STORE_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace hmem::store {

struct Zone;

// A block's data address: what a handle's master pointer holds (the public
// Ptr type; the handle operations check that the two agree).
using Data = char*;

inline constexpr std::uint32_t kRecordMagic = 0x31323334;  // "4321" in memory order

// Flag word bits.
inline constexpr std::uint16_t kPurgeable = 0x1;
inline constexpr std::uint16_t kLocked = 0x2;
inline constexpr std::uint16_t kResource = 0x4;
inline constexpr std::uint16_t kFlagsCleared = 0xF;  // bits 0-3 are cleared together
// The library's own, never a host's: set while the library touches the
// block's bytes outside the manager lock, so that no mover takes the block
// meanwhile (see the pin in zones.cpp). No operation reports it, and the
// emptying rule leaves it alone.
inline constexpr std::uint16_t kPinned = 0x10;
// What keeps a block where it is against purges and compactions.
inline constexpr std::uint16_t kHeld = kLocked | kPinned;
// HandleRecord: what a Handle points to. Callers depend on one thing of its
// layout: the first field is the data address, so `*h` is the data.
//
//   master  the handle's data address, null while the handle is empty. It is
//           the first field because callers reach the data as `*h`.
//   zone    the zone whose handle list holds the record and whose memory
//           holds the block; the global zone for an empty handle; null while
//           the record is free.
//   stamp   kRecordMagic, written whenever the record is handed out and never
//           cleared, so a disposed record still passes the stamp test.
//   size    stored size of the block (0 while empty). A resource handle
//           reports 10 bytes less.
//   next, prev  links in the zone's handle list or in the free list.
//   flags   purgeable, locked, resource; and the library's pin.
//
// A record is either free (on the free list, zone/master null, size 0),
// holding a block (on the list of the zone holding it), or empty (master
// null, size 0, on the global zone's list).
//
// `zone`, `next`, `prev` and `stamp` change only under the manager lock.
// `master`, `size` and `flags` are also read outside it (size queries,
// validity checks, attribute operations), so every access to them goes
// through the atomic accessors below. So does every write of `zone`: the
// attribute operations read it without the lock, to refuse a disposed
// handle (a free record).
struct HandleRecord {
  Data master;
  Zone* zone;
  std::uint32_t stamp;
  std::uint32_t size;
  HandleRecord* next;
  HandleRecord* prev;
  std::uint16_t flags;
};

static_assert(std::is_standard_layout_v<HandleRecord>);
static_assert(offsetof(HandleRecord, master) == 0, "*h must be the data address");

inline constexpr std::size_t kPoolBlockBytes = 16384;
inline constexpr std::size_t kRecordsPerPoolBlock = kPoolBlockBytes / sizeof(HandleRecord);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HandleRecord) == 28, "32-bit record layout");
static_assert(kRecordsPerPoolBlock == 585);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The four pointers double; stamp and size share one 8-byte slot and the
// flag word is padded to 8. Under the pool heap's maximum, 399 pool blocks
// fit on Windows: 136,059 records on 64 bits against 233,415 on 32.
static_assert(sizeof(HandleRecord) == 48, "64-bit record layout");
static_assert(kRecordsPerPoolBlock == 341);
#endif

inline constexpr std::size_t kPoolHeapInitial = 16640;
inline constexpr std::size_t kPoolHeapMaximum = 6553600;

inline Data loadMaster(const HandleRecord& r) noexcept {
  return std::atomic_ref<Data>(const_cast<Data&>(r.master)).load(std::memory_order_relaxed);
}
inline void storeMaster(HandleRecord& r, Data data) noexcept {
  std::atomic_ref<Data>(r.master).store(data, std::memory_order_relaxed);
}
inline std::uint32_t loadSize(const HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(r.size))
      .load(std::memory_order_relaxed);
}
inline void storeSize(HandleRecord& r, std::uint32_t size) noexcept {
  std::atomic_ref<std::uint32_t>(r.size).store(size, std::memory_order_relaxed);
}
inline Zone* loadZone(const HandleRecord& r) noexcept {
  return std::atomic_ref<Zone*>(const_cast<Zone*&>(r.zone)).load(std::memory_order_relaxed);
}
inline void storeZone(HandleRecord& r, Zone* z) noexcept {
  std::atomic_ref<Zone*>(r.zone).store(z, std::memory_order_relaxed);
}
inline std::atomic_ref<std::uint16_t> flagsOf(HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint16_t>(r.flags);
}
inline std::uint16_t loadFlags(const HandleRecord& r) noexcept {
  return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(r.flags))
      .load(std::memory_order_acquire);
}

// The size a handle reports: a resource handle stores 10 bytes more than it
// reports, and a stored size below that reports 0 rather than wrapping.
inline std::uint32_t reportedSize(const HandleRecord& r) noexcept {
  const std::uint32_t size = loadSize(r);
  if (size != 0 && (loadFlags(r) & kResource) != 0) return size >= 10 ? size - 10 : 0;
  return size;
}

}  // namespace hmem::store

#endif  // HMEM_STORE_RECORD_H
