// A randomized sequence of handle operations, checked against a simple
// reference model of every handle's bytes and flags, with the store's
// invariant checker run after every step. Injected platform failures make
// purges happen, so the model must allow exactly the purges the rules allow:
// only purgeable, unlocked handles, only during an allocating operation, and
// never the handle being resized.
//
// HMEM_SEED and HMEM_MODEL_STEPS override the seed and the length.
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

struct ModelHandle {
  std::vector<unsigned char> bytes;  // stored contents; size() is the stored size
  bool locked = false;
  bool purgeable = false;
  bool resource = false;
};

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

class ModelTest : public StoreTest {
 protected:
  std::mt19937_64 rng;
  std::map<Handle, ModelHandle> model;
  std::uint32_t nextTag = 1;
  Handle resizing = nullptr;  // exempt from purges during its own resize

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  std::uint32_t randomSize() {
    switch (pick(20)) {
      case 0:
        return 0;
      case 1:
        return 8193 + pick(12000);
      case 2:
        return 8192;
      default: {
        // Log-uniform over 1..8192.
        const std::uint32_t bits = 1 + pick(13);
        return 1 + pick(1u << bits);
      }
    }
  }

  Handle randomHandle() {
    auto it = model.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(model.size())));
    return it->first;
  }

  // Writes a fresh tag pattern over [from, size) of both the block and the
  // model, so a block that overlaps another shows up as a mismatch.
  void stamp(Handle h, std::size_t from) {
    ModelHandle& m = model[h];
    const std::uint32_t tag = nextTag++;
    for (std::size_t i = from; i < m.bytes.size(); ++i) {
      m.bytes[i] = static_cast<unsigned char>(tag * 7 + i * 13);
    }
    if (m.bytes.size() > from) std::memcpy(*h + from, m.bytes.data() + from, m.bytes.size() - from);
  }

  // Reconciles the model with purges the last operation made, failing on any
  // the rules forbid.
  void absorbPurges(bool allocating) {
    for (auto it = model.begin(); it != model.end();) {
      Handle h = it->first;
      ModelHandle& m = it->second;
      if (h == resizing) {
        // Its own resize never purges it; the caller checks the rest.
        ASSERT_FALSE(isFree(h)) << "the resized handle was released";
        ++it;
        continue;
      }
      const bool purgeable = m.purgeable && !m.locked && !m.bytes.empty();
      if (isFree(h)) {
        ASSERT_TRUE(allocating && purgeable && m.resource)
            << "record released without cause: allocating " << allocating << " locked " << m.locked
            << " purgeable " << m.purgeable << " resource " << m.resource << " bytes "
            << m.bytes.size() << " resizing " << (h == resizing);
        it = model.erase(it);
        continue;
      }
      if (*h == nullptr && !m.bytes.empty()) {
        ASSERT_TRUE(allocating && purgeable) << "block purged without cause";
        m.bytes.clear();
      }
      ++it;
    }
  }

  void verify(Handle h) {
    const ModelHandle& m = model.at(h);
    const auto stored = static_cast<std::uint32_t>(m.bytes.size());
    ASSERT_EQ(rec(h)->size, stored);
    const std::uint32_t reported =
        m.resource && stored != 0 ? (stored >= 10 ? stored - 10 : 0) : stored;
    ASSERT_EQ(HmGetHandleSize(h), reported);
    ASSERT_EQ(*h == nullptr, stored == 0);
    if (stored != 0) {
      ASSERT_EQ(std::memcmp(*h, m.bytes.data(), stored), 0) << "contents differ";
    }
    ASSERT_EQ(HmHGetState(h), m.locked ? 1 : 0);
    ASSERT_EQ(IsPurgeableHandle(h), m.purgeable && !m.locked ? 1 : 0);
    ASSERT_EQ((rec(h)->flags & store::kResource) != 0, m.resource);
  }

  void maybeInjectPressure() {
    if (pick(8) != 0) return;
    static constexpr faults::Site kSites[] = {
        faults::Site::kHeapAlloc,     faults::Site::kHeapReAlloc, faults::Site::kGlobalAlloc,
        faults::Site::kGlobalReAlloc, faults::Site::kHeapCreate,  faults::Site::kPoolBlock};
    faults::failNext(kSites[pick(6)], 1 + pick(3));
  }

  void newHandle() {
    const std::uint32_t size = randomSize();
    const bool clear = pick(4) == 0;
    Handle h = clear ? HmNewHandleClear(size) : HmNewHandle(size);
    absorbPurgesUnless(h);
    if (h == nullptr) {
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      ASSERT_TRUE(faults::faultsFired() > 0) << "allocation failed with no fault injected";
      return;
    }
    ASSERT_EQ(lastError(), 0);
    ASSERT_EQ(model.count(h), 0u);
    ModelHandle& m = model[h];
    m.bytes.assign(size, 0);
    if (size != 0 && (size <= 8192 || clear)) {
      for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ((*h)[i], 0) << "not zero-filled";
    }
    stamp(h, 0);
  }

  // A new handle may reuse the record of a resource handle its own
  // allocation purged; that record leaves the model first.
  void absorbPurgesUnless(Handle created) {
    if (created != nullptr && model.count(created) != 0) {
      const ModelHandle& m = model[created];
      ASSERT_TRUE(m.purgeable && !m.locked && m.resource && !m.bytes.empty())
          << "a live record was handed out again";
      model.erase(created);
    }
    absorbPurges(true);
  }

  void resize(Handle h) {
    const std::uint32_t size = pick(3) == 0 ? 0 : randomSize();
    const std::size_t old = model[h].bytes.size();
    const Ptr before = *h;
    resizing = h;
    const std::int32_t result =
        pick(2) == 0 ? HmSetHandleSize(h, size) : HmReallocateHandle(h, size);
    absorbPurges(true);
    resizing = nullptr;
    if (result != 0) {
      ASSERT_EQ(result, 1);
      ASSERT_EQ(lastError(), kMemErrNoRoom);
      ASSERT_GT(faults::faultsFired(), 0u);
      ASSERT_EQ(*h, before) << "a failed resize moved the block";
      return;
    }
    ASSERT_EQ(lastError(), 0);
    model[h].bytes.resize(size);
    stamp(h, old < size ? old : size);
  }

  void step() {
    maybeInjectPressure();
    const std::uint32_t op = model.empty() ? 0 : pick(16);
    if (op <= 3) {
      newHandle();
      faults::reset();
      return;
    }
    Handle h = randomHandle();
    ModelHandle& m = model[h];
    switch (op) {
      case 4:
      case 5:
      case 6:
        resize(h);
        break;
      case 7:
        HmEmptyHandle(h);
        ASSERT_EQ(lastError(), 0);
        // An already-empty handle only loses its lock.
        if (!m.bytes.empty()) m.purgeable = m.resource = false;
        m.locked = false;
        m.bytes.clear();
        absorbPurges(false);
        break;
      case 8:
      case 9:
        HmDisposeHandle(h);
        ASSERT_EQ(lastError(), 0);
        ASSERT_TRUE(isFree(h));
        model.erase(h);
        absorbPurges(false);
        break;
      case 10:
        HmHLock(h);
        m.locked = true;
        break;
      case 11:
        HmHUnlock(h);
        m.locked = false;
        break;
      case 12:
        HmHPurge(h);
        m.purgeable = true;
        break;
      case 13:
        HmHNoPurge(h);
        m.purgeable = false;
        break;
      case 14: {
        const bool on = pick(2) == 0;
        ASSERT_EQ(SetResHandle(h, on ? 1 : 0), 1);
        m.resource = on;
        break;
      }
      default: {
        const auto state = static_cast<std::uint8_t>(pick(3));
        HmHSetState(h, state);
        m.locked = state != 0;
        break;
      }
    }
    faults::reset();
    if (model.count(h) != 0) verify(h);
  }
};

