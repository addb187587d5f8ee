// Shared test support: a fixture that starts every test from the state the
// library has at load, and helpers to look inside the store.
#ifndef HMEM_TESTS_STORE_FIXTURE_H
#define HMEM_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/fault_injection.h"
#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/state.h"
#include "hmem.h"
#include "hmem_debug.h"
#include "store/platform_calls.h"
#include "store/store.h"

namespace hmem::testing {

// Holds the manager lock, as the store's internals expect of their callers.
class StoreLock {
 public:
  StoreLock() : guard_(handles::g_handles.lock, "test") {}

 private:
  Zel::CriticalSectionLock guard_;
};

// Every invariant problem the checker finds, one per line; empty when sound.
inline std::string storeProblems() {
  StoreLock lock;
  std::string text;
  store::checkStore(
      [](const char* problem, void* context) {
        auto* out = static_cast<std::string*>(context);
        *out += problem;
        *out += '\n';
      },
      &text);
  return text;
}

inline void resetLibrary() {
  faults::reset();
  HmSetDebugMode(0);
  HmSetDebugReport(nullptr, nullptr);
  StoreLock lock;
  store::releaseEverything();
}

// Arms fault injection so that the next request for a block of 8,192 bytes
// or fewer (which only heap zones hold) finds no zone to place it. Each heap
// zone that admits the request asks its heap once, purges and asks again:
// two heap allocations, so two failures per zone cover every zone there is.
// Then a new zone's heap would be created: one failure. When every zone
// admits the request nothing is left armed afterwards; failures meant for a
// zone that does not admit it stay armed until faults::reset().
inline void noZoneCanPlace() {
  faults::failNext(faults::Site::kHeapAlloc, 2 * static_cast<std::uint32_t>(store::zoneCount()));
  faults::failNext(faults::Site::kHeapCreate, 1);
}

// Test-only corruption: gives h's record a wrong stored size, so the heap
// check has exactly one thing to find. Returns the size to put back.
inline std::uint32_t corruptStoredSize(Handle h, std::uint32_t bogus) {
  store::HandleRecord* r = handles::recordOf(h);
  const std::uint32_t real = store::loadSize(*r);
  store::storeSize(*r, bogus);
  return real;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLibrary(); }
  void TearDown() override {
    faults::reset();
    EXPECT_EQ(storeProblems(), "");
    resetLibrary();
  }

  static store::HandleRecord* rec(Handle h) { return handles::recordOf(h); }
  static store::Zone* zoneOf(Handle h) { return rec(h)->zone; }
  static bool inGlobalZone(Handle h) { return zoneOf(h) == store::globalZone(); }
  static bool onList(const store::Zone* z, Handle h) {
    for (auto* r = z->handles; r != nullptr; r = r->next) {
      if (r == rec(h)) return true;
    }
    return false;
  }
  static bool isFree(Handle h) { return rec(h)->zone == nullptr; }
  static std::int32_t lastError() { return handles::lastError(); }
};

// Fills n bytes at p with a pattern derived from `tag`, and checks it.
inline void fillPattern(void* p, std::uint32_t n, std::uint32_t tag) {
  auto* bytes = static_cast<unsigned char*>(p);
  for (std::uint32_t i = 0; i < n; ++i)
    bytes[i] = static_cast<unsigned char>((tag * 131u + i) * 7u);
}
inline bool hasPattern(const void* p, std::uint32_t n, std::uint32_t tag) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (bytes[i] != static_cast<unsigned char>((tag * 131u + i) * 7u)) return false;
  }
  return true;
}

}  // namespace hmem::testing

#endif  // HMEM_TESTS_STORE_FIXTURE_H
