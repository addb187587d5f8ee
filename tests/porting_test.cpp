// The debug modes that watch handles, each with the bug it exists for:
// site tracking (which code made the handles still alive, and where their
// size last changed), the quarantine (a disposed handle used again), and
// the walks and the heap description that show the store.
//
// Which export families refuse a quarantined handle, and how, is the
// bad-input table's (bad_input/bad_input_test.cpp runs every
// disposed-handle row again in the quarantine); here are the modes
// themselves.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/asan.h"
#include "support/diagnostics.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

std::vector<HmHandleInfo> handleInfos() {
  std::vector<HmHandleInfo> out;
  HmWalkHandlesEx(
      [](const HmHandleInfo* info, void* context) {
        static_cast<std::vector<HmHandleInfo>*>(context)->push_back(*info);
        return 0;
      },
      &out);
  return out;
}

std::vector<HmZoneInfo> zoneInfos() {
  std::vector<HmZoneInfo> out;
  HmWalkZones(
      [](const HmZoneInfo* info, void* context) {
        static_cast<std::vector<HmZoneInfo>*>(context)->push_back(*info);
        return 0;
      },
      &out);
  return out;
}

HmHandleInfo infoOf(Handle h) {
  for (const HmHandleInfo& info : handleInfos()) {
    if (info.handle == h) return info;
  }
  return HmHandleInfo{};
}

std::vector<std::string> describeHeap() {
  std::vector<std::string> lines;
  HmDescribeHeap(
      [](const char* line, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(line);
      },
      &lines);
  return lines;
}

// The description's line for h.
std::string lineOf(const std::vector<std::string>& lines, Handle h) {
  char key[64];
  (void)std::snprintf(key, sizeof key, R"({"handle":"0x%llx")",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
  for (const std::string& line : lines) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return {};
}

// A string field of a description line ("" for null or absent).
std::string field(const std::string& line, const char* name) {
  const std::string key = std::string("\"") + name + "\":\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  std::string value;
  for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return value;
}

class Reports {
 public:
  Reports() { HmSetDebugReport(keep, this); }
  ~Reports() { HmSetDebugReport(nullptr, nullptr); }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void HMEM_CALL keep(const char* line, void* self) {
    static_cast<Reports*>(self)->lines_.emplace_back(line);
  }
  std::vector<std::string> lines_;
};

std::string hex(const void* p) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return text;
}

class PortingTest : public StoreTest {};

// ---- Site tracking ---------------------------------------------------------------

// Where each kind of creation and resize was called from, one line each.
// The lines are written to $HMEM_SITES_OUT, when set, as "line<TAB>site":
// check_sites.cmake turns each site back into a source line with addr2line
// (under Wine too) and compares.
struct Expected {
  int line;
  std::string site;
};

