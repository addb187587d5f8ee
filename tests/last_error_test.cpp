// The last-error cell, export by export: the error table of docs/usage.md
// as a table. Each row names an export, says whether it writes the cell
// (0 on success, a code on failure) or leaves it as it was, and gives a
// call that succeeds and the calls that fail, each with the cell it leaves.
// The cell holds a marker before every call, so "left alone" is seen.
//
// Failures that need "no room" are made certain by injecting platform
// failures: every global object's allocation and resize (the zone of
// blocks larger than 8,192 bytes), or every pointer block's allocation.
// The rows cover every name of the export list.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hmem_compact.h"
#include "hmem_debug.h"
#include "support/export_list.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

// What the cell holds before each call; a row expecting it says the call
// left the cell alone.
constexpr std::int32_t kLeft = 0x5EED;

// What a row's calls work on: made afresh for each call.
struct World {
  // 24 bytes exactly: the 23 letters of bytes and their terminating zero. The field offsets in the
  // pack and unpack calls are chosen against this size.
  Handle h = nullptr;       // 24 bytes "abc...", heap zone
  // Larger than 8,192 bytes, so growing or copying it needs a global object, which is what
  // kNoGlobal refuses.
  Handle global = nullptr;  // 10,000 bytes, global zone
  // Keeps its old value after disposal. What such a handle leaves in the cell differs by export: 0
  // from HmDisposeHandle, kMemErrHandleFault from HmHLock and HmSetHandleSize, kMemErrNilHandle
  // from InsertHandItem and DeleteHandItem.
  Handle gone = nullptr;    // disposed of
  // May hold the same value as h, since the HmHandToHand call starts from it; the cleanup compares
  // the two before disposing.
  Handle made = nullptr;    // what a call made, disposed of afterwards
  // HmSetPtrSize gets the address of this member, so the cleanup disposes of whatever block it
  // holds after the resize.
  Ptr p = nullptr;          // a 24-byte pointer block
  // Stays null when a call makes no pointer block, and the cleanup then skips it.
  Ptr madePtr = nullptr;    // what a call made, disposed of afterwards
  // Source and target of the block calls; the largest stretch used is 16 bytes, when HmBlockMove
  // is given 8 bytes at offset 0 and 8 at offset 8.
  char bytes[24] = "abcdefghijklmnopqrstuvw";
};

// Which allocations arm() makes fail for one call: none, those of global objects, or those of
// pointer blocks.
enum class Memory : std::uint8_t { kReal, kNoGlobal, kNoPointer };

// One call of an export and the cell it must leave. The test hands it a new World, so calls do not
// depend on their order within a row.
struct Call {
  // Shown in the failure trace, and also checked: in a kUnlessRefused row, a call that expects
  // kLeft must have the word "null" in this text.
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture: whatever they work on
  // comes through World or is local to them.
  void (*run)(World&);
  std::int32_t cell;  // kLeft: left alone
  // Calls that need no injected failure leave this out and run with real memory.
  Memory memory = Memory::kReal;
};

// What an export does with the cell.
enum class Cell : std::uint8_t {
  // No call in such a row may expect kLeft; the test checks the row for this before it runs the
  // call.
  kWritten,        // on every call
  kUnlessRefused,  // on every call but those refusing a null argument with
                   // kMemErrNilHandle as their result (the result says it)
  kLeft,           // on no call
};

// All that is claimed of one export. A row's cell and the cells of its calls must agree, and the
// test checks that as well as the library.
struct Row {
  // Must be spelled as in the export list, because HasARowForEveryExport compares the names as
  // strings.
  const char* fn;
  Cell cell;
  std::vector<Call> calls;
};

// Visitors that go on to the end, and a sink that drops every line.
std::int32_t HMEM_CALL goOn(Handle /*h*/, uint32_t /*size*/, uint32_t /*flags*/,
                            int32_t /*inGlobalZone*/, void* /*context*/) {
  return 0;
}
std::int32_t HMEM_CALL goOnInfo(const HmHandleInfo* /*info*/, void* /*context*/) {
  return 0;
}
std::int32_t HMEM_CALL goOnZone(const HmZoneInfo* /*info*/, void* /*context*/) {
  return 0;
}
void HMEM_CALL dropLine(const char* /*line*/, void* /*context*/) {}

// Builds the rows anew for each caller. Building runs none of the calls, so the completeness test
// can read the names alone. A new export needs a row here, or that test fails.
std::vector<Row> table() {
  constexpr std::int32_t kOk = 0;
  // This code and the two below are -108, -109 and -111, the values header_test.c checks.
  constexpr std::int32_t kNoRoom = kMemErrNoRoom;
  constexpr std::int32_t kNil = kMemErrNilHandle;
  constexpr std::int32_t kFault = kMemErrHandleFault;
  constexpr Memory kNoGlobal = Memory::kNoGlobal;
  constexpr Memory kNoPointer = Memory::kNoPointer;
  // One "no room" row needs no injection: HmPtrAndHand adding 0xFFFFFFF0 bytes to the 24 in h
  // would make 2^32 + 8, which wraps to 8 in 32 bits. It must end in kMemErrNoRoom, not in a small
  // resize.
  return {
      // Handles: create, size, dispose.
      {"HmNewHandle",
       Cell::kWritten,
       {{"16 bytes", [](World& w) { w.made = HmNewHandle(16); }, kOk},
        {"10,000 bytes, no room", [](World& w) { w.made = HmNewHandle(10000); }, kNoRoom,
         kNoGlobal}}},
      {"HmNewHandleClear",
       Cell::kWritten,
       {{"16 bytes", [](World& w) { w.made = HmNewHandleClear(16); }, kOk},
        {"10,000 bytes, no room", [](World& w) { w.made = HmNewHandleClear(10000); }, kNoRoom,
         kNoGlobal}}},
      {"HmGetHandleSize",
       Cell::kLeft,
       {{"a handle", [](World& w) { HmGetHandleSize(w.h); }, kLeft},
        {"null", [](World&) { HmGetHandleSize(nullptr); }, kLeft}}},
      {"HmDisposeHandle",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmDisposeHandle(w.h); }, kOk},
        {"a handle disposed of already", [](World& w) { HmDisposeHandle(w.gone); }, kOk},
        {"null", [](World&) { HmDisposeHandle(nullptr); }, kNil}}},
      {"NilHandle",
       Cell::kUnlessRefused,
       {{"a handle", [](World& w) { NilHandle(w.h); }, kOk},
        {"null: nothing to do", [](World&) { NilHandle(nullptr); }, kLeft}}},
      // Resizing and emptying.
      {"HmSetHandleSize",
       Cell::kWritten,
       {{"to 32 bytes", [](World& w) { HmSetHandleSize(w.h, 32); }, kOk},
        {"null", [](World&) { HmSetHandleSize(nullptr, 32); }, kFault},
        {"a disposed handle", [](World& w) { HmSetHandleSize(w.gone, 32); }, kFault},
        {"a global handle to 20,000, no room", [](World& w) { HmSetHandleSize(w.global, 20000); },
         kNoRoom, kNoGlobal}}},
      {"HmReallocateHandle",
       Cell::kWritten,
       {{"to 32 bytes", [](World& w) { HmReallocateHandle(w.h, 32); }, kOk},
        {"null", [](World&) { HmReallocateHandle(nullptr, 32); }, kFault},
        {"a global handle to 20,000, no room",
         [](World& w) { HmReallocateHandle(w.global, 20000); }, kNoRoom, kNoGlobal}}},
      {"HmEmptyHandle",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmEmptyHandle(w.h); }, kOk},
        {"null", [](World&) { HmEmptyHandle(nullptr); }, kNil}}},
      // Attributes.
      {"HmHLock",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmHLock(w.h); }, kOk},
        {"null", [](World&) { HmHLock(nullptr); }, kFault},
        {"a disposed handle", [](World& w) { HmHLock(w.gone); }, kFault}}},
      {"HmHUnlock",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmHUnlock(w.h); }, kOk},
        {"null", [](World&) { HmHUnlock(nullptr); }, kFault}}},
      {"HmHPurge",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmHPurge(w.h); }, kOk},
        {"null", [](World&) { HmHPurge(nullptr); }, kFault}}},
      {"HmHNoPurge",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmHNoPurge(w.h); }, kOk},
        {"null", [](World&) { HmHNoPurge(nullptr); }, kFault}}},
      {"HmHGetState",
       Cell::kWritten,
       {{"a handle", [](World& w) { HmHGetState(w.h); }, kOk},
        {"null", [](World&) { HmHGetState(nullptr); }, kFault}}},
      {"HmHSetState",
       Cell::kWritten,
       {{"a handle, locking", [](World& w) { HmHSetState(w.h, 1); }, kOk},
        {"null", [](World&) { HmHSetState(nullptr, 1); }, kFault}}},
      {"IsHandleLocked",
       Cell::kWritten,
       {{"a handle", [](World& w) { IsHandleLocked(w.h); }, kOk},
        {"null", [](World&) { IsHandleLocked(nullptr); }, kFault}}},
      {"LockHandleHigh",
       Cell::kWritten,
       {{"a handle", [](World& w) { LockHandleHigh(w.h); }, kOk},
        {"null", [](World&) { LockHandleHigh(nullptr); }, kFault}}},
      {"HmHLockHi",
       Cell::kLeft,
       {{"a handle", [](World& w) { HmHLockHi(w.h); }, kLeft},
        {"null", [](World&) { HmHLockHi(nullptr); }, kLeft}}},
      {"SetResHandle",
       Cell::kLeft,
       {{"a handle", [](World& w) { SetResHandle(w.h, 1); }, kLeft},
        {"null", [](World&) { SetResHandle(nullptr, 1); }, kLeft}}},
      {"IsPurgeableHandle",
       Cell::kLeft,
       {{"a handle", [](World& w) { IsPurgeableHandle(w.h); }, kLeft},
        {"null", [](World&) { IsPurgeableHandle(nullptr); }, kLeft}}},
      {"HmIsValidHandle",
       Cell::kLeft,
       {{"a handle", [](World& w) { HmIsValidHandle(w.h); }, kLeft},
        {"null", [](World&) { HmIsValidHandle(nullptr); }, kLeft}}},
      // Contents and block utilities.
      {"HmBlockMove",
       Cell::kLeft,
       {{"8 bytes", [](World& w) { HmBlockMove(w.bytes, w.bytes + 8, 8); }, kLeft}}},
      {"FillMem", Cell::kLeft, {{"8 bytes", [](World& w) { FillMem(w.bytes, 8, 0); }, kLeft}}},
      {"HmHandToHand",
       Cell::kUnlessRefused,
       {{"a handle",
         [](World& w) {
           // The handle goes in and the copy comes out through the same variable. Passing made
           // rather than h keeps h as the original, and the cleanup can tell the two apart.
           w.made = w.h;
           HmHandToHand(&w.made);
         },
         kOk},
        {"null hp", [](World&) { HmHandToHand(nullptr); }, kLeft},
        {"a global handle, no room",
         [](World& w) {
           // A local variable, so that w.global itself is not handed over for replacement. The
           // copy would need 10,000 bytes in the global zone, which kNoGlobal refuses.
           Handle copy = w.global;
           HmHandToHand(&copy);
         },
         kNoRoom, kNoGlobal}}},
      {"HmPtrToHand",
       Cell::kUnlessRefused,
       {{"8 bytes", [](World& w) { HmPtrToHand(w.bytes, &w.made, 8); }, kOk},
        {"null out", [](World& w) { HmPtrToHand(w.bytes, nullptr, 8); }, kLeft},
        {"10,000 bytes, no room",
         [](World& w) {
           // The source really has the 10,000 bytes the call is told of; w.bytes has only 24. The
           // size is above 8,192, so the new handle needs a global object.
           std::vector<char> big(10000, 'x');
           HmPtrToHand(big.data(), &w.made, 10000);
         },
         kNoRoom, kNoGlobal}}},
      {"HmPtrAndHand",
       Cell::kUnlessRefused,
       {{"8 bytes", [](World& w) { HmPtrAndHand(w.bytes, w.h, 8); }, kOk},
        {"null h", [](World& w) { HmPtrAndHand(w.bytes, nullptr, 8); }, kLeft},
        {"to a global handle, no room", [](World& w) { HmPtrAndHand(w.bytes, w.global, 8); },
         kNoRoom, kNoGlobal},
        {"a size past 32 bits", [](World& w) { HmPtrAndHand(w.bytes, w.h, 0xFFFFFFF0u); },
         kNoRoom}}},
      {"HmHandAndHand",
       Cell::kUnlessRefused,
       {{"a handle to itself", [](World& w) { HmHandAndHand(w.h, w.h); }, kOk},
        {"null a", [](World& w) { HmHandAndHand(nullptr, w.h); }, kLeft},
        {"to a global handle, no room", [](World& w) { HmHandAndHand(w.h, w.global); }, kNoRoom,
         kNoGlobal}}},
      {"InsertHandItem",
       Cell::kWritten,
       {{"an item of 4", [](World& w) { InsertHandItem(0, w.h, 4, w.bytes); }, kOk},
        {"item size 0: nothing to insert", [](World& w) { InsertHandItem(0, w.h, 0, w.bytes); },
         kOk},
        {"null h", [](World& w) { InsertHandItem(0, nullptr, 4, w.bytes); }, kNil},
        {"a disposed h", [](World& w) { InsertHandItem(0, w.gone, 4, w.bytes); }, kNil},
        {"null src", [](World& w) { InsertHandItem(0, w.h, 4, nullptr); }, kNil},
        {"into a global handle, no room", [](World& w) { InsertHandItem(0, w.global, 4, w.bytes); },
         kNoRoom, kNoGlobal}}},
      {"DeleteHandItem",
       Cell::kWritten,
       {{"an item of 4", [](World& w) { DeleteHandItem(0, w.h, 4); }, kOk},
        {"index -1: nothing to delete", [](World& w) { DeleteHandItem(-1, w.h, 4); }, kOk},
        {"null h", [](World&) { DeleteHandItem(0, nullptr, 4); }, kNil},
        {"a disposed h", [](World& w) { DeleteHandItem(0, w.gone, 4); }, kNil}}},
      {"PackHandle",
       Cell::kLeft,
       {{"4 bytes at 2",
         [](World& w) {
           // Bytes 2 to 5 of 24, so the field lies inside the handle. The offset is passed by
           // address and needs a variable.
           std::int16_t at = 2;
           PackHandle(w.h, &at, 4, w.bytes);
         },
         kLeft},
        {"a field past the end",
         [](World& w) {
           // 22 + 4 is 26, two bytes past the end of the 24-byte handle. Even then the cell must
           // stay as it was.
           std::int16_t at = 22;
           PackHandle(w.h, &at, 4, w.bytes);
         },
         kLeft},
        {"null h",
         [](World& w) {
           // Offset 0 would fit any handle of 4 bytes or more, so the null handle is the only
           // thing wrong with this call.
           std::int16_t at = 0;
           PackHandle(nullptr, &at, 4, w.bytes);
         },
         kLeft}}},
      {"UnpackHandle",
       Cell::kLeft,
       {{"4 bytes at 2",
         [](World& w) {
           std::int16_t at = 2;
           UnpackHandle(w.h, &at, 4, w.bytes);
         },
         kLeft},
        {"a field past the end",
         [](World& w) {
           // Ends at 26 of 24 bytes, as in the PackHandle row.
           std::int16_t at = 22;
           UnpackHandle(w.h, &at, 4, w.bytes);
         },
         kLeft}}},
      // Sized pointer blocks: no part in the cell, failures included.
      {"HmNewPtr",
       Cell::kLeft,
       {{"16 bytes", [](World& w) { w.madePtr = HmNewPtr(16); }, kLeft},
        {"16 bytes, no room", [](World& w) { w.madePtr = HmNewPtr(16); }, kLeft, kNoPointer}}},
      {"HmNewPtrClear",
       Cell::kLeft,
       {{"16 bytes", [](World& w) { w.madePtr = HmNewPtrClear(16); }, kLeft},
        {"16 bytes, no room", [](World& w) { w.madePtr = HmNewPtrClear(16); }, kLeft, kNoPointer}}},
      {"HmGetPtrSize", Cell::kLeft, {{"a block", [](World& w) { HmGetPtrSize(w.p); }, kLeft}}},
      {"HmSetPtrSize",
       Cell::kLeft,
       {{"to 64 bytes", [](World& w) { HmSetPtrSize(&w.p, 64); }, kLeft},
        {"to 64 bytes, no room", [](World& w) { HmSetPtrSize(&w.p, 64); }, kLeft, kNoPointer}}},
      {"HmDisposePtr",
       Cell::kLeft,
       {{"a block",
         [](World& w) {
           HmDisposePtr(w.p);
           // The cleanup disposes of w.p after every call; without this it would dispose of the
           // same block twice.
           w.p = nullptr;
         },
         kLeft}}},
      // The function table and the manager.
      {"GetMemFuncs", Cell::kLeft, {{"", [](World&) { GetMemFuncs(); }, kLeft}}},
      {"InitMemoryMgr", Cell::kLeft, {{"", [](World&) { InitMemoryMgr(); }, kLeft}}},
      {"MemoryTerminate", Cell::kLeft, {{"", [](World&) { MemoryTerminate(); }, kLeft}}},
      {"GetMaxAllocInHeap", Cell::kLeft, {{"", [](World&) { GetMaxAllocInHeap(); }, kLeft}}},
      {"HmMaxMem",
       Cell::kLeft,
       {{"a value",
         [](World&) {
           std::uint32_t v = 7;
           HmMaxMem(&v);
         },
         kLeft},
        {"null", [](World&) { HmMaxMem(nullptr); }, kLeft}}},
      {"HmPurgeSpace", Cell::kLeft, {{"", [](World&) { HmPurgeSpace(); }, kLeft}}},
      // Diagnostics and compaction.
      {"HmMemError",
       Cell::kLeft,
       {{"reads it", [](World&) { EXPECT_EQ(HmMemError(), kLeft); }, kLeft}}},
      {"HmCheckHeap", Cell::kLeft, {{"", [](World&) { HmCheckHeap(nullptr, nullptr); }, kLeft}}},
      {"HmGetStats",
       Cell::kLeft,
       {{"",
         [](World&) {
           HmStats s{};
           // Filled in before the call, as in header_test.c, so that the struct goes in with its
           // own length.
           s.size = sizeof s;
           HmGetStats(&s);
         },
         kLeft},
        {"null", [](World&) { HmGetStats(nullptr); }, kLeft}}},
      {"HmWalkHandles", Cell::kLeft, {{"", [](World&) { HmWalkHandles(goOn, nullptr); }, kLeft}}},
      {"HmWalkHandlesEx",
       Cell::kLeft,
       {{"", [](World&) { HmWalkHandlesEx(goOnInfo, nullptr); }, kLeft}}},
      {"HmWalkZones", Cell::kLeft, {{"", [](World&) { HmWalkZones(goOnZone, nullptr); }, kLeft}}},
      {"HmDescribeHeap",
       Cell::kLeft,
       {{"", [](World&) { HmDescribeHeap(dropLine, nullptr); }, kLeft}}},
      {"HmSetDebugMode", Cell::kLeft, {{"", [](World&) { HmSetDebugMode(0); }, kLeft}}},
      {"HmGetDebugMode", Cell::kLeft, {{"", [](World&) { HmGetDebugMode(); }, kLeft}}},
      {"HmSetDebugReport",
       Cell::kLeft,
       {{"", [](World&) { HmSetDebugReport(nullptr, nullptr); }, kLeft}}},
      {"HmCompactMem", Cell::kLeft, {{"", [](World&) { HmCompactMem(0); }, kLeft}}},
  };
}

