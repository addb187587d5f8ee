// The bad-input table: every export against the inputs a host can get wrong.
//
// A Handle parameter gets null, the address 1 (never readable), an address
// inside a live record (its address + 4), a stack address and a static
// address that hold no handle, a disposed handle, an empty handle, a
// handle's data address (its master pointer) and a pointer block. A pointer
// block parameter gets the same addresses, with a Handle in place of the
// pointer block. Other pointer parameters get null and the address 1; to
// them any other address is plain memory. Size parameters get sizes at the
// edge of 32 bits, where the 4-byte prefix of pointer blocks and the growth
// of appends and item inserts would wrap; item arrays and packing also get
// bad indices, item sizes, offsets and lengths.
//
// Each row names the export and the input and gives the result and the
// last-error code the header documents for it. Most operations read the
// record at h without checking it, so a wild address is the caller's fault:
// such rows are listed as the caller's fault and not called, and the table
// still reads as the documentation of every export and input.
//
// Every called row starts from a fresh store holding a small model: live
// handles and pointer blocks with known bytes, sizes and flags. After the
// call each of them must be exactly as before (MemoryTerminate excepted,
// whose purge is its job), the store's figures must be as before and the
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bad_input/model.h"
#include "bad_input/rows.h"
#include "bad_input/table.h"
#include "support/export_list.h"
#include "support/store_fixture.h"

namespace hmem::testing::bad_input {
namespace {

class BadInputTest : public StoreTest {
 protected:
  // Runs the called rows; the others document the caller's fault.
  static void runAll(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      if (row.call == nullptr) continue;
      SCOPED_TRACE(row.name);
      runRow(row);
    }
  }

