// The foundation layer's address check: exactly the object slots of the
// registered ranges, for strides of every shape (even, odd, 32-bit and
// 64-bit record sizes), and nothing else.
#include <vector>

#include "support/store_fixture.h"
#include "vendor/zel/zel.h"

namespace hmem::testing {
namespace {

class AddressCheckTest : public StoreTest {};

TEST_F(AddressCheckTest, AcceptsExactlyTheSlotsOfRegisteredRanges) {
  for (const std::size_t stride : {1u, 7u, 16u, 24u, 28u, 48u, 96u, 1000u}) {
    SCOPED_TRACE(stride);
    Zel::ClearObjectRanges();
    constexpr std::size_t kCount = 40;
    std::vector<char> room((kCount + 2) * stride);
    const char* base = room.data() + stride;
    ASSERT_TRUE(Zel::RegisterObjectRange(base, kCount, stride));
    for (std::size_t offset = 0; offset < room.size(); ++offset) {
      const char* p = room.data() + offset;
      const bool inside = p >= base && p < base + kCount * stride;
      const bool slot = inside && static_cast<std::size_t>(p - base) % stride == 0;
      ASSERT_EQ(Zel::IsValidAddress(p, false), slot) << "offset " << offset;
    }
  }
  EXPECT_FALSE(Zel::IsValidAddress(nullptr, false));
  Zel::ClearObjectRanges();
}

}  // namespace
}  // namespace hmem::testing