TEST_F(PortingTest, SitesAreTheCallersLines) {
  HmSetDebugMode(kHmDebugTrackSites);
  MemFuncs* table = GetMemFuncs();
  std::vector<std::pair<Handle, int>> made;
  std::vector<std::pair<Handle, int>> resized;
  char bytes[16] = "porting";
  Handle copy = nullptr;
  Handle fromBytes = nullptr;
  // clang-format off
  made.emplace_back(HmNewHandle(10), __LINE__);
  made.emplace_back(HmNewHandleClear(9000), __LINE__);
  made.emplace_back(((HmNewHandleProc)(*table)[kMemFuncNewHandle])(20), __LINE__);
  HmPtrToHand(bytes, &fromBytes, sizeof bytes); made.emplace_back(fromBytes, __LINE__);
  copy = made[0].first; HmHandToHand(&copy); made.emplace_back(copy, __LINE__);
  HmSetHandleSize(made[0].first, 100); resized.emplace_back(made[0].first, __LINE__);
  HmPtrAndHand(bytes, made[2].first, 4); resized.emplace_back(made[2].first, __LINE__);
  ((HmSetHandleSizeProc)(*table)[kMemFuncSetHandleSize])(made[3].first, 3); resized.emplace_back(made[3].first, __LINE__);
  InsertHandItem(-1, made[4].first, 2, bytes); resized.emplace_back(made[4].first, __LINE__);
  // clang-format on

  const std::vector<std::string> lines = describeHeap();
  std::vector<Expected> expected;
  std::uint64_t lastSequence = 0;
  for (const auto& [h, line] : made) {
    SCOPED_TRACE(line);
    const HmHandleInfo info = infoOf(h);
    EXPECT_NE(info.createdAt, nullptr);
    EXPECT_GT(info.sequence, lastSequence);  // numbered in the order made
    lastSequence = info.sequence;
    const std::string site = field(lineOf(lines, h), "created");
    EXPECT_NE(site.find("+0x"), std::string::npos) << site;
    expected.push_back({line, site});
  }
  for (const auto& [h, line] : resized) {
    SCOPED_TRACE(line);
    EXPECT_NE(infoOf(h).resizedAt, nullptr);
    expected.push_back({line, field(lineOf(lines, h), "resized")});
  }
  // Every call on a line of its own: every site differs.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t j = i + 1; j < expected.size(); ++j) {
      EXPECT_NE(expected[i].site, expected[j].site) << expected[i].line << " " << expected[j].line;
    }
  }
  // Disposed of and used again: the report's sites are the making and the
  // disposing lines.
  {
    Reports reports;
    HmSetDebugMode(kHmDebugTrackSites | kHmDebugQuarantine);
    Handle stale = made[1].first;
    // clang-format off
    HmDisposeHandle(stale); const int disposedLine = __LINE__;
    // clang-format on
    made.erase(made.begin() + 1);
    HmHUnlock(stale);
    ASSERT_EQ(reports.lines().size(), 1u);
    const std::string& line = reports.lines()[0];
    const std::size_t m = line.find(" (made at ");
    const std::size_t d = line.find(", disposed of at ");
    ASSERT_TRUE(m != std::string::npos && d != std::string::npos) << line;
    EXPECT_EQ(line.substr(m + 10, d - m - 10), expected[1].site) << line;
    expected.push_back({disposedLine, line.substr(d + 17, line.size() - d - 18)});
  }
  if (const char* out = std::getenv("HMEM_SITES_OUT"); out != nullptr) {
    std::ofstream file(out);
    for (const Expected& e : expected) file << e.line << '\t' << e.site << '\n';
  }
  for (const auto& [h, line] : made) HmDisposeHandle(h);
}

// Turned off, the mode records nothing, and forgets what it had.
TEST_F(PortingTest, WithoutTrackingNothingIsNoted) {
  Handle before = HmNewHandle(10);
  HmSetDebugMode(kHmDebugTrackSites);
  Handle during = HmNewHandle(10);
  ASSERT_EQ(HmSetHandleSize(before, 50), 0);
  EXPECT_EQ(infoOf(before).createdAt, nullptr);  // made before the mode
  EXPECT_NE(infoOf(before).resizedAt, nullptr);
  EXPECT_NE(infoOf(during).createdAt, nullptr);
  HmSetDebugMode(0);
  Handle after = HmNewHandle(10);
  for (Handle h : {before, during, after}) {
    const HmHandleInfo info = infoOf(h);
    EXPECT_EQ(info.createdAt, nullptr);
    EXPECT_EQ(info.resizedAt, nullptr);
    EXPECT_EQ(info.sequence, 0u);
    EXPECT_EQ(field(lineOf(describeHeap(), h), "created"), "");
  }
  for (Handle h : {before, during, after}) HmDisposeHandle(h);
}

// ---- The quarantine ------------------------------------------------------------------

TEST_F(PortingTest, ADisposedHandleIsNotReusedWhileHeld) {
  HmSetDebugMode(kHmDebugQuarantine);
  Handle first = HmNewHandle(16);
  HmDisposeHandle(first);
  // Without the mode the next handle would be `first` again.
  std::vector<Handle> later;
  for (int i = 0; i < kHmQuarantineRecords; ++i) {
    Handle h = HmNewHandle(16);
    ASSERT_NE(h, first) << "reused after " << i << " disposals";
    later.push_back(h);
    HmDisposeHandle(h);
  }
  // The bound: with kHmQuarantineRecords more disposals, `first` left the
  // queue, and records are reused last in, first out again.
  EXPECT_EQ(HmNewHandle(16), first);
  HmDisposeHandle(first);
  EXPECT_EQ(stats().recordsInUse, 0u);
}

