// A mover (a compaction, here with the scramble mode, which moves every
// unlocked handle's block) run in the middle of a library call, on the
// calling thread. The hook of the check-every-call mode is the one place
// where a single thread runs code of its own inside a call: it is called
// once the call has released the manager lock. With the store damaged in
// a harmless way (one locked handle's stored size is wrong), every call
// reports, and the hook compacts. What the call still does to a block after
// that point must follow the block, or keep it where it is.
#include <cstring>
#include <string>
#include <vector>

#include "hmem_compact.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

class MoverInTheCallTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    damaged_ = HmNewHandle(64);
    HmHLock(damaged_);  // no compaction moves it, with its wrong size
    real_ = corruptStoredSize(damaged_, 65);
    HmSetDebugReport(
        [](const char*, void* calls) {
          HmCompactMem(0);
          ++*static_cast<int*>(calls);
        },
        &hookCalls_);
    HmSetDebugMode(kHmDebugScramble | kHmDebugCheckEveryCall);
  }

  void TearDown() override {
    HmSetDebugMode(0);
    HmSetDebugReport(nullptr, nullptr);
    corruptStoredSize(damaged_, real_);
    HmDisposeHandle(damaged_);
    StoreTest::TearDown();
  }

  // How often the hook has compacted so far: a call that should have
  // met a compaction did when this grew.
  int hookCalls() const { return hookCalls_; }

  // Leaves freed memory of `n` bytes behind that holds no zeroes, where the
  // next block of that size is likely to be placed.
  static void dirtyFreedMemory(std::uint32_t n) {
    Handle h = HmNewHandle(n);
    HmHLock(h);
    std::memset(*h, 0xEE, n);
    HmDisposeHandle(h);
  }

 private:
  Handle damaged_ = nullptr;
  std::uint32_t real_ = 0;
  int hookCalls_ = 0;
};

// Each way of making a handle, and the bytes it must hold: all zero, or a
// copy of the source.
struct Making {
  const char* name;
  Handle (*make)(const std::vector<unsigned char>& source);
  bool copies;
};

const Making kMakings[] = {
    {"HmNewHandle",
     [](const std::vector<unsigned char>& source) {
       return HmNewHandle(static_cast<std::uint32_t>(source.size()));
     },
     false},
    {"HmNewHandleClear",
     [](const std::vector<unsigned char>& source) {
       return HmNewHandleClear(static_cast<std::uint32_t>(source.size()));
     },
     false},
    {"HmPtrToHand",
     [](const std::vector<unsigned char>& source) {
       Handle out = nullptr;
       return HmPtrToHand(source.data(), &out, static_cast<std::uint32_t>(source.size())) == 0
                  ? out
                  : nullptr;
     },
     true},
    {"HmHandToHand",
     [](const std::vector<unsigned char>& source) {
       Handle h = nullptr;
       if (HmPtrToHand(source.data(), &h, static_cast<std::uint32_t>(source.size())) != 0) {
         return Handle{};
       }
       Handle copy = h;
       const bool made = HmHandToHand(&copy) == 0;
       HmDisposeHandle(h);
       return made ? copy : nullptr;
     },
     true},
};

// The new handle's block is filled after the lock is released: a
// compaction run there must neither take the block from under the fill nor
// leave the handle with bytes it never got.
TEST_F(MoverInTheCallTest, NewHandlesHoldTheirBytes) {
  for (const Making& making : kMakings) {
    for (std::uint32_t n : {24u, 3000u, 8192u, 9000u}) {
      SCOPED_TRACE(std::string(making.name) + ", " + std::to_string(n) + " bytes");
      std::vector<unsigned char> source(n);
      for (std::uint32_t i = 0; i < n; ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
      dirtyFreedMemory(n);
      const int before = hookCalls();
      Handle h = making.make(source);
      ASSERT_NE(h, nullptr);
      ASSERT_GT(hookCalls(), before) << "no compaction met the call";
      ASSERT_EQ(HmGetHandleSize(h), n);
      const std::vector<unsigned char> held(*h, *h + n);
      // Bytes above the in-heap limit are zeroed only when asked for.
      if (making.copies) {
        EXPECT_EQ(held, source);
      } else if (n <= 8192 || std::string(making.name) == "HmNewHandleClear") {
        EXPECT_EQ(held, std::vector<unsigned char>(n, 0));
      }
      HmDisposeHandle(h);
      EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 1) << "more than the one damage";
    }
  }
}

// A delete whose shrink fails is undone at the address the items were
// rotated at: nothing may have moved the block in between.
TEST_F(MoverInTheCallTest, FailedDeleteIsUndoneWhereTheItemsAre) {
  Handle h = nullptr;
  ASSERT_EQ(HmPtrToHand("aaaabbbbcccc", &h, 12), 0);
  noZoneCanPlace();
  const int before = hookCalls();
  DeleteHandItem(0, h, 4);
  ASSERT_GT(hookCalls(), before) << "no compaction met the call";
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  faults::reset();
  ASSERT_EQ(HmGetHandleSize(h), 12u);
  HmHLock(h);
  EXPECT_EQ(std::string(*h, 12), "aaaabbbbcccc");
  HmHUnlock(h);
  HmDisposeHandle(h);
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 1) << "more than the one damage";
}

}  // namespace
}  // namespace hmem::testing
