// A scope that holds a constant-initialised pthread mutex: the portable
// binding's own module locks (the reservation cache, the global objects'
// arenas) are plain mutexes so that they work before and after any
// constructor of the library runs.
#ifndef HMEM_STORE_PLATFORM_PORTABLE_MUTEX_GUARD_H
#define HMEM_STORE_PLATFORM_PORTABLE_MUTEX_GUARD_H

#include <pthread.h>

namespace hmem::platform::native {

class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexGuard() { pthread_mutex_unlock(&m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace hmem::platform::native

#endif  // HMEM_STORE_PLATFORM_PORTABLE_MUTEX_GUARD_H
