// The parts of the foundation layer that are the same on every platform: the
// scoped guard, the holder check and the address check.
#include "standin/zel/zel.h"

namespace Zel {

void CriticalSection::Enter() const noexcept {
  Acquire();
#ifndef NDEBUG
  owner_.store(CurrentThread(), std::memory_order_relaxed);
#endif
}

bool CriticalSection::TryEnter() const noexcept {
  const bool taken = TryAcquire();
#ifndef NDEBUG
  if (taken) owner_.store(CurrentThread(), std::memory_order_relaxed);
#endif
  return taken;
}

void CriticalSection::Leave() const noexcept {
#ifndef NDEBUG
  owner_.store(0, std::memory_order_relaxed);
#endif
  Release();
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): reads owner_ in debug builds
bool CriticalSection::HeldByCurrentThread() const noexcept {
#ifndef NDEBUG
  return owner_.load(std::memory_order_relaxed) == CurrentThread();
#else
  return true;
#endif
}

CriticalSectionLock::CriticalSectionLock(const CriticalSection& section, const char* label) noexcept
    : section_(section), label_(label) {
  section_.Enter();
}

CriticalSectionLock::~CriticalSectionLock() {
  section_.Leave();
}

bool IsValidAddress(const void* address, bool /*writable*/) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return a != 0 && a % alignof(void*) == 0;
}

}  // namespace Zel
