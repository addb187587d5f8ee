// The lock on Windows: a slim reader/writer lock, taken exclusively. Its
// all-zero initial value is SRWLOCK_INIT, and it needs no clean-up.
#include <windows.h>

#include <new>

#include "standin/zel/zel.h"

namespace Zel {

namespace {
static_assert(sizeof(SRWLOCK) <= CriticalSection::kStorageBytes);

SRWLOCK* lockIn(unsigned char* storage) noexcept {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}
}  // namespace

void CriticalSection::Acquire() const noexcept {
  AcquireSRWLockExclusive(lockIn(storage_));
}

bool CriticalSection::TryAcquire() const noexcept {
  return TryAcquireSRWLockExclusive(lockIn(storage_)) != 0;
}

std::uintptr_t CriticalSection::CurrentThread() noexcept {
  return GetCurrentThreadId();
}

void CriticalSection::Release() const noexcept {
  ReleaseSRWLockExclusive(lockIn(storage_));
}

}  // namespace Zel
