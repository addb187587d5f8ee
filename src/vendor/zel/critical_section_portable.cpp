// The lock on platforms with the standard thread library.
#include <mutex>
#include <new>

#include "vendor/zel/zel.h"

namespace Zel {

namespace {
static_assert(sizeof(std::mutex) <= CriticalSection::kStorageBytes);
static_assert(alignof(std::mutex) <= 16);

// Valid only between the constructor's placement new and the destructor; launder makes the byte
// pointer usable as a pointer to that mutex.
std::mutex& mutexIn(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<std::mutex*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() noexcept {
  ::new (static_cast<void*>(storage_)) std::mutex();
}

CriticalSection::~CriticalSection() {
  mutexIn(storage_).~mutex();
}

// Not recursive, as std::mutex is not: a thread holding the lock must release it before acquiring
// again.
void CriticalSection::Acquire() const noexcept {
  mutexIn(storage_).lock();
}

void CriticalSection::Release() const noexcept {
  mutexIn(storage_).unlock();
}

}  // namespace Zel
