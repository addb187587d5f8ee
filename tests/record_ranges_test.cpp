// The address check: the record ranges recognise exactly the object slots
// of the registered ranges, for strides of every shape (even, odd, 32-bit
// and 64-bit record sizes), and nothing else; the foundation layer's check
// refuses what cannot be an object's address.
#include <memory>
#include <vector>

#include "standin/zel/zel.h"
#include "store/record_ranges.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

class AddressCheckTest : public StoreTest {};

TEST_F(AddressCheckTest, AcceptsExactlyTheSlotsOfRegisteredRanges) {
  auto ranges = std::make_unique<store::RecordRanges>();
  for (const std::size_t stride : {1u, 7u, 16u, 24u, 28u, 48u, 96u, 1000u}) {
    SCOPED_TRACE(stride);
    ranges->clear();
    constexpr std::size_t kCount = 40;
    std::vector<char> room((kCount + 2) * stride);
    const char* base = room.data() + stride;
    ASSERT_TRUE(ranges->add(base, kCount, stride));
    for (std::size_t offset = 0; offset < room.size(); ++offset) {
      const char* p = room.data() + offset;
      const bool inside = p >= base && p < base + kCount * stride;
      const bool slot = inside && static_cast<std::size_t>(p - base) % stride == 0;
      ASSERT_EQ(ranges->holds(p), slot) << "offset " << offset;
    }
  }
  EXPECT_FALSE(ranges->holds(nullptr));
}

TEST_F(AddressCheckTest, TheStoreRecognisesItsOwnRecordsOnly) {
  Handle h = HmNewHandle(8);
  EXPECT_TRUE(store::isRecordAddress(h));
  EXPECT_FALSE(store::isRecordAddress(reinterpret_cast<char*>(h) + 4));
  int local = 0;
  EXPECT_FALSE(store::isRecordAddress(&local));
  HmDisposeHandle(h);
  EXPECT_TRUE(store::isRecordAddress(h));  // a disposed record is still one of the pool's
}

TEST_F(AddressCheckTest, FoundationCheckRefusesWhatCannotBeAnObject) {
  alignas(void*) char word[2 * sizeof(void*)] = {};
  EXPECT_FALSE(Zel::IsValidAddress(nullptr, false));
  EXPECT_FALSE(Zel::IsValidAddress(word + 1, false));
  EXPECT_TRUE(Zel::IsValidAddress(word, false));
}

}  // namespace
}  // namespace hmem::testing