// The report names the export and the handle; with site tracking, where it
// was made and disposed of, and "released by a purge" for a resource handle
// a purge released.
TEST_F(PortingTest, TheReportSaysWhereTheHandleCameFrom) {
  Reports reports;
  HmSetDebugMode(kHmDebugQuarantine);
  Handle plain = HmNewHandle(16);
  HmDisposeHandle(plain);
  HmHLock(plain);
  ASSERT_EQ(reports.lines().size(), 1u);
  EXPECT_EQ(reports.lines()[0], "HmHLock given disposed handle " + hex(plain));

  HmSetDebugMode(kHmDebugQuarantine | kHmDebugTrackSites);
  Handle tracked = HmNewHandle(16);
  HmDisposeHandle(tracked);
  EXPECT_EQ(HmSetHandleSize(tracked, 10), 1);
  ASSERT_EQ(reports.lines().size(), 2u);
  const std::string& line = reports.lines()[1];
  EXPECT_EQ(line.rfind("HmSetHandleSize given disposed handle " + hex(tracked) + " (made at ", 0),
            0u)
      << line;
  EXPECT_NE(line.find(", disposed of at "), std::string::npos) << line;

  Handle resource = HmNewHandle(16);
  HmHPurge(resource);
  SetResHandle(resource, 1);
  ASSERT_EQ(MemoryTerminate(), 0);  // releases it
  EXPECT_EQ(HmGetHandleSize(resource), 0u);
  ASSERT_EQ(reports.lines().size(), 3u);
  EXPECT_NE(reports.lines()[2].find(", released by a purge)"), std::string::npos)
      << reports.lines()[2];
  // Each report is the host's one call: the exports it calls inside are not
  // reported again, and a live handle is never reported.
  Handle live = HmNewHandle(8);
  EXPECT_EQ(HmHandAndHand(live, live), 0);
  EXPECT_EQ(reports.lines().size(), 3u);
  HmDisposeHandle(live);
}

// Off, the quarantine lets its records go: the newest is reused first.
TEST_F(PortingTest, TurningTheQuarantineOffReleasesItsRecords) {
  HmSetDebugMode(kHmDebugQuarantine);
  Handle a = HmNewHandle(16);
  Handle b = HmNewHandle(16);
  HmDisposeHandle(a);
  HmDisposeHandle(b);
  EXPECT_EQ(stats().recordsInUse, 0u);
  HmSetDebugMode(0);
  EXPECT_EQ(HmNewHandle(16), b);
  EXPECT_EQ(HmNewHandle(16), a);
  HmDisposeHandle(a);
  HmDisposeHandle(b);
}

// A million disposals: the pool stops growing once the quarantine is full,
// and the quarantine holds its bound, no more.
TEST_F(PortingTest, TheQuarantineStaysBounded) {
  HmSetDebugMode(kHmDebugQuarantine | kHmDebugTrackSites);
  std::vector<Handle> live(100);
  for (Handle& h : live) h = HmNewHandle(32);
  const auto churn = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) % live.size();
      HmDisposeHandle(live[k]);
      live[k] = HmNewHandle(static_cast<std::uint32_t>(16 + i % 200));
      ASSERT_NE(live[k], nullptr);
    }
  };
  churn(2 * kHmQuarantineRecords);
  const HmStats warm = stats();
  churn(1000000);
  const HmStats after = stats();
  EXPECT_EQ(after.poolBlocks, warm.poolBlocks);
  EXPECT_EQ(after.recordsInUse, live.size());
  EXPECT_NE(describeHeap()[0].find("\"quarantined\":4096"), std::string::npos);
  for (Handle h : live) HmDisposeHandle(h);
}

#if HMEM_TEST_ASAN
TEST_F(PortingTest, AQuarantinedRecordIsPoisoned) {
  HmSetDebugMode(kHmDebugQuarantine);
  Handle h = HmNewHandle(16);
  HmDisposeHandle(h);
  EXPECT_DEATH(readByte(reinterpret_cast<const char*>(h)), "use-after-poison");
  HmSetDebugMode(0);
  readByte(reinterpret_cast<const char*>(h));  // back on the free list: readable
}
#endif

// ---- The walks against the statistics and the check ---------------------------------

struct Shape {
  const char* name;
  std::function<std::vector<Handle>()> build;
};

