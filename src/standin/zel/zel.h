// The foundation layer: a mutual-exclusion lock with a scoped guard, and an
// address check.
//
// What callers rely on:
//   CriticalSection       constant-initialised (all zero bytes are the
//                         unlocked state on every platform), so it exists
//                         before any code of the library runs and needs no
//                         clean-up; usable from any thread. Not recursive.
//                         TryEnter takes it only if it is free, and never
//                         waits: for a caller that must not block on a
//                         holder that may never let go (the library's clean-up
//                         at unload, which may run while the process ends).
//   CriticalSectionLock   blocks until the section is held; its destructor
//                         releases it. The label names the operation holding
//                         the lock and serves debugging only.
//   IsValidAddress(p, _)  false when p cannot be the address of an object:
//                         null, or not aligned for a pointer. True says only
//                         that it could be one. Never reads the memory at p.
//
// The lock has one implementation per platform (portable/, win32/); the
// build picks one. The guard and the address check are shared.
#ifndef HMEM_STANDIN_ZEL_H
#define HMEM_STANDIN_ZEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zel {

class CriticalSection {
 public:
  constexpr CriticalSection() noexcept = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const noexcept;
  bool TryEnter() const noexcept;
  void Leave() const noexcept;
  // Diagnostics: whether the calling thread holds the section. Reliable only
  // in builds with assertions enabled; otherwise it answers true.
  bool HeldByCurrentThread() const noexcept;

  // Room for the platform lock object, whichever platform it is.
  static constexpr std::size_t kStorageBytes = 16;

 private:
  // The platform lock itself; one implementation per platform.
  void Acquire() const noexcept;
  bool TryAcquire() const noexcept;
  void Release() const noexcept;
  // Identifies the calling thread, for the holder check.
  static std::uintptr_t CurrentThread() noexcept;

  alignas(16) mutable unsigned char storage_[kStorageBytes]{};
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

bool IsValidAddress(const void* address, bool writable) noexcept;

}  // namespace Zel

#endif  // HMEM_STANDIN_ZEL_H
