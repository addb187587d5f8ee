// The address check: exactly the pool's records that have been handed out
// are records, wherever they lie in their pool blocks; the index that finds
// a pool block by address answers as a search of the blocks in address
// order does, whatever the blocks' layout; and the foundation layer's check
// refuses what cannot be an object's address.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "standin/zel/zel.h"
#include "store/pool_index.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

class AddressCheckTest : public StoreTest {};

bool isRecord(const void* p) {
  StoreLock lock;
  return store::isRecordAddress(p);
}

TEST_F(AddressCheckTest, AcceptsExactlyTheRecordsHandedOut) {
  // Before the pool has a block, no address is a record, however near the
  // ends of the address space.
  for (std::uintptr_t a :
       {std::uintptr_t{0}, std::uintptr_t{48}, ~std::uintptr_t{0} - 47, ~std::uintptr_t{0} - 7}) {
    EXPECT_FALSE(isRecord(reinterpret_cast<const void*>(a)))
        << a;  // NOLINT(performance-no-int-to-ptr)
  }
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

// The index is given made-up block addresses: it never reads the memory at
// a block or at an address it is asked about, so none need exist.
using Address = std::uintptr_t;
constexpr Address kBlock = store::kPoolBlockBytes;
constexpr Address kRecordBytes = store::PoolBlockIndex::kRecordBytes;

const store::HandleRecord* blockAt(Address a) {
  return reinterpret_cast<const store::HandleRecord*>(a);  // NOLINT(performance-no-int-to-ptr)
}

// What the index must answer: the last block starting at or below a, if its
// records' bytes hold a.
Address searched(const std::vector<Address>& sorted, Address a) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), a);
  if (it == sorted.begin()) return 0;
  const Address b = *(it - 1);
  return a - b < kRecordBytes ? b : 0;
}

struct Layout {
  const char* name;
  Address first;  // where the first block starts
  Address step;   // from one block's start to the next; 0: scattered
};

TEST(PoolBlockIndexTest, FindsTheBlockASearchFinds) {
  const Layout layouts[] = {
      {"a heap's blocks, each after the last one's header", 0x12340010, kBlock + 16},
      {"blocks on granule starts, end to end", 0x12340000, kBlock},
      {"blocks far apart", 0x10000008, 64 * kBlock + 24},
      {"the lowest granules", kBlock / 2, kBlock + 8},
      {"scattered", 0, 0},
  };
  const auto seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  auto draw = [&](Address n) { return static_cast<Address>(rng() % n); };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<Address> blocks;
    for (std::size_t i = 0; i < store::PoolBlockIndex::kCapacity; ++i) {
      if (layout.step != 0) {
        blocks.push_back(layout.first + i * layout.step);
        continue;
      }
      // Anywhere in a small span of granules, so that many share home
      // slots, at an 8-byte offset; no two blocks overlap.
      for (;;) {
        const Address b = draw(4096) * kBlock + draw(kBlock / 8) * 8 + kBlock;
        if (std::none_of(blocks.begin(), blocks.end(),
                         [&](Address o) { return b < o + kBlock && o < b + kBlock; })) {
          blocks.push_back(b);
          break;
        }
      }
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    static store::PoolBlockIndex::Table table;
    table = {};
    store::PoolBlockIndex index{&table};
    std::vector<Address> sorted;
    auto probe = [&](Address a) {
      const auto found = reinterpret_cast<Address>(index.blockHolding(blockAt(a)));
      ASSERT_EQ(found, searched(sorted, a)) << std::hex << "0x" << a;
    };
    for (Address b : blocks) {
      index.add(blockAt(b));
      sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), b), b);
      // Each block as it comes, and its neighbours', which a later block
      // may now share a granule with.
      for (Address near : sorted) {
        if (near + 2 * kBlock < b || b + 2 * kBlock < near) continue;
        for (Address a : {near - 1, near, near + 8, near + kRecordBytes - 1, near + kRecordBytes,
                          near + kBlock - 1, near + kBlock}) {
          probe(a);
        }
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (Address a :
         {Address{0}, Address{1}, kBlock - 1, kBlock, ~Address{0}, ~Address{0} - kBlock}) {
      probe(a);
    }
    for (int i = 0; i < 20000; ++i) {
      const Address b = sorted[draw(sorted.size())];
      probe(b - 2 * kBlock + draw(4 * kBlock));
    }
  }
}

TEST_F(AddressCheckTest, FoundationCheckRefusesWhatCannotBeAnObject) {
  alignas(void*) char word[2 * sizeof(void*)] = {};
  EXPECT_FALSE(Zel::IsValidAddress(nullptr, false));
  EXPECT_FALSE(Zel::IsValidAddress(word + 1, false));
  EXPECT_TRUE(Zel::IsValidAddress(word, false));
}

}  // namespace
}  // namespace hmem::testing