  // With `modes` (kHmDebug... flags) on from the start of the row, and
  // the report hook's lines kept in `reported`.
  static void runRow(const Row& row, std::uint32_t modes = 0,
                     std::vector<std::string>* reported = nullptr) {
    resetLibrary();
    HmSetDebugMode(modes);
    if (reported != nullptr) {
      HmSetDebugReport(
          [](const char* line, void* lines) {
            static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
          },
          reported);
    }
    // The quarantine holds the disposed handle's record, poisoned under
    // AddressSanitizer: it is asked, not read.
    const bool quarantine = (modes & kHmDebugQuarantine) != 0;
    Model model;
    makeModel(model);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string figuresBefore = figures();
    const Shot before = shoot(model);

    Args a;
    a.size = row.size;
    a.num = row.num;
    a.live = model.h[kLive];
    a.global = model.h[kGlobal];
    a.block = HmNewPtr(24);
    fillPattern(a.block, 24, kBlockTag);
    fillPattern(a.buffer.data(), static_cast<std::uint32_t>(a.buffer.size()), kBufferTag);
    a.claims.master = a.buffer.data();
    a.claims.size = row.size;
    // A live record's zone, so that it is refused for its size, not as a
    // disposed handle.
    a.claims.zone = store::globalZone();
    Handle empty = HmNewHandle(0);
    Handle disposed = HmNewHandle(8);
    HmDisposeHandle(disposed);
    unsigned char stackByte = 0x5A;
    Ptr stackWord = reinterpret_cast<Ptr>(&stackByte);
    a.bad = addressFor(row.input, model, empty, disposed, &stackWord);

    arm(row.expect.memory);
    handles::setLastError(kLeftAlone);
    const Int result = row.call(a);
    const std::int32_t cell = lastError();
    const std::uint64_t fired = faults::faultsFired();
    const std::uint64_t tried = faults::totalCalls();
    faults::reset();

    if (row.expect.result == kZeroOrOne) {
      EXPECT_TRUE(result == 0 || result == 1) << result;
    } else {
      EXPECT_EQ(result, row.expect.result);
    }
    EXPECT_EQ(cell, row.expect.cell) << "the last-error cell (" << kLeftAlone << ": left alone)";
    if (row.expect.memory == Memory::kNoGlobal || row.expect.memory == Memory::kNoPointer) {
      EXPECT_GT(fired, 0u) << "the call never asked for the memory it was refused";
    }
    if (row.expect.memory == Memory::kNotTried) {
      EXPECT_EQ(tried, 0u) << "an allocation was tried";
    }
    if (row.expect.after != nullptr && !(quarantine && row.expect.after == isFreeRecord)) {
      EXPECT_TRUE(row.expect.after(a)) << "the documented effect on the arguments";
    }
    if (reported != nullptr) HmSetDebugReport(nullptr, nullptr);
    // The bad values themselves are untouched.
    EXPECT_EQ(stackWord, reinterpret_cast<Ptr>(&stackByte));
    EXPECT_EQ(stackByte, 0x5A);
    EXPECT_EQ(*staticWord(), addressOne());
    EXPECT_TRUE(
        hasPattern(a.buffer.data(), static_cast<std::uint32_t>(a.buffer.size()), kBufferTag));
    if (quarantine) {
      EXPECT_TRUE(isHeld(disposed)) << "the disposed record left the quarantine";
    } else if (row.input == Input::kDisposed && a.made != disposed) {
      EXPECT_EQ(handles::recordOf(disposed)->zone, nullptr);
    }
    HmSetDebugMode(0);  // the held records go back to the free list

    if (a.made != nullptr) HmDisposeHandle(a.made);
    if (a.out != outMarker()) HmDisposeHandle(a.out);
    HmDisposeHandle(empty);  // a second dispose of a disposed handle changes nothing
    HmDisposePtr(a.madePtr);
    HmDisposePtr(a.block);
    EXPECT_EQ(figures(), figuresBefore);
    EXPECT_EQ(differences(row.expect.purges ? purged(before) : before, shoot(model)), "");
    EXPECT_EQ(storeProblems(), "");
    for (Ptr p : model.p) HmDisposePtr(p);
  }
};

TEST_F(BadInputTest, CreatingAndDisposing) {
  runAll(creatingAndDisposing());
}

TEST_F(BadInputTest, ResizingAndEmptying) {
  runAll(resizingAndEmptying());
}

TEST_F(BadInputTest, Attributes) {
  runAll(attributes());
}

TEST_F(BadInputTest, Contents) {
  runAll(contents());
}

TEST_F(BadInputTest, SizedPointers) {
  runAll(sizedPointers());
}

TEST_F(BadInputTest, Manager) {
  runAll(manager());
}

TEST_F(BadInputTest, Diagnostics) {
  runAll(diagnostics());
}

// The two sites of a quarantine report's line: "... (made at M+0xA,
// disposed of at N+0xB)".
struct Sites {
  bool parsed = false;
  std::string madeModule, madeOffset, disposedModule, disposedOffset;
};
Sites sitesIn(const std::string& line) {
  Sites s;
  const std::string made = " (made at ";
  const std::string disposed = ", disposed of at ";
  const std::size_t m = line.find(made);
  const std::size_t d = line.find(disposed);
  if (m == std::string::npos || d == std::string::npos || line.back() != ')') return s;
  const auto split = [](const std::string& site, std::string& module, std::string& offset) {
    const std::size_t plus = site.rfind("+0x");
    if (plus == std::string::npos || plus + 3 == site.size()) return false;
    module = site.substr(0, plus);
    offset = site.substr(plus + 3);
    return offset.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const std::string first = line.substr(m + made.size(), d - m - made.size());
  const std::string second =
      line.substr(d + disposed.size(), line.size() - 1 - d - disposed.size());
  s.parsed =
      split(first, s.madeModule, s.madeOffset) && split(second, s.disposedModule, s.disposedOffset);
  return s;
}

// Every row that gives an export a disposed handle, again with the
// quarantine and site tracking on: the export refuses the handle exactly
// as the row says it does without them (result, last-error cell, effects,
// the store's figures and soundness, every other handle untouched), and
// the report hook gets one line naming that export and that handle, with
// where it was made and where it was disposed of.
TEST_F(BadInputTest, DisposedHandlesAreReportedFromTheQuarantine) {
  int rows = 0;
  for (const Row& row : wholeTable()) {
    if (row.call == nullptr || row.input != Input::kDisposed) continue;
    SCOPED_TRACE(row.name);
    std::vector<std::string> reported;
    runRow(row, kHmDebugQuarantine | kHmDebugTrackSites, &reported);
    ++rows;
    ASSERT_EQ(reported.size(), 1u);
    const std::string& line = reported[0];
    const std::string head = std::string(row.fn) + " given disposed handle 0x";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    const Sites sites = sitesIn(line);
    ASSERT_TRUE(sites.parsed) << line;
    EXPECT_EQ(sites.madeModule, sites.disposedModule) << "both sites are in this test's module";
    EXPECT_FALSE(sites.madeModule.empty()) << line;
    EXPECT_NE(sites.madeOffset, sites.disposedOffset) << "made and disposed of on different lines";
  }
  // Every export that takes a handle has such a row.
  EXPECT_GE(rows, 25);
}

TEST(BadInputTable, CoversEveryExport) {
  const std::set<std::string> exports = exportNames();
  ASSERT_FALSE(exports.empty()) << "exports.txt not found";
  std::set<std::string> covered;
  for (const Row& row : wholeTable()) {
    EXPECT_EQ(exports.count(row.fn), 1u) << row.name << ": not an export";
    covered.insert(row.fn);
  }
  for (const std::string& name : exports) EXPECT_EQ(covered.count(name), 1u) << name;
}

}  // namespace
}  // namespace hmem::testing::bad_input