std::vector<Handle> oneZone() {
  std::vector<Handle> hs;
  for (std::uint32_t size : {10u, 200u, 3000u, 8192u}) hs.push_back(HmNewHandle(size));
  return hs;
}

std::vector<Handle> manyZones() {
  std::vector<Handle> hs(200);
  for (Handle& h : hs) h = HmNewHandle(4000);  // about four zones
  return hs;
}

std::vector<Handle> globalBlocks() {
  std::vector<Handle> hs;
  for (std::uint32_t size : {8193u, 20000u, 0u, 0u}) hs.push_back(HmNewHandle(size));
  return hs;
}

std::vector<Handle> mixed() {
  std::vector<Handle> hs = manyZones();
  for (std::size_t i = 0; i < hs.size(); i += 3) HmHLock(hs[i]);
  for (std::size_t i = 1; i < hs.size(); i += 4) HmHPurge(hs[i]);
  for (std::size_t i = 2; i < hs.size(); i += 5) SetResHandle(hs[i], 1);
  for (Handle h : globalBlocks()) hs.push_back(h);
  HmHPurge(hs.back());
  HmHLock(hs.back());
  for (std::size_t i = 5; i < 150; i += 7) {  // holes
    HmDisposeHandle(hs[i]);
    hs[i] = nullptr;
  }
  return hs;
}

TEST_F(PortingTest, WalksAgreeWithTheStatisticsAndTheCheck) {
  const std::vector<Shape> shapes = {
      {"empty store", [] { return std::vector<Handle>{}; }},
      {"one zone", oneZone},
      {"many zones", manyZones},
      {"global blocks and empty handles", globalBlocks},
      {"locked, purgeable and resource handles, with holes", mixed},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    resetLibrary();
    const std::vector<Handle> hs = shape.build();
    const HmStats s = stats();
    const std::vector<HmZoneInfo> zones = zoneInfos();
    const std::vector<HmHandleInfo> infos = handleInfos();

    ASSERT_EQ(zones.size(), s.zonesAlive + 1);
    EXPECT_EQ(zones.back().isGlobal, 1u);
    EXPECT_EQ(zones.back().id, 0u);
    std::uint64_t heapBytes = 0, heapBlocks = 0;
    std::map<std::uint64_t, HmZoneInfo> byId;
    for (const HmZoneInfo& z : zones) {
      EXPECT_EQ(z.size, sizeof(HmZoneInfo));
      EXPECT_EQ(z.version, static_cast<std::uint32_t>(kHmZoneInfoVersion));
      byId[z.id] = z;
      if (z.isGlobal != 0) continue;
      heapBytes += z.blockBytes;
      heapBlocks += z.blocks;
      EXPECT_EQ(z.nominalBytes, 261120u);
      // The budget the check verifies: the start less each block and its 16.
      EXPECT_EQ(std::int64_t{z.budgetLeft} - z.debt,
                std::int64_t{261080} - std::int64_t(z.blockBytes) - 16 * std::int64_t{z.blocks});
    }
    EXPECT_EQ(heapBytes, s.heapZoneBytes);
    EXPECT_EQ(heapBlocks, s.heapZoneBlocks);
    EXPECT_EQ(zones.back().blockBytes, s.globalZoneBytes);
    EXPECT_EQ(zones.back().blocks, s.globalZoneBlocks);

    ASSERT_EQ(infos.size(), s.recordsInUse);
    std::map<std::uint64_t, HmZoneInfo> counted;
    for (const HmHandleInfo& h : infos) {
      ASSERT_EQ(byId.count(h.zone), 1u);
      EXPECT_EQ(h.handleSize, HmGetHandleSize(h.handle));
      HmZoneInfo& c = counted[h.zone];
      ++c.handles;
      if (h.storedSize != 0) {
        ++c.blocks;
        c.blockBytes += h.storedSize;
      }
      c.locked += (h.flags & 2) != 0 ? 1 : 0;
      c.purgeable += (h.flags & 1) != 0 ? 1 : 0;
      c.resources += (h.flags & 4) != 0 ? 1 : 0;
    }
    for (const auto& [id, z] : byId) {
      const HmZoneInfo& c = counted[id];
      EXPECT_EQ(c.handles, z.handles);
      EXPECT_EQ(c.blocks, z.blocks);
      EXPECT_EQ(c.blockBytes, z.blockBytes);
      EXPECT_EQ(c.locked, z.locked);
      EXPECT_EQ(c.purgeable, z.purgeable);
      EXPECT_EQ(c.resources, z.resources);
    }

    // The description says the same, line for line.
    const std::vector<std::string> lines = describeHeap();
    ASSERT_EQ(lines.size(), 2 + zones.size() + infos.size());
    EXPECT_EQ(lines.front().rfind("{\"hmem\":\"heap description\",\"format\":1,", 0), 0u);
    char end[200];
    (void)std::snprintf(end, sizeof end,
                        "{\"end\":\"heap description\",\"zones\":%zu,\"handles\":%zu,"
                        "\"blocks\":%llu,\"blockBytes\":%llu}",
                        zones.size(), infos.size(),
                        static_cast<unsigned long long>(s.heapZoneBlocks) + s.globalZoneBlocks,
                        static_cast<unsigned long long>(s.heapZoneBytes) + s.globalZoneBytes);
    EXPECT_EQ(lines.back(), end);
    EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
    for (Handle h : hs) {
      if (h != nullptr) HmDisposeHandle(h);
    }
  }
}