TEST_F(ModelTest, RandomSequenceMatchesTheModel) {
  const std::uint64_t seed = envOr("HMEM_SEED", 20261222);
  const std::uint64_t steps = envOr("HMEM_MODEL_STEPS", 20000);
  std::cout << "model test: seed " << seed << ", " << steps << " steps\n";
  RecordProperty("seed", std::to_string(seed));
  rng.seed(seed);
  for (std::uint64_t i = 0; i < steps; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(i));
    step();
    if (HasFatalFailure()) return;
    ASSERT_EQ(storeProblems(), "");
    // Everything, every so often; a sample otherwise.
    if (i % 128 == 0) {
      for (const auto& entry : model) ASSERT_NO_FATAL_FAILURE(verify(entry.first));
    } else if (!model.empty()) {
      for (int k = 0; k < 4; ++k) ASSERT_NO_FATAL_FAILURE(verify(randomHandle()));
    }
    // Keep the population around a few hundred handles.
    if (model.size() > 400) {
      for (int k = 0; k < 100; ++k) {
        Handle h = randomHandle();
        HmDisposeHandle(h);
        model.erase(h);
      }
    }
  }
  for (const auto& entry : model) HmDisposeHandle(entry.first);
  model.clear();
  // Zones that a purge left without blocks may remain; none holds a block.
  for (store::Zone* z = store::zoneListHead(); z != nullptr; z = z->next) {
    EXPECT_EQ(z->blockCount, 0u);
  }
  EXPECT_EQ(store::globalZone()->blockCount, 0u);
}

}  // namespace
}  // namespace hmem::testing
