// The C++ face: ownership, scoped locking and byte views over handles.
#include <cstring>
#include <type_traits>

#include "hmem.hpp"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueHandle>);
static_assert(!std::is_copy_assignable_v<UniqueHandle>);
static_assert(std::is_nothrow_move_constructible_v<UniqueHandle>);
static_assert(std::is_nothrow_move_assignable_v<UniqueHandle>);

class CxxTest : public StoreTest {};

TEST_F(CxxTest, UniqueHandleOwnsAndDisposes) {
  Handle raw = nullptr;
  {
    UniqueHandle h = UniqueHandle::make(32);
    ASSERT_TRUE(h);
    raw = h.get();
    EXPECT_EQ(h.size(), 32u);
    UniqueHandle moved = std::move(h);
    EXPECT_FALSE(h);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_EQ(moved.get(), raw);
    EXPECT_FALSE(isFree(raw));
  }
  EXPECT_TRUE(isFree(raw));  // disposed of on destruction

  UniqueHandle a = UniqueHandle::makeClear(16);
  Handle kept = a.release();
  EXPECT_FALSE(a);
  EXPECT_FALSE(isFree(kept));
  a.reset(kept);
  UniqueHandle b = UniqueHandle::make(8);
  Handle second = b.get();
  a = std::move(b);  // disposes of `kept`, takes `second`
  EXPECT_TRUE(isFree(kept));
  EXPECT_EQ(a.get(), second);
}

TEST_F(CxxTest, ScopedLockPutsBackTheStateItFound) {
  UniqueHandle h = UniqueHandle::make(8);
  {
    ScopedLock lock(h);
    EXPECT_EQ(HmHGetState(h.get()), 1);
  }
  EXPECT_EQ(HmHGetState(h.get()), 0);
  HmHLock(h.get());
  {
    ScopedLock lock(h);
    EXPECT_EQ(HmHGetState(h.get()), 1);
  }
  EXPECT_EQ(HmHGetState(h.get()), 1);  // it was locked before
}

TEST_F(CxxTest, ByteViewsFollowTheBlock) {
  UniqueHandle h = UniqueHandle::make(100);
  std::memcpy(h.bytes().data(), "moving", 7);
  const HandleBytes view(h);
  const std::byte* before = view.data();
  ASSERT_TRUE(h.resize(50));  // a shrink always moves a heap-zone block
  EXPECT_NE(view.data(), before);
  EXPECT_EQ(view.size(), 50u);
  EXPECT_EQ(std::memcmp(view.data(), "moving", 7), 0);
  EXPECT_EQ(view[0], std::byte{'m'});
  HmEmptyHandle(h.get());
  EXPECT_TRUE(view.empty());
  EXPECT_TRUE(hmem::bytes(h.get()).empty());
  EXPECT_TRUE(hmem::bytes(nullptr).empty());
}

}  // namespace
}  // namespace hmem::testing