// A visitor may ask about a handle, also with the watching modes on (the
// walk holds the lock the watched path would take); a non-zero return
// stops either walk.
TEST_F(PortingTest, VisitorsMayQueryAndStop) {
  HmSetDebugMode(kHmDebugQuarantine | kHmDebugTrackSites);
  std::vector<Handle> hs = manyZones();
  int calls = 0;
  EXPECT_EQ(HmWalkHandlesEx(
                [](const HmHandleInfo* info, void* context) {
                  EXPECT_EQ(HmGetHandleSize(info->handle), info->handleSize);
                  EXPECT_EQ(HmHGetState(info->handle), (info->flags & 2) != 0 ? 1 : 0);
                  return ++*static_cast<int*>(context) == 3 ? 1 : 0;
                },
                &calls),
            3);
  calls = 0;
  EXPECT_EQ(
      HmWalkZones([](const HmZoneInfo*, void* context) { return ++*static_cast<int*>(context); },
                  &calls),
      1);
  for (Handle h : hs) HmDisposeHandle(h);
}

// ---- Threads ------------------------------------------------------------------------

// Threads make, resize and dispose of their own handles and use some of
// them again after disposing of them, with both modes on, while another
// walks and describes the store: every stale use is reported, once, and
// the store stays sound.
TEST_F(PortingTest, WatchedCallsOnManyThreads) {
  HmSetDebugMode(kHmDebugQuarantine | kHmDebugTrackSites);
  std::atomic<int> reported{0};
  HmSetDebugReport([](const char*, void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); },
                   &reported);
  constexpr int kThreads = 4;
  constexpr int kSteps = 3000;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      (void)handleInfos();
      (void)zoneInfos();
      (void)describeHeap();
    }
  });
  std::atomic<int> staleUses{0};
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &staleUses] {
      std::vector<Handle> mine;
      for (int i = 0; i < kSteps; ++i) {
        const auto size = static_cast<std::uint32_t>(8 + (i * 37 + t) % 9000);
        if (mine.size() < 20 || i % 3 != 0) {
          mine.push_back(HmNewHandle(size));
          (void)HmSetHandleSize(mine.back(), size / 2 + 1);
        } else {
          Handle h = mine.back();
          mine.pop_back();
          HmDisposeHandle(h);
          if (i % 9 == 0) {
            HmHLock(h);  // the bug: reported, and refused
            staleUses.fetch_add(1);
          }
        }
      }
      for (Handle h : mine) HmDisposeHandle(h);
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  watcher.join();
  HmSetDebugReport(nullptr, nullptr);
  // Each stale use comes right after its disposal, far fewer disposals
  // than the quarantine holds before it.
  EXPECT_GT(staleUses.load(), 0);
  EXPECT_EQ(reported.load(), staleUses.load());
  EXPECT_EQ(HmCheckHeap(nullptr, nullptr), 0);
  EXPECT_EQ(stats().recordsInUse, 0u);
}

}  // namespace
}  // namespace hmem::testing
