// What AddressSanitizer sees of the library's blocks, through the public
// interface only: a byte past a block, the data of a disposed handle and the
// old place of a moved block are reported, for heap-zone and global-zone
// handles and for sized pointer blocks; in-bounds use, and use of `*h` read
// again after a move, is not.
#include <cstdint>

#include "hmem.h"
#include "support/asan.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

bool zoneLive(const store::Zone* z) {
  StoreLock lock;
  return store::zoneExists(z);
}

class VisibilityDeathTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
#if !HMEM_TEST_ASAN
    GTEST_SKIP() << "the reports come from AddressSanitizer, and this build does not have it";
#endif
  }
};

TEST_F(VisibilityDeathTest, WritingOnePastAHandleIsReported) {
  // 13 bytes leave slack in the block; 24 leave none (blocks step by 8, by
  // 16 on 64-bit builds, after an 8-byte header), so the byte past them is
  // the header of the block placed right after.
  Handle odd = HmNewHandle(13);
  Handle even = HmNewHandle(24);
  Handle next = HmNewHandle(24);
  Handle global = HmNewHandle(10000);
  ASSERT_TRUE(odd && even && next && global);
  ASSERT_FALSE(inGlobalZone(odd));
  ASSERT_EQ(zoneOf(even), zoneOf(next));
  ASSERT_EQ(*next, *even + 24 + 8) << "the next block is expected right behind its header";
  ASSERT_TRUE(inGlobalZone(global));

  EXPECT_DEATH(writeByte(*odd + 13), "AddressSanitizer");
  EXPECT_DEATH(writeByte(*even + 24), "AddressSanitizer");
  EXPECT_DEATH(writeByte(*global + 10000), "AddressSanitizer");
}

TEST_F(VisibilityDeathTest, ReadingADisposedHandlesDataIsReported) {
  // The only handle of its zone: the zone goes with it.
  Handle only = HmNewHandle(40);
  ASSERT_NE(only, nullptr);
  const store::Zone* z = zoneOf(only);
  Ptr gone = *only;
  HmDisposeHandle(only);
  ASSERT_FALSE(zoneLive(z));
  EXPECT_DEATH(readByte(gone), "AddressSanitizer");

  // One of two: the zone stays, the block's bytes do not.
  Handle keep = HmNewHandle(40);
  Handle h = HmNewHandle(40);
  ASSERT_TRUE(keep && h);
  ASSERT_EQ(zoneOf(h), zoneOf(keep));
  Ptr old = *h;
  HmDisposeHandle(h);
  ASSERT_TRUE(zoneLive(zoneOf(keep)));
  EXPECT_DEATH(readByte(old), "AddressSanitizer");
  EXPECT_DEATH(readByte(old + 39), "AddressSanitizer");

  // A global-zone block.
  Handle big = HmNewHandle(10000);
  ASSERT_NE(big, nullptr);
  old = *big;
  HmDisposeHandle(big);
  EXPECT_DEATH(readByte(old), "AddressSanitizer");
  HmDisposeHandle(keep);
}

TEST_F(VisibilityDeathTest, ReadingAMovedBlocksOldPlaceIsReported) {
  // Each old place is read before anything else is allocated, which could
  // take it over again.

  // A shrink places a new block and frees the old one.
  Handle shrunk = HmNewHandle(200);
  ASSERT_NE(shrunk, nullptr);
  Ptr old = *shrunk;
  ASSERT_EQ(HmSetHandleSize(shrunk, 100), 0);
  ASSERT_NE(*shrunk, old);
  EXPECT_DEATH(readByte(old), "AddressSanitizer");

  // Growth past a live neighbour moves the block within its zone.
  Handle grown = HmNewHandle(100);
  Handle neighbour = HmNewHandle(16);
  ASSERT_TRUE(grown && neighbour);
  const store::Zone* z = zoneOf(grown);
  old = *grown;
  ASSERT_EQ(HmSetHandleSize(grown, 300), 0);
  ASSERT_NE(*grown, old);
  ASSERT_EQ(zoneOf(grown), z);
  EXPECT_DEATH(readByte(old), "AddressSanitizer");

  // Growth past 8,192 bytes moves it to the global zone.
  Handle promoted = HmNewHandle(100);
  ASSERT_NE(promoted, nullptr);
  old = *promoted;
  ASSERT_EQ(HmSetHandleSize(promoted, 9000), 0);
  ASSERT_TRUE(inGlobalZone(promoted));
  EXPECT_DEATH(readByte(old + 99), "AddressSanitizer");
}

TEST_F(VisibilityDeathTest, ReadingOnePastAPointerBlockIsReported) {
  // The block is a 4-byte prefix and n bytes; 4 and 12 end it on an 8-byte
  // granule, 13 in the middle of one.
  for (const std::uint32_t n : {0u, 4u, 12u, 13u}) {
    SCOPED_TRACE(n);
    Ptr p = HmNewPtr(n);
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(readByte(p + n), "AddressSanitizer");
    HmDisposePtr(p);
  }
}

// The positive control: every access here is in bounds, so none may be
// reported (a report ends the whole run).
class VisibilityTest : public StoreTest {};

void touchAll(Ptr p, std::uint32_t n) {
  fillPattern(p, n, n);
  EXPECT_TRUE(hasPattern(p, n, n)) << n;
}

TEST_F(VisibilityTest, InBoundsUseAndReReadAddressesAreNotReported) {
  Handle odd = HmNewHandle(13);
  Handle even = HmNewHandle(16);
  Handle global = HmNewHandle(10000);
  ASSERT_TRUE(odd && even && global);
  touchAll(*odd, 13);
  touchAll(*even, 16);
  touchAll(*global, 10000);

  // After each kind of move, *h read again reaches every byte of the block.
  ASSERT_EQ(HmSetHandleSize(odd, 5), 0);
  touchAll(*odd, 5);
  ASSERT_EQ(HmSetHandleSize(odd, 300), 0);
  touchAll(*odd, 300);
  ASSERT_EQ(HmSetHandleSize(even, 9000), 0);
  touchAll(*even, 9000);
  ASSERT_EQ(HmSetHandleSize(global, 20000), 0);
  touchAll(*global, 20000);
  ASSERT_EQ(HmSetHandleSize(global, 100), 0);
  touchAll(*global, 100);

  // Disposing of one handle leaves its zone's other blocks alone.
  Handle a = HmNewHandle(40);
  Handle b = HmNewHandle(40);
  ASSERT_TRUE(a && b);
  HmDisposeHandle(a);
  touchAll(*b, 40);

  for (const std::uint32_t n : {0u, 4u, 13u, 100u}) {
    Ptr p = HmNewPtr(n);
    ASSERT_NE(p, nullptr);
    touchAll(p, n);
    HmSetPtrSize(&p, n + 9);
    touchAll(p, n + 9);
    HmDisposePtr(p);
  }
  for (Handle h : {odd, even, global, b}) HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
