// The lock on platforms with the standard thread library.
#include <mutex>
#include <new>

#include "vendor/zel/zel.h"

namespace Zel {

namespace {
static_assert(sizeof(std::mutex) <= CriticalSection::kStorageBytes);
static_assert(alignof(std::mutex) <= 16);

std::mutex& mutexIn(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<std::mutex*>(storage));
}

#ifndef NDEBUG
// A per-thread address identifies the holder without a system call.
const void* threadToken() noexcept {
  static thread_local char token;
  return &token;
}
#endif
}  // namespace

CriticalSection::CriticalSection() noexcept {
  ::new (static_cast<void*>(storage_)) std::mutex();
}

CriticalSection::~CriticalSection() {
  mutexIn(storage_).~mutex();
}

void CriticalSection::Enter() const noexcept {
  mutexIn(storage_).lock();
#ifndef NDEBUG
  owner_.store(threadToken(), std::memory_order_relaxed);
#endif
}

void CriticalSection::Leave() const noexcept {
#ifndef NDEBUG
  owner_.store(nullptr, std::memory_order_relaxed);
#endif
  mutexIn(storage_).unlock();
}

bool CriticalSection::HeldByCurrentThread() const noexcept {
#ifndef NDEBUG
  return owner_.load(std::memory_order_relaxed) == threadToken();
#else
  return true;
#endif
}

}  // namespace Zel
