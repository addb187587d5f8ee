// The address check: exactly the pool's records that have been handed out
// are records, wherever they lie in their pool blocks; and the foundation
// layer's check refuses what cannot be an object's address.
#include <vector>

#include "standin/zel/zel.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

class AddressCheckTest : public StoreTest {};

bool isRecord(const void* p) {
  StoreLock lock;
  return store::isRecordAddress(p);
}

TEST_F(AddressCheckTest, AcceptsExactlyTheRecordsHandedOut) {
  // Two pool blocks' worth and a little more, so the search meets several.
  const std::size_t n = 2 * store::kRecordsPerPoolBlock + 10;
  std::vector<Handle> handles;
  for (std::size_t i = 0; i < n; ++i) handles.push_back(HmNewHandle(0));
  for (Handle h : handles) {
    auto* bytes = reinterpret_cast<char*>(h);
    ASSERT_TRUE(isRecord(h));
    for (std::size_t offset : {std::size_t{1}, std::size_t{4}, sizeof(store::HandleRecord) - 1}) {
      ASSERT_FALSE(isRecord(bytes + offset)) << offset;
    }
  }
  // The newest block's records not yet handed out are not records yet.
  auto* next = handles::recordOf(handles.back()) + 1;
  EXPECT_FALSE(isRecord(next));
  int local = 0;
  EXPECT_FALSE(isRecord(&local));
  EXPECT_FALSE(isRecord(nullptr));
  for (Handle h : handles) HmDisposeHandle(h);
  // A disposed record is still one of the pool's records.
  EXPECT_TRUE(isRecord(handles.front()));
}

TEST_F(AddressCheckTest, FoundationCheckRefusesWhatCannotBeAnObject) {
  alignas(void*) char word[2 * sizeof(void*)] = {};
  EXPECT_FALSE(Zel::IsValidAddress(nullptr, false));
  EXPECT_FALSE(Zel::IsValidAddress(word + 1, false));
  EXPECT_TRUE(Zel::IsValidAddress(word, false));
}

}  // namespace
}  // namespace hmem::testing