void arm(Memory m) {
  // Far more than one call should use up, so that retries after a first failure are refused too.
  constexpr std::uint32_t kAll = 1000;
  if (m == Memory::kNoGlobal) {
    faults::failNext(faults::Site::kGlobalAlloc, kAll);
    // Refusing new objects alone would not do: w.global could still grow in place. Refusing only
    // the resize would let it move to a new object.
    faults::failNext(faults::Site::kGlobalReAlloc, kAll);
  } else if (m == Memory::kNoPointer) {
    faults::failNext(faults::Site::kSmallBlock, kAll);
  }
  // Started for kReal as well, though the figure is only checked for calls with injected failures.
  faults::startCounting();
}

class LastErrorTest : public StoreTest {};

// Checks each call's entry against its row, then makes a World, sets failures and marker, runs the
// call and reads the cell before anything else can write it. The library is reset after each call,
// so no call sees what an earlier one left.
TEST_F(LastErrorTest, EachExportWritesTheCellOrLeavesItAsTheTableSays) {
  for (const Row& row : table()) {
    for (const Call& call : row.calls) {
      // A failure is reported under a name such as "HmHLock(null)".
      SCOPED_TRACE(std::string(row.fn) + "(" + call.what + ")");
      // This check and the two after it test the table, not the library: an entry that contradicts
      // its own row is reported even if the export behaves as the entry says.
      if (row.cell == Cell::kWritten) {
        EXPECT_NE(call.cell, kLeft) << "written on every call";
      }
      if (row.cell == Cell::kLeft) {
        EXPECT_EQ(call.cell, kLeft) << "left on every call";
      }
      // Goes by the description's wording: "null hp" and "null: nothing to do" pass, while a
      // refusal described without that word fails here.
      if (row.cell == Cell::kUnlessRefused && call.cell == kLeft) {
        EXPECT_NE(std::string(call.what).find("null"), std::string::npos)
            << "left only when a null argument is refused";
      }
      // Made for every call, because many of them dispose of, empty or resize what they are given.
      World w;
      w.h = HmNewHandle(24);
      w.global = HmNewHandle(10000);
      w.gone = HmNewHandle(8);
      w.p = HmNewPtr(24);
      ASSERT_TRUE(w.h != nullptr && w.global != nullptr && w.gone != nullptr && w.p != nullptr);
      std::memcpy(*w.h, w.bytes, 24);
      HmDisposeHandle(w.gone);  // records are reused last in, first out: none is made below

      arm(call.memory);
      // Has to follow the set-up: HmNewHandle and HmDisposeHandle write the cell themselves and
      // would overwrite the marker.
      handles::setLastError(kLeft);
      call.run(w);
      // Read at once, since the HmDisposeHandle in the cleanup writes the cell too.
      const std::int32_t cell = lastError();
      const std::uint64_t fired = faults::faultsFired();
      // Lifts what is left of the 1,000 failures, so that they do not reach the cleanup or the
      // next World.
      faults::reset();
      // The marker appears in decimal in the message: 0x5EED is 24301.
      EXPECT_EQ(cell, call.cell) << "(" << kLeft << ": left alone)";
      // Needed most for the pointer rows: they expect kLeft whether or not the allocation
      // succeeds, so without this check they would pass even if nothing had been refused.
      if (call.memory != Memory::kReal) {
        EXPECT_GT(fired, 0u) << "no room was ever refused";
      }

      HmSetDebugMode(0);
      // When made still equals h, the call made no new handle. h and global get no disposal of
      // their own here: some rows have already disposed of h.
      if (w.made != nullptr && w.made != w.h) HmDisposeHandle(w.made);
      if (w.madePtr != nullptr) HmDisposePtr(w.madePtr);
      HmDisposePtr(w.p);
      // Comes last, because the disposals above still work on blocks made before it.
      resetLibrary();
    }
  }
}

// Compares names only and runs no call, so it does without the store fixture.
TEST(LastErrorTable, HasARowForEveryExport) {
  const std::set<std::string> exports = exportNames();
  // Stops here on an empty list; otherwise every row would be reported as not being an export,
  // hiding the real cause.
  ASSERT_FALSE(exports.empty()) << "exports.txt not found";
  std::set<std::string> rows;
  for (const Row& row : table()) {
    EXPECT_EQ(exports.count(row.fn), 1u) << row.fn << ": not an export";
    // The set would swallow a repeated name and the comparison below would still succeed, so a
    // second row is caught at insertion.
    EXPECT_TRUE(rows.insert(row.fn).second) << row.fn << ": two rows";
  }
  // Catches the opposite case to the loop: an export that has no row.
  EXPECT_EQ(rows, exports);
}

}  // namespace
}  // namespace hmem::testing
