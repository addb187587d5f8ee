// The readability probe on Windows never touches the memory it asks about:
// a guard page stays a guard page (touching it would consume the guard and
// later cost a thread its stack-growth signal).
#include <windows.h>

#include <gtest/gtest.h>

#include "hmem.h"

namespace {

TEST(ReadabilityProbeTest, GuardPagesAndUnreadablePagesAreRefusedUntouched) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  auto* page = static_cast<char*>(
      VirtualAlloc(nullptr, info.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(page, info.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &old));

  // A handle whose record sits on the guard page.
  EXPECT_EQ(HmIsValidHandle(reinterpret_cast<Handle>(page)), 0);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_NE(VirtualQuery(page, &mbi, sizeof mbi), 0u);
  EXPECT_NE(mbi.Protect & PAGE_GUARD, 0u) << "the probe consumed the guard";

  // A readable record whose master pointer points at a no-access page.
  ASSERT_TRUE(VirtualProtect(page, info.dwPageSize, PAGE_NOACCESS, &old));
  Ptr record[1] = {page};
  EXPECT_EQ(HmIsValidHandle(record), 0);
  ASSERT_TRUE(VirtualProtect(page, info.dwPageSize, PAGE_READONLY, &old));
  EXPECT_EQ(HmIsValidHandle(record), 1);
  VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace
