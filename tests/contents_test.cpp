// Handle contents through the public header: copies, appends, item arrays,
// packing, and the block utilities.
#include <cstring>
#include <string>
#include <vector>

#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

// A handle holding exactly `bytes`.
Handle handleOf(const std::string& bytes) {
  Handle h = HmNewHandle(static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

std::string contents(Handle h) {
  const std::uint32_t n = HmGetHandleSize(h);
  return n == 0 ? std::string() : std::string(*h, n);
}

class ContentsTest : public StoreTest {};

TEST_F(ContentsTest, BlockMoveAndFill) {
  char buf[16] = "abcdefghij";
  HmBlockMove(buf, buf + 2, 8);  // overlapping, forwards
  EXPECT_EQ(std::string(buf, 10), "ababcdefgh");
  HmBlockMove(buf + 2, buf, 8);  // overlapping, backwards
  EXPECT_EQ(std::string(buf, 10), "abcdefghgh");
  FillMem(buf, 4, 'z');  // count before value
  EXPECT_EQ(std::string(buf, 10), "zzzzefghgh");
  HmBlockMove(nullptr, nullptr, 0);
  FillMem(nullptr, 0, 1);
}

TEST_F(ContentsTest, HandToHandCopies) {
  Handle h = handleOf("twenty bytes of data");
  HmHLock(h);
  HmHPurge(h);
  Handle var = h;
  ASSERT_EQ(HmHandToHand(&var), 0);
  EXPECT_NE(var, h);
  EXPECT_EQ(contents(var), "twenty bytes of data");
  EXPECT_EQ(HmHGetState(var), 0);  // the copy's flags start clear
  EXPECT_EQ(IsPurgeableHandle(var), 0);
  EXPECT_EQ(HmHGetState(h), 1);  // the source is untouched

  // A resource handle of stored size 30 copies as a plain 20-byte handle.
  Handle res = HmNewHandle(30);
  std::memcpy(*res, "0123456789abcdefghijklmnopqrst", 30);
  SetResHandle(res, 1);
  Handle copy = res;
  ASSERT_EQ(HmHandToHand(&copy), 0);
  EXPECT_EQ(rec(copy)->size, 20u);
  EXPECT_EQ(contents(copy), "0123456789abcdefghij");
  EXPECT_EQ(rec(copy)->flags & store::kResource, 0);

  // A variable holding null gets a new empty handle.
  Handle none = nullptr;
  ASSERT_EQ(HmHandToHand(&none), 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(HmHandToHand(nullptr), kMemErrNilHandle);

  // No room: -108, and the variable keeps the source.
  Handle keep = h;
  noZoneCanPlace();
  EXPECT_EQ(HmHandToHand(&keep), kMemErrNoRoom);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(keep, h);
  for (Handle x : {h, var, res, copy, none}) HmDisposeHandle(x);
}

TEST_F(ContentsTest, PtrToHand) {
  Handle out = nullptr;
  ASSERT_EQ(HmPtrToHand("hello", &out, 5), 0);
  EXPECT_EQ(contents(out), "hello");
  Handle empty = nullptr;
  ASSERT_EQ(HmPtrToHand(nullptr, &empty, 0), 0);
  EXPECT_EQ(*empty, nullptr);

  Handle untouched = out;
  EXPECT_EQ(HmPtrToHand("x", nullptr, 1), kMemErrNilHandle);
  EXPECT_EQ(HmPtrToHand(nullptr, &untouched, 3), kMemErrNilHandle);
  EXPECT_EQ(untouched, out);
  faults::failNext(faults::Site::kGlobalAlloc, 2);
  std::vector<char> big(9000, 'b');
  EXPECT_EQ(HmPtrToHand(big.data(), &untouched, 9000), kMemErrNoRoom);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(untouched, out);
  HmDisposeHandle(out);
  HmDisposeHandle(empty);
}

TEST_F(ContentsTest, Appends) {
  Handle h = handleOf("0123456789");
  ASSERT_EQ(HmPtrAndHand("abcde", h, 5), 0);
  EXPECT_EQ(contents(h), "0123456789abcde");

  Handle src = handleOf("XY");
  ASSERT_EQ(HmHandAndHand(src, h), 0);
  EXPECT_EQ(contents(h), "0123456789abcdeXY");
  EXPECT_EQ(contents(src), "XY");

  // A handle appended to itself: its contents twice.
  Handle self = handleOf("abc");
  ASSERT_EQ(HmHandAndHand(self, self), 0);
  EXPECT_EQ(contents(self), "abcabc");

  // An empty source, or null handles: -109, destination unchanged.
  Handle empty = HmNewHandle(0);
  EXPECT_EQ(HmHandAndHand(empty, h), kMemErrNilHandle);
  EXPECT_EQ(HmHandAndHand(nullptr, h), kMemErrNilHandle);
  EXPECT_EQ(HmHandAndHand(src, nullptr), kMemErrNilHandle);
  EXPECT_EQ(HmPtrAndHand(nullptr, h, 3), kMemErrNilHandle);
  EXPECT_EQ(HmPtrAndHand("x", nullptr, 1), kMemErrNilHandle);
  EXPECT_EQ(contents(h), "0123456789abcdeXY");

  // A failed resize copies nothing: the block cannot grow in place, before
  // or after its zone's purge, nor move.
  faults::failNext(faults::Site::kHeapReAlloc, 2);
  noZoneCanPlace();
  EXPECT_EQ(HmPtrAndHand("zz", h, 2), kMemErrNoRoom);
  faults::reset();
  EXPECT_EQ(contents(h), "0123456789abcdeXY");

  // A resource handle's appends store the sum of logical sizes.
  Handle res = HmNewHandle(14);
  std::memcpy(*res, "abcd", 4);
  SetResHandle(res, 1);  // logical size 4
  ASSERT_EQ(HmPtrAndHand("ef", res, 2), 0);
  EXPECT_EQ(rec(res)->size, 6u);
  EXPECT_EQ(HmGetHandleSize(res), 0u);
  for (Handle x : {h, src, self, empty, res}) HmDisposeHandle(x);
}

// Sizes that would wrap 32 bits fail cleanly instead of writing out of
// bounds.
TEST_F(ContentsTest, AppendsThatWouldWrapFail) {
  Handle h = handleOf("0123456789");
  const Ptr before = *h;
  EXPECT_EQ(HmPtrAndHand("x", h, UINT32_MAX - 4), kMemErrNoRoom);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(*h, before);
  EXPECT_EQ(contents(h), "0123456789");

  // lenA + lenB wrapping needs a huge handle; a resource handle whose
  // stored size is small reports a small size, so fake a huge source with a
  // record whose stored size claims nearly 4 GiB.
  Handle src = HmNewHandle(16);
  const std::uint32_t real = rec(src)->size;
  rec(src)->size = UINT32_MAX - 3;
  EXPECT_EQ(HmHandAndHand(src, h), kMemErrNoRoom);
  rec(src)->size = real;
  EXPECT_EQ(contents(h), "0123456789");
  HmDisposeHandle(h);
  HmDisposeHandle(src);
}

TEST_F(ContentsTest, ItemArrays) {
  const std::string a = "AAAA", b = "BBBB", c = "CCCC", n = "NNNN";
  struct Case {
    const char* name;
    std::string before;
    bool insert;
    std::int32_t index;
    std::string after;
  };
  const Case cases[] = {
      {"insert at 1", a + b + c, true, 1, a + n + b + c},
      {"insert at 0", a + b + c, true, 0, n + a + b + c},
      {"insert at -1 appends", a + b + c, true, -1, a + b + c + n},
      {"insert past the end appends", a + b + c, true, 7, a + b + c + n},
      {"insert into empty", "", true, 0, n},
      {"insert overwrites a partial item", a + b + "zz", true, 2, a + b + n},
      {"insert below -1 changes nothing", a + b, true, -2, a + b},
      {"delete first", a + b + c, false, 0, b + c},
      {"delete middle", a + b + c, false, 1, a + c},
      {"delete last", a + b + c, false, 2, a + b},
      {"delete past the end drops the last", a + b + c, false, 5, a + b},
      {"delete negative changes nothing", a + b + c, false, -1, a + b + c},
      {"delete with no whole item changes nothing", "zz", false, 0, "zz"},
      {"delete from empty changes nothing", "", false, 0, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Handle h = handleOf(t.before);
    if (t.insert) {
      InsertHandItem(t.index, h, 4, n.data());
    } else {
      DeleteHandItem(t.index, h, 4);
    }
    EXPECT_EQ(contents(h), t.after);
    EXPECT_EQ(lastError(), 0);
    HmDisposeHandle(h);
  }
}

// Deleting from a handle with no whole item must not reach the resize: the
// wrapped size fails, and on its way it purges the global zone.
TEST_F(ContentsTest, DeleteWithoutItemsPurgesNothing) {
  Handle big = HmNewHandle(9000);
  HmHPurge(big);
  Handle small = handleOf("zz");
  DeleteHandItem(0, small, 4);
  EXPECT_NE(*big, nullptr);
  EXPECT_EQ(lastError(), 0);
  HmDisposeHandle(big);
  HmDisposeHandle(small);
}

// The source of an append is read after the destination's resize, so no
// purge that resize sets off may take it.
TEST_F(ContentsTest, AppendKeepsItsSourceThroughThePurge) {
  Handle a = handleOf("source");
  Handle b = handleOf("dest:");
  ASSERT_EQ(zoneOf(a), zoneOf(b));
  HmHPurge(a);
  faults::failNext(faults::Site::kHeapReAlloc, 1);  // b's in-place growth purges the zone
  ASSERT_EQ(HmHandAndHand(a, b), 0);
  EXPECT_EQ(contents(b), "dest:source");
  EXPECT_EQ(contents(a), "source");
  HmDisposeHandle(a);
  HmDisposeHandle(b);
}

// The copy's allocation may purge its zone; the source, read afterwards,
// is kept out of that purge.
TEST_F(ContentsTest, CopyKeepsItsSourceThroughThePurge) {
  Handle a = handleOf("source");
  HmHPurge(a);
  faults::failNext(faults::Site::kHeapAlloc, 1);
  Handle var = a;
  ASSERT_EQ(HmHandToHand(&var), 0);
  EXPECT_EQ(contents(var), "source");
  EXPECT_EQ(contents(a), "source");
  HmDisposeHandle(a);
  HmDisposeHandle(var);
}

// A delete whose shrink fails leaves the array exactly as it was.
TEST_F(ContentsTest, DeleteWhoseShrinkFailsChangesNothing) {
  Handle h = handleOf("AAAABBBBCCCC");
  noZoneCanPlace();
  DeleteHandItem(0, h, 4);
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  faults::reset();
  EXPECT_EQ(contents(h), "AAAABBBBCCCC");
  DeleteHandItem(0, h, 4);
  EXPECT_EQ(contents(h), "BBBBCCCC");
  HmDisposeHandle(h);
}

TEST_F(ContentsTest, InsertThatWouldWrapChangesNothing) {
  Handle h = handleOf("abcdefgh");
  const std::uint32_t real = rec(h)->size;
  // (count + 1) * itemSize beyond 32 bits: a record claiming nearly 4 GiB.
  rec(h)->size = UINT32_MAX - 2;
  InsertHandItem(-1, h, 32767, "x");
  EXPECT_EQ(lastError(), kMemErrNoRoom);
  EXPECT_EQ(rec(h)->size, UINT32_MAX - 2);
  rec(h)->size = real;
  EXPECT_EQ(contents(h), "abcdefgh");
  HmDisposeHandle(h);
}

TEST_F(ContentsTest, PackAndUnpack) {
  Handle h = HmNewHandle(8);
  std::int16_t offset = 0;
  const std::uint16_t two = 0xBEEF;
  const std::uint32_t four = 0x12345678;
  PackHandle(h, &offset, 2, &two);
  PackHandle(h, &offset, 4, &four);
  EXPECT_EQ(offset, 6);

  std::uint16_t two2 = 0;
  std::uint32_t four2 = 0;
  offset = 0;
  UnpackHandle(h, &offset, 2, &two2);
  UnpackHandle(h, &offset, 4, &four2);
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(two2, two);
  EXPECT_EQ(four2, four);

  // Fields that do not lie within the handle: nothing copied, offset kept.
  struct Case {
    const char* name;
    std::int16_t offset;
    std::int16_t n;
  };
  const Case bad[] = {{"past the end", 6, 4},
                      {"negative offset", -2, 2},
                      {"negative length", 0, -1},
                      {"offset beyond", 100, 0}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    char sink[8] = "unset";
    std::int16_t off = c.offset;
    PackHandle(h, &off, c.n, "xxxxxxxx");
    EXPECT_EQ(off, c.offset);
    UnpackHandle(h, &off, c.n, sink);
    EXPECT_EQ(off, c.offset);
    EXPECT_STREQ(sink, "unset");
  }
  PackHandle(nullptr, &offset, 1, "x");
  PackHandle(h, nullptr, 1, "x");
  UnpackHandle(nullptr, &offset, 1, &two2);
  EXPECT_EQ(offset, 6);
  offset = 6;
  PackHandle(h, &offset, 0, nullptr);  // an empty field at the end is fine
  EXPECT_EQ(offset, 6);
  EXPECT_EQ(std::memcmp(*h + 2, &four, 4), 0);
  HmDisposeHandle(h);
}

// Copies whose source lies in the same handle: packing from and unpacking
// into the handle's own bytes, appending and inserting its own bytes. Each
// runs with the block growing in place where it can and, with the scramble
// mode, with every resize moving the block; the source must be followed to
// wherever the bytes are.
TEST_F(ContentsTest, CopiesWithinOneHandle) {
  struct Case {
    const char* name;
    const char* initial;
    // Runs the operation on h; returns the offset after it, or -1.
    int (*run)(Handle h);
    const char* expected;
    int offset;
  };
  const Case cases[] = {
      {"pack from its own bytes, forwards", "abcdefghij",
       [](Handle h) {
         std::int16_t off = 2;
         PackHandle(h, &off, 6, *h);
         return int{off};
       },
       "ababcdefij", 8},
      {"pack from its own bytes, backwards", "abcdefghij",
       [](Handle h) {
         std::int16_t off = 0;
         PackHandle(h, &off, 6, *h + 2);
         return int{off};
       },
       "cdefghghij", 6},
      {"unpack into its own bytes, forwards", "abcdefghij",
       [](Handle h) {
         std::int16_t off = 0;
         UnpackHandle(h, &off, 6, *h + 2);
         return int{off};
       },
       "ababcdefij", 6},
      {"unpack into its own bytes, backwards", "abcdefghij",
       [](Handle h) {
         std::int16_t off = 2;
         UnpackHandle(h, &off, 6, *h);
         return int{off};
       },
       "cdefghghij", 8},
      {"append its own tail", "abcdefghij",
       [](Handle h) { return HmPtrAndHand(*h + 4, h, 6) == 0 ? -1 : -2; }, "abcdefghijefghij", -1},
      {"append all of itself", "abcd",
       [](Handle h) { return HmPtrAndHand(*h, h, 4) == 0 ? -1 : -2; }, "abcdabcd", -1},
      {"insert its last item in the middle", "AAAABBBBCCCC",
       [](Handle h) {
         InsertHandItem(1, h, 4, *h + 8);
         return -1;
       },
       "AAAACCCCBBBBCCCC", -1},
      {"insert its first item at the front", "AAAABBBBCCCC",
       [](Handle h) {
         InsertHandItem(0, h, 4, *h);
         return -1;
       },
       "AAAAAAAABBBBCCCC", -1},
      {"insert an item straddling two, at the front", "AAAABBBBCCCC",
       [](Handle h) {
         InsertHandItem(0, h, 4, *h + 2);
         return -1;
       },
       "AABBAAAABBBBCCCC", -1},
      {"append one of its items", "AAAABBBBCCCC",
       [](Handle h) {
         InsertHandItem(-1, h, 4, *h + 4);
         return -1;
       },
       "AAAABBBBCCCCBBBB", -1},
      {"insert bytes the insertion overwrites", "AAAABBBBCC",
       [](Handle h) {
         InsertHandItem(0, h, 4, *h + 6);
         return -1;
       },
       "BBCCAAAABBBB", -1},
  };
  for (const bool scramble : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scramble ? ", every resize moving" : ""));
      HmSetDebugMode(scramble ? kHmDebugScramble : 0);
      Handle h = handleOf(c.initial);
      EXPECT_EQ(c.run(h), c.offset);
      EXPECT_EQ(contents(h), c.expected);
      HmSetDebugMode(0);
      HmDisposeHandle(h);
    }
  }
}

// A resource handle stores 10 bytes more than it reports. A source in those
// bytes lies inside the handle too, and is followed through the resize,
// also when the resize drops it from the block (the stored size shrinks to
// the logical size plus what is added). With the fill mode on, a read of
// the freed old block would bring 0x55 bytes.
TEST_F(ContentsTest, CopiesFromAResourceHandlesHiddenBytes) {
  struct Case {
    const char* name;
    void (*run)(Handle h);
    const char* stored;  // what the handle stores afterwards
  };
  // Stores "0123456789abcdefghij"; reports "0123456789".
  const Case cases[] = {
      {"append 4 hidden bytes", [](Handle h) { EXPECT_EQ(HmPtrAndHand(*h + 12, h, 4), 0); },
       "0123456789cdef"},
      {"append 12 bytes reaching into the hidden ones",
       [](Handle h) { EXPECT_EQ(HmPtrAndHand(*h + 6, h, 12), 0); }, "01234567896789abcdefgh"},
      {"append an item of hidden bytes", [](Handle h) { InsertHandItem(-1, h, 6, *h + 14); },
       "012345efghij"},
      {"insert at the front an item half hidden",
       [](Handle h) { InsertHandItem(0, h, 4, *h + 11); }, "bcde01234567"},
  };
  for (const bool scramble : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scramble ? ", every resize moving" : ""));
      HmSetDebugMode(kHmDebugFill | (scramble ? kHmDebugScramble : 0));
      Handle h = handleOf("0123456789abcdefghij");
      SetResHandle(h, 1);
      c.run(h);
      EXPECT_EQ(std::string(*h, store::loadSize(*rec(h))), c.stored);
      HmSetDebugMode(0);
      HmDisposeHandle(h);
    }
  }
}

// A disposed handle given to an operation that resizes is refused like a
// null one, and its free record is left as it was.
TEST_F(ContentsTest, DisposedHandlesAreRefused) {
  Handle src = handleOf("xy");
  Handle gone = HmNewHandle(8);
  HmDisposeHandle(gone);  // records are reused last in, first out: none is made below
  handles::setLastError(77);
  EXPECT_EQ(HmPtrAndHand("abc", gone, 3), kMemErrNilHandle);
  EXPECT_EQ(lastError(), 77);  // left alone, as for null
  EXPECT_EQ(HmHandAndHand(src, gone), kMemErrNilHandle);
  // The item operations have no result: the cell says it.
  InsertHandItem(-1, gone, 4, "abcd");
  EXPECT_EQ(lastError(), kMemErrNilHandle);
  DeleteHandItem(0, gone, 4);
  EXPECT_EQ(lastError(), kMemErrNilHandle);
  EXPECT_EQ(HmSetHandleSize(gone, 40), 1);
  EXPECT_EQ(lastError(), kMemErrHandleFault);
  EXPECT_TRUE(isFree(gone));
  EXPECT_EQ(*gone, nullptr);
  EXPECT_EQ(HmGetHandleSize(gone), 0u);
  HmDisposeHandle(src);
}

}  // namespace
}  // namespace hmem::testing
