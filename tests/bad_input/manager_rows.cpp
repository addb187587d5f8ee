// The rows for pointer blocks, the manager's own exports and the diagnostics.
#include "bad_input/table.h"

namespace hmem::testing::bad_input {

// Builds the rows in three groups. The size rows try every edge size, the pointer rows turn only
// the null input into a real call, and the raw row covers pp itself. No expectation here sets a
// cell, so each called row also requires the last-error cell to keep the value put there before
// the call.
std::vector<Row> sizedPointers() {
  std::vector<Row> rows;
  // Picks between two ways to fail. On a 64-bit target 2^32-4 plus the 4-byte prefix is 2^32,
  // which no longer fits 32 bits, so it must be refused untried; 2^32-5 plus 4 is 2^32-1, which
  // fits, so only the injected failure makes its result certain. On a 32-bit target the limit is
  // 2^31-1, so every edge size is refused untried.
  const auto newFails = [](std::uint32_t n) -> Outcome {
    if (pointerRefused(n)) return Expect{.result = 0, .memory = Memory::kNotTried};
    return Expect{.result = 0, .memory = Memory::kNoPointer};
  };
  // The split is the same as for new blocks, but a failed resize must also leave the old block
  // alone: blockUntouched wants its size still 24 and its pattern intact.
  const auto setFails = [](std::uint32_t n) -> Outcome {
    Expect e{.result = 0, .memory = Memory::kNoPointer, .after = blockUntouched};
    if (pointerRefused(n)) e.memory = Memory::kNotTried;
    return e;
  };
  addSizeParams(rows, {
                          {"HmNewPtr", "n", nullptr,
                           [](Args& a) -> Int {
                             // Kept in madePtr so that a block made against expectation is still
                             // disposed of after the row; the result then differs from 0 and the
                             // row fails.
                             a.madePtr = HmNewPtr(a.size);
                             return asInt(a.madePtr);
                           },
                           newFails},
                          {"HmNewPtrClear", "n", nullptr,
                           [](Args& a) -> Int {
                             a.madePtr = HmNewPtrClear(a.size);
                             return asInt(a.madePtr);
                           },
                           newFails},
                          {"HmSetPtrSize", "n", "*pp a 24-byte block; returns whether *pp changed",
                           [](Args& a) -> Int {
                             // The call gets the address of a copy, so a.block still holds the old
                             // pointer to compare with. If the pointer did change, a.block takes
                             // the new one, because the old one may no longer name a block.
                             Ptr p = a.block;
                             HmSetPtrSize(&p, a.size);
                             if (p == a.block) return 0;
                             a.block = p;
                             return 1;
                           },
                           setFails},
                      });

  // Of the seven pointer inputs only null has an outcome, so a.bad is null whenever one of these
  // calls runs; the other six become rows that are named but not called.
  addPtrParams(rows, {
                         {"HmGetPtrSize",
                          "p",
                          nullptr,
                          [](Args& a) -> Int { return HmGetPtrSize(static_cast<Ptr>(a.bad)); },
                          {.result = 0}},
                         {"HmDisposePtr",
                          "p",
                          nullptr,
                          [](Args& a) -> Int {
                            HmDisposePtr(static_cast<Ptr>(a.bad));
                            return 0;
                          },
                          {}},
                         {"HmSetPtrSize",
                          "*pp",
                          "n 8; returns the new block's size",
                          [](Args& a) -> Int {
                            // With a.bad null this is a resize starting from no block, which is
                            // expected to make one of 8 bytes. The new pointer goes to madePtr for
                            // disposal, and reading its size back gives the expected 8.
                            Ptr p = static_cast<Ptr>(a.bad);
                            HmSetPtrSize(&p, 8);
                            a.madePtr = p;
                            return HmGetPtrSize(p);
                          },
                          {.result = 8}},
                     });
  // Here pp itself is null, not the pointer it refers to. The parameter is not counted, so the
  // empty withNoCount is never used and two rows result: null, which must return without trying an
  // allocation, and the address 1, which is not called.
  addRawParams(rows, {{"HmSetPtrSize", "pp", "n 8",
                       [](Args& a) -> Int {
                         HmSetPtrSize(static_cast<Ptr*>(a.bad), 8);
                         return 0;
                       },
                       false, std::nullopt, Expect{.memory = Memory::kNotTried}}});
  return rows;
}

// Rows for exports that mostly take no argument, followed by the inputs of HmMaxMem. Only
// MemoryTerminate is expected to change the model.
std::vector<Row> manager() {
  std::vector<Row> rows;
  rows.push_back(single("GetMemFuncs", "no argument; the same table every time", Input::kNone,
                        [](Args&) -> Int {
                          // The table's address differs from run to run, so the row returns 1 or 0
                          // instead: 1 needs both calls to give the same table and the new-handle
                          // slot to hold HmNewHandle.
                          MemFuncs* t = GetMemFuncs();
                          return t == GetMemFuncs() && (*t)[kMemFuncNewHandle] ==
                                                           reinterpret_cast<MemFunc>(&HmNewHandle)
                                     ? 1
                                     : 0;
                        },
                        {.result = 1}));
  rows.push_back(single("InitMemoryMgr", "no argument", Input::kNone,
                        [](Args&) -> Int { return InitMemoryMgr(); }, {.result = 0}));
  // The purges flag says that the model's purgeable, unlocked handles end up empty. The 40-byte
  // handle is one; the 10000-byte handle is purgeable too, but its lock keeps it out.
  rows.push_back(single("MemoryTerminate", "no argument; purges the purgeable, unlocked handles",
                        Input::kNone, [](Args&) -> Int { return MemoryTerminate(); },
                        {.result = 0, .purges = true}));
  rows.push_back(single("GetMaxAllocInHeap", "no argument", Input::kNone,
                        [](Args&) -> Int { return GetMaxAllocInHeap(); }, {.result = 8192}));
  // Unlike MemoryTerminate this row leaves purges false, so a handle emptied by the call would
  // count as a failure.
  rows.push_back(single("HmPurgeSpace", "no argument", Input::kNone,
                        [](Args&) -> Int {
                          HmPurgeSpace();
                          return 0;
                        },
                        {}));

  // Returns what HmMaxMem gives back unchanged, for inputs whose result is known beforehand: 0 for
  // null and 1 for the static word.
  const Call maxMem = [](Args& a) -> Int { return HmMaxMem(static_cast<std::uint32_t*>(a.bad)); };
  // The words at a live record + 4 and at the stack word differ from run to
  // run: these rows return whether HmMaxMem gave back what is there.
  const Call readsBack = [](Args& a) -> Int {
    std::uint32_t word = 0;
    // The word is copied out before the call, so the comparison is with what was there when the
    // call began. Copying by memcpy avoids reading a record or a pointer through an unrelated
    // type.
    std::memcpy(&word, a.bad, sizeof word);
    return HmMaxMem(static_cast<std::uint32_t*>(a.bad)) == word ? 1 : 0;
  };
  addRawParams(rows, {{"HmMaxMem", "p", nullptr, maxMem, false, std::nullopt, Expect{}}});
  rows.push_back(single("HmMaxMem", "p = a live record + 4; returns whether the word came back",
                        Input::kInsideRecord, readsBack, {.result = 1}));
  rows.push_back(single("HmMaxMem", "p = a stack address; returns whether the word came back",
                        Input::kStack, readsBack, {.result = 1}));
  rows.push_back(
      single("HmMaxMem", "p = a static address holding 1", Input::kStatic, maxMem, {.result = 1}));
  return rows;
}

// The diagnostics change nothing in the store; their null arguments are
// refused quietly.
std::vector<Row> diagnostics() {
  std::vector<Row> rows;
  // The dispose of null comes first because the harness fills the cell before the row; it leaves
  // kMemErrNilHandle for HmMemError to return. Expecting the same value in the cell afterwards
  // also checks that reading the error does not clear it.
  rows.push_back(single("HmMemError", "no argument; what the last call left", Input::kNone,
                        [](Args&) -> Int {
                          HmDisposeHandle(nullptr);
                          return HmMemError();
                        },
                        {.result = kMemErrNilHandle, .cell = kMemErrNilHandle}));
  rows.push_back(single("HmCheckHeap", "report = NULL; counts the problems only", Input::kNone,
                        [](Args&) -> Int { return HmCheckHeap(nullptr, nullptr); }, {.result = 0}));
  rows.push_back(single("HmGetStats", "out = NULL", Input::kNull,
                        [](Args&) -> Int {
                          HmGetStats(nullptr);
                          return 0;
                        },
                        {}));
  rows.push_back(single("HmGetStats", "out->size too small to hold its own size and version",
                        Input::kNone,
                        [](Args&) -> Int {
                          // The 77 and the zeroed zonesAlive act as markers: with a size of 4 the
                          // call must write neither, and the row returns 1 only if both are as
                          // they were set.
                          HmStats s{};
                          s.size = 4;
                          s.version = 77;
                          HmGetStats(&s);
                          return s.version == 77 && s.zonesAlive == 0 ? 1 : 0;
                        },
                        {.result = 1}));
  rows.push_back(single("HmWalkHandles", "visit = NULL", Input::kNull,
                        [](Args&) -> Int { return HmWalkHandles(nullptr, nullptr); },
                        {.result = 0}));
  // Expecting 0 as the previous flags means the mode must already be off when the row starts, so
  // setting 0 leaves it as it was for later rows.
  rows.push_back(single("HmSetDebugMode", "flags = 0 (all off); returns the previous flags",
                        Input::kNone, [](Args&) -> Int { return HmSetDebugMode(0); },
                        {.result = 0}));
  rows.push_back(single("HmGetDebugMode", "no argument", Input::kNone,
                        [](Args&) -> Int { return HmGetDebugMode(); }, {.result = 0}));
  // The model holds one heap zone, with nowhere to empty it into: a
  // compaction moves nothing and gives nothing back. Flags that are not
  // defined are refused before anything is looked at.
  rows.push_back(single("HmCompactMem", "flags = 0; one zone, nothing to give back", Input::kNone,
                        [](Args&) -> Int { return HmCompactMem(0); }, {.result = 0}));
  // A Call is a plain function pointer, so the lambda cannot capture the flags and takes them from
  // num[0]. The cast to unsigned turns INT32_MIN into 2^31 and -1 into 2^32-1, as the row names
  // say.
  const Call compactWith = [](Args& a) -> Int {
    return HmCompactMem(static_cast<std::uint32_t>(a.num[0]));
  };
  for (const auto& [flags, what] : {std::pair{1, "flags = 1"}, std::pair{INT32_MIN, "flags = 2^31"},
                                    std::pair{-1, "flags = 2^32-1"}}) {
    // Calls makeRow directly because single always passes an empty num. kNotTried holds the call
    // to refusing the flags before any allocation.
    rows.push_back(makeRow("HmCompactMem", std::string(what) + ", not defined; moves nothing",
                           Input::kNumber, Expect{.result = 0, .memory = Memory::kNotTried},
                           compactWith, nullptr, 0, {flags, 0}));
  }
  rows.push_back(single("HmWalkHandlesEx", "visit = NULL", Input::kNull,
                        [](Args&) -> Int { return HmWalkHandlesEx(nullptr, nullptr); },
                        {.result = 0}));
  rows.push_back(single("HmWalkZones", "visit = NULL", Input::kNull,
                        [](Args&) -> Int { return HmWalkZones(nullptr, nullptr); }, {.result = 0}));
  rows.push_back(single("HmDescribeHeap", "sink = NULL", Input::kNull,
                        [](Args&) -> Int { return HmDescribeHeap(nullptr, nullptr); },
                        {.result = 0}));
  // Both arguments are null, and the default expectation wants the call to leave the cell and the
  // model alone.
  rows.push_back(single("HmSetDebugReport", "report = NULL, context = NULL", Input::kNull,
                        [](Args&) -> Int {
                          HmSetDebugReport(nullptr, nullptr);
                          return 0;
                        },
                        {}));
  return rows;
}

}  // namespace hmem::testing::bad_input
