// The foundation layer: a mutual-exclusion lock with a scoped guard, and an
// address check that recognises the objects of registered ranges.
//
// What callers rely on:
//   CriticalSection       constructed at load, before any export runs, and
//                         usable from any thread. Not recursive.
//   CriticalSectionLock   blocks until the section is held; its destructor
//                         releases it. The label names the operation holding
//                         the lock and serves debugging only.
//   IsValidAddress(p, _)  true exactly when p is the address of an object
//                         slot inside a range given to RegisterObjectRange;
//                         false for everything else, null included. Never
//                         reads the memory at p. Lock-free, and safe to call
//                         while another thread registers a range.
//
// Two implementations of the lock sit side by side (the Win32 one and the
// portable one); the build picks one. The address registry is shared.
#ifndef HMEM_VENDOR_ZEL_H
#define HMEM_VENDOR_ZEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zel {

class CriticalSection {
 public:
  CriticalSection() noexcept;
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const noexcept;
  void Leave() const noexcept;
  // Diagnostics: whether the calling thread holds the section. Reliable only
  // in builds with assertions enabled; otherwise it answers true.
  bool HeldByCurrentThread() const noexcept;

  // Room for the platform lock object, whichever platform it is.
  static constexpr std::size_t kStorageBytes = 64;

 private:
  // The platform lock itself; one implementation per platform.
  void Acquire() const noexcept;
  void Release() const noexcept;
  // Identifies the calling thread, for the holder check.
  static std::uintptr_t CurrentThread() noexcept;

  alignas(16) mutable unsigned char storage_[kStorageBytes];
#ifndef NDEBUG
  mutable std::atomic<std::uintptr_t> owner_{0};
#endif
};

class CriticalSectionLock {
 public:
  CriticalSectionLock(const CriticalSection& section, const char* label) noexcept;
  ~CriticalSectionLock();
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  const char* Label() const noexcept { return label_; }

 private:
  const CriticalSection& section_;
  const char* label_;
};

// Registers `count` objects of `stride` bytes starting at `base`. Ranges are
// never removed (except by ClearObjectRanges). Returns false when the
// registry is full; the range is then not recognised.
bool RegisterObjectRange(const void* base, std::size_t count, std::size_t stride) noexcept;
bool IsValidAddress(const void* address, bool writable) noexcept;
// Forgets every range. Only for a process that has no other thread inside
// the library, such as a test resetting the library between cases.
void ClearObjectRanges() noexcept;

}  // namespace Zel

#endif  // HMEM_VENDOR_ZEL_H
