// The lock on Windows: a slim reader/writer lock, taken exclusively. It
// needs no set-up beyond its initial value and no clean-up.
#include <windows.h>

#include <new>

#include "vendor/zel/zel.h"

namespace Zel {

namespace {
static_assert(sizeof(SRWLOCK) <= CriticalSection::kStorageBytes);

SRWLOCK* lockIn(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() noexcept {
  ::new (static_cast<void*>(storage_)) SRWLOCK SRWLOCK_INIT;
}

CriticalSection::~CriticalSection() = default;

void CriticalSection::Acquire() const noexcept {
  AcquireSRWLockExclusive(lockIn(storage_));
}

std::uintptr_t CriticalSection::CurrentThread() noexcept {
  return GetCurrentThreadId();
}

void CriticalSection::Release() const noexcept {
  ReleaseSRWLockExclusive(lockIn(storage_));
}

}  // namespace Zel
