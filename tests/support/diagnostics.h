// Helpers for tests of the diagnostics: the statistics as they stand, and
// a call that must return.
#ifndef HMEM_TESTS_DIAGNOSTICS_H
#define HMEM_TESTS_DIAGNOSTICS_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "hmem.h"
#include "hmem_debug.h"

namespace hmem::testing {

inline HmStats stats() {
  HmStats s{};
  s.size = sizeof s;
  HmGetStats(&s);
  return s;
}

// Runs `body` on a thread of its own and waits for it; a body that has not
// returned within `limit` deadlocked, and the process cannot go on (the
// lock is held for good), so the test ends it.
template <class Body>
void returnsOrEnds(const char* what, std::chrono::seconds limit, Body body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    (void)std::fprintf(stderr, "%s: deadlocked\n", what);
    (void)std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
}

}  // namespace hmem::testing

#endif  // HMEM_TESTS_DIAGNOSTICS_H
