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
// store sound.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hmem_compact.h"
#include "hmem_debug.h"
#include "store/platform_calls.h"
#include "store/watch.h"
#include "support/export_list.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

using Int = std::int64_t;

// ---- Inputs -------------------------------------------------------------------

enum class Input : std::uint8_t {
  kNull,
  kOne,           // the address 1
  kInsideRecord,  // a live record's address + 4
  kStack,         // a stack word holding the address of a stack byte
  kStatic,        // a static word holding the value 1
  kDisposed,      // a handle already disposed of
  kEmpty,         // a live handle without a block
  kMaster,        // *h of a live handle whose data begins with zero bytes
  kPtr,           // a zero-filled pointer block
  kHandle,        // a live handle, where a pointer block belongs
  kSize,          // an edge size, in Row::size
  kNumber,        // a bad index, item size, offset or length, in Row::num
  kNone,          // the export takes no argument
};

constexpr std::array<Input, 9> kHandleInputs = {Input::kNull,  Input::kOne,    Input::kInsideRecord,
                                                Input::kStack, Input::kStatic, Input::kDisposed,
                                                Input::kEmpty, Input::kMaster, Input::kPtr};
constexpr std::size_t kNullInput = 0;
constexpr std::size_t kDisposedInput = 5;
constexpr std::size_t kEmptyInput = 6;

constexpr std::array<Input, 7> kPtrInputs = {Input::kNull,  Input::kOne,    Input::kInsideRecord,
                                             Input::kStack, Input::kStatic, Input::kMaster,
                                             Input::kHandle};

// 2^31 - 1 and 2^31 (the sign bit), and 2^32 - k: k = 1..4 leave no room for
// a pointer block's 4-byte prefix, k <= 16 none for a global object's 16-byte
// header on 32 bits (2^32 - 17 is the first that fits), and every one of them
// overflows an append to a 24-byte handle.
constexpr std::array<std::uint32_t, 12> kEdgeSizes = {
    0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu,
    0xFFFFFFFBu, 0xFFFFFFFAu, 0xFFFFFFF9u, 0xFFFFFFF8u, 0xFFFFFFF0u, 0xFFFFFFEFu};

std::string describe(Input in) {
  switch (in) {
    case Input::kNull:
      return "null";
    case Input::kOne:
      return "the address 1";
    case Input::kInsideRecord:
      return "a live record + 4";
    case Input::kStack:
      return "a stack address";
    case Input::kStatic:
      return "a static address";
    case Input::kDisposed:
      return "a disposed handle";
    case Input::kEmpty:
      return "an empty handle";
    case Input::kMaster:
      return "a master pointer *h";
    case Input::kPtr:
      return "a Ptr";
    case Input::kHandle:
      return "a Handle";
    case Input::kSize:
    case Input::kNumber:
    case Input::kNone:
      break;
  }
  return "?";
}

std::string describeSize(std::uint32_t n) {
  if (n == 0x7FFFFFFFu) return "2^31-1";
  if (n == 0x80000000u) return "2^31";
  return "2^32-" + std::to_string((std::uint64_t{1} << 32) - n);
}

// The address 1: no page is ever mapped there.
Ptr addressOne() {
  return reinterpret_cast<Ptr>(std::uintptr_t{1});  // NOLINT(performance-no-int-to-ptr)
}

// The stack word lives in the frame of the row being run; the static one is
// here. Neither is anything the library made.
Ptr* staticWord() {
  alignas(16) static Ptr word = addressOne();
  return &word;
}

// What HmPtrToHand's out-variable holds until a call writes it.
Handle outMarker() {
  static Ptr marker = nullptr;
  return &marker;
}

// ---- Rows ---------------------------------------------------------------------

// The harness puts this in the last-error cell before each call, so a row
// can say the call left the cell alone.
constexpr std::int32_t kLeftAlone = 0x5EED;
// The validity probe of an address inside a live record reads whatever word
// is there, which differs between platforms: only the absence of a fault is
// promised.
constexpr Int kZeroOrOne = INT64_MIN;

enum class Memory : std::uint8_t {
  kReal,       // nothing injected
  kNoGlobal,   // every global allocation and resize fails (injected), so
               // "no room" is certain however much memory the machine has
  kNoPointer,  // every pointer-block allocation fails (injected)
  kNotTried,   // refused before any allocation is tried
};

struct Args;
using Call = Int (*)(Args&);
using Check = bool (*)(const Args&);

struct Expect {
  Int result = 0;  // the export's result; for a void export, what the row observes
  std::int32_t cell = kLeftAlone;
  Memory memory = Memory::kReal;
  Check after = nullptr;  // the documented effect on the row's own arguments
  bool purges = false;    // the model's purgeable, unlocked handles are purged
};
// No value: the input is the caller's fault and the row is not called.
using Outcome = std::optional<Expect>;

struct Row {
  std::string name;
  const char* fn;
  Input input;
  std::uint32_t size;
  std::array<std::int32_t, 2> num;
  Call call;  // null: the caller's fault, not called
  Expect expect;
};

// What a row's call gets: the prepared bad value and the good arguments.
struct Args {
  void* bad = nullptr;
  std::uint32_t size = 0;
  std::array<std::int32_t, 2> num{};
  Handle live = nullptr;    // model handle: 24 bytes, heap zone
  Handle global = nullptr;  // model handle: 10,000 bytes, global zone
  Ptr block = nullptr;      // a 24-byte pointer block outside the model
  Handle made = nullptr;    // a handle the call made; disposed after the row
  Ptr madePtr = nullptr;    // a pointer block the call made; disposed after the row
  Handle out = outMarker();
  std::int16_t offset = 0;
  // A record claiming `size` bytes over the buffer. It stands in for a
  // handle that large where an export reads only the record's master
  // pointer, size and flags before it refuses the size: no machine running
  // the tests could hold two such handles.
  store::HandleRecord claims{};
  std::array<char, 32> buffer{};

  Handle handle() const { return static_cast<Handle>(bad); }
  Handle claiming() { return handles::handleOf(&claims); }
};

Int asInt(const void* p) {
  return static_cast<Int>(reinterpret_cast<std::intptr_t>(p));
}
std::int16_t i16(std::int32_t v) {
  return static_cast<std::int16_t>(v);
}

constexpr std::uint32_t kLiveTag = 1;
constexpr std::uint32_t kBufferTag = 8;
constexpr std::uint32_t kBlockTag = 9;
constexpr std::uint32_t kMadeTag = 10;

std::uint16_t userFlags(Handle h) {
  return static_cast<std::uint16_t>(store::loadFlags(*handles::recordOf(h)) &
                                    (store::kLocked | store::kPurgeable | store::kResource));
}
bool holds(Handle h, const void* bytes, std::uint32_t n) {
  return h != nullptr && HmGetHandleSize(h) == n && *h != nullptr && std::memcmp(*h, bytes, n) == 0;
}
bool emptyWithoutFlags(const Args& a) {
  Handle h = a.handle();
  return *h == nullptr && HmGetHandleSize(h) == 0 &&
         handles::recordOf(h)->zone == store::globalZone() && userFlags(h) == 0;
}
// Whether the quarantine holds h's record.
bool isHeld(Handle h) {
  StoreLock lock;
  const store::RecordNotes* n = store::findNotes(h);
  return n != nullptr && n->quarantined != 0;
}
bool isFreeRecord(const Args& a) {
  return handles::recordOf(a.handle())->zone == nullptr;
}
bool isLocked(const Args& a) {
  return (userFlags(a.handle()) & store::kLocked) != 0;
}
bool isUnlocked(const Args& a) {
  return (userFlags(a.handle()) & store::kLocked) == 0;
}
bool isPurgeable(const Args& a) {
  return IsPurgeableHandle(a.handle()) == 1;
}
bool notPurgeable(const Args& a) {
  return (userFlags(a.handle()) & store::kPurgeable) == 0;
}
bool isResource(const Args& a) {
  return (userFlags(a.handle()) & store::kResource) != 0;
}
bool gets16Bytes(const Args& a) {
  return HmGetHandleSize(a.handle()) == 16 && *a.handle() != nullptr;
}
bool holdsLive(const Args& a) {
  return holds(a.handle(), *a.live, 24) && hasPattern(*a.handle(), 24, kLiveTag);
}
bool holds8(const Args& a) {
  return holds(a.handle(), a.buffer.data(), 8);
}
bool holds4(const Args& a) {
  return holds(a.handle(), a.buffer.data(), 4);
}
bool madeEmpty(const Args& a) {
  return a.made != nullptr && a.made != a.handle() && *a.made == nullptr &&
         HmGetHandleSize(a.made) == 0;
}
bool madeEmptyAgain(const Args& a) {
  return a.made != nullptr && *a.made == nullptr && HmGetHandleSize(a.made) == 0 &&
         handles::recordOf(a.made)->zone == store::globalZone();
}
bool outUntouched(const Args& a) {
  return a.out == outMarker();
}
bool outEmpty(const Args& a) {
  return a.out != outMarker() && a.out != nullptr && *a.out == nullptr &&
         HmGetHandleSize(a.out) == 0;
}
bool blockUntouched(const Args& a) {
  return HmGetPtrSize(a.block) == 24 && hasPattern(a.block, 24, kBlockTag);
}
bool claimsUntouched(const Args& a) {
  return a.claims.size == a.size && a.claims.master == a.buffer.data() && a.claims.flags == 0 &&
         a.claims.zone == store::globalZone();
}

Row makeRow(const char* fn, std::string what, Input in, const Outcome& out, Call call,
            const char* fault, std::uint32_t size = 0, std::array<std::int32_t, 2> num = {}) {
  if (out && out->memory == Memory::kNoGlobal) what += "; no global memory (injected)";
  if (out && out->memory == Memory::kNoPointer) what += "; no memory for blocks (injected)";
  if (out && out->memory == Memory::kNotTried && in == Input::kSize) {
    what += "; refused before allocating";
  }
  std::string name = std::string(fn) + "(" + what + ")";
  if (!out)
    name += ": caller's fault (" + std::string(fault != nullptr ? fault : "") + "), not called";
  return Row{std::move(name), fn, in, size, num, out ? call : nullptr, out.value_or(Expect{})};
}

// A Handle parameter: one row per handle input.
struct HandleParam {
  const char* fn;
  const char* param;
  const char* context;  // the other arguments, or null
  Call call;
  std::array<Outcome, kHandleInputs.size()> byInput;
};

// Most operations read the record at h without checking it: only null, an
// empty handle and a disposed one (a free record, recognised as such) have
// documented outcomes.
std::array<Outcome, kHandleInputs.size()> unchecked(const Expect& onNull, const Expect& onEmpty,
                                                    const Expect& onDisposed) {
  std::array<Outcome, kHandleInputs.size()> out{};
  out[kNullInput] = onNull;
  out[kEmptyInput] = onEmpty;
  out[kDisposedInput] = onDisposed;
  return out;
}

void addHandleParams(std::vector<Row>& rows, const std::vector<HandleParam>& params) {
  for (const HandleParam& p : params) {
    for (std::size_t i = 0; i < kHandleInputs.size(); ++i) {
      std::string what = std::string(p.param) + " = " + describe(kHandleInputs[i]);
      if (p.context != nullptr) what += "; " + std::string(p.context);
      rows.push_back(makeRow(p.fn, what, kHandleInputs[i], p.byInput[i], p.call,
                             "uses the record at h without checking it"));
    }
  }
}

// A pointer-block parameter: only null has a documented outcome.
struct PtrParam {
  const char* fn;
  const char* param;
  const char* context;
  Call call;
  Expect onNull;
};

void addPtrParams(std::vector<Row>& rows, const std::vector<PtrParam>& params) {
  for (const PtrParam& p : params) {
    for (Input in : kPtrInputs) {
      std::string what = std::string(p.param) + " = " + describe(in);
      if (p.context != nullptr) what += "; " + std::string(p.context);
      rows.push_back(makeRow(p.fn, what, in, in == Input::kNull ? Outcome(p.onNull) : std::nullopt,
                             p.call, "reads the size prefix before the block without checking it"));
    }
  }
}

// A size parameter: one row per edge size. A '#' in the parameter's text
// stands for the size.
struct SizeParam {
  const char* fn;
  const char* param;
  const char* context;
  Call call;
  Outcome (*expect)(std::uint32_t n);
};

void addSizeParams(std::vector<Row>& rows, const std::vector<SizeParam>& params) {
  for (const SizeParam& p : params) {
    for (std::uint32_t n : kEdgeSizes) {
      std::string what = p.param;
      const std::size_t mark = what.find('#');
      if (mark == std::string::npos) {
        what += " = " + describeSize(n);
      } else {
        what.replace(mark, 1, describeSize(n));
      }
      if (p.context != nullptr) what += "; " + std::string(p.context);
      rows.push_back(makeRow(p.fn, what, Input::kSize, p.expect(n), p.call,
                             "the other arguments do not hold that many bytes", n));
    }
  }
}

// Any other pointer parameter: null and the address 1. Where the export
// takes a count, both are also given with a count of 0, which reads and
// writes nothing. The call takes the count from num[0].
struct RawParam {
  const char* fn;
  const char* param;
  const char* context;
  Call call;
  bool counted;
  Outcome withNoCount;  // null or 1 with a count of 0
  Outcome onNull;       // null with a count of 4, or with the arguments in the context
};

void addRawParams(std::vector<Row>& rows, const std::vector<RawParam>& params) {
  const char* fault = "the bytes at the address are read or written";
  for (const RawParam& p : params) {
    const auto text = [&p](Input in, const char* count) {
      std::string what = std::string(p.param) + " = " + describe(in);
      if (count != nullptr) what += "; " + std::string(count);
      if (p.context != nullptr) what += "; " + std::string(p.context);
      return what;
    };
    if (p.counted) {
      for (Input in : {Input::kNull, Input::kOne}) {
        rows.push_back(makeRow(p.fn, text(in, "n 0"), in, p.withNoCount, p.call, fault, 0, {0, 0}));
      }
    }
    const char* count = p.counted ? "n 4" : nullptr;
    rows.push_back(
        makeRow(p.fn, text(Input::kNull, count), Input::kNull, p.onNull, p.call, fault, 0, {4, 0}));
    rows.push_back(makeRow(p.fn, text(Input::kOne, count), Input::kOne, std::nullopt, p.call, fault,
                           0, {4, 0}));
  }
}

// Bad indices, item sizes, offsets and lengths for one call, which takes
// them from num.
struct NumberRow {
  const char* what;
  std::array<std::int32_t, 2> num;
  Expect expect;
};

void addNumbers(std::vector<Row>& rows, const char* fn, Call call,
                const std::vector<NumberRow>& list) {
  for (const NumberRow& r : list) {
    rows.push_back(makeRow(fn, r.what, Input::kNumber, r.expect, call, nullptr, 0, r.num));
  }
}

// A row of its own.
Row single(const char* fn, const char* what, Input in, Call call, const Expect& expect) {
  return makeRow(fn, what, in, expect, call, nullptr, 0, {});
}

bool fitsIn32(std::uint64_t n) {
  return n <= UINT32_MAX;
}

Outcome noGlobalRoom(Int result) {
  return Expect{.result = result, .cell = kMemErrNoRoom, .memory = Memory::kNoGlobal};
}

// A handle block of n bytes: past the largest block the target can ever
// have (hmem.h's table of targets) it is refused before anything is asked
// of the platform, so nothing is purged for it; below, no global memory
// (injected) makes the refusal certain.
Outcome noRoomFor(std::uint64_t n, Int result) {
  if (n > store::largestBlock()) {
    return Expect{.result = result, .cell = kMemErrNoRoom, .memory = Memory::kNotTried};
  }
  return noGlobalRoom(result);
}

// A pointer block of n bytes: with its 4-byte prefix it must fit 32 bits,
// and on 32-bit targets 2^31 - 1 bytes; past that nothing is even tried.
bool pointerRefused(std::uint32_t n) {
  return std::uint64_t{n} + 4 > std::min<std::uint64_t>(UINT32_MAX, PTRDIFF_MAX);
}

// ---- The table, by family -------------------------------------------------------

std::vector<Row> creatingAndDisposing() {
  std::vector<Row> rows;
  addSizeParams(rows, {
                          {"HmNewHandle", "size", nullptr,
                           [](Args& a) -> Int {
                             a.made = HmNewHandle(a.size);
                             return asInt(a.made);
                           },
                           [](std::uint32_t n) { return noRoomFor(n, 0); }},
                          {"HmNewHandleClear", "size", nullptr,
                           [](Args& a) -> Int {
                             a.made = HmNewHandleClear(a.size);
                             return asInt(a.made);
                           },
                           [](std::uint32_t n) { return noRoomFor(n, 0); }},
                      });

  // Dispose checks that h is one of the library's records. A disposed
  // handle's record still is one, and is already free.
  const Expect rejected{.cell = kMemErrNilHandle};
  const Expect freed{.cell = 0, .after = isFreeRecord};
  addHandleParams(
      rows,
      {
          {"HmGetHandleSize", "h", nullptr,
           [](Args& a) -> Int { return HmGetHandleSize(a.handle()); },
           unchecked({.result = 0}, {.result = 0}, {.result = 0})},
          {"HmDisposeHandle",
           "h",
           nullptr,
           [](Args& a) -> Int {
             HmDisposeHandle(a.handle());
             return 0;
           },
           {rejected, rejected, rejected, rejected, rejected, freed, freed, rejected, rejected}},
          {"NilHandle",
           "h",
           "returns NULL",
           [](Args& a) -> Int { return asInt(NilHandle(a.handle())); },
           {Expect{}, rejected, rejected, rejected, rejected, freed, freed, rejected, rejected}},
      });
  return rows;
}

std::vector<Row> resizingAndEmptying() {
  std::vector<Row> rows;
  const auto resizeFails = [](std::uint32_t n) { return noRoomFor(n, 1); };
  addSizeParams(
      rows, {
                {"HmSetHandleSize", "size", "h a 24-byte heap-zone handle",
                 [](Args& a) -> Int { return HmSetHandleSize(a.live, a.size); }, resizeFails},
                {"HmSetHandleSize", "size", "h a global-zone handle",
                 [](Args& a) -> Int { return HmSetHandleSize(a.global, a.size); }, resizeFails},
                {"HmReallocateHandle", "size", "h a 24-byte heap-zone handle",
                 [](Args& a) -> Int { return HmReallocateHandle(a.live, a.size); }, resizeFails},
            });

  const Expect resizeNull{.result = 1, .cell = kMemErrHandleFault};
  const Expect resizeEmpty{.result = 0, .cell = 0, .after = gets16Bytes};
  // A disposed handle is refused as null is, and its record stays free.
  const Expect resizeDisposed{.result = 1, .cell = kMemErrHandleFault, .after = isFreeRecord};
  addHandleParams(
      rows, {
                {"HmSetHandleSize", "h", "size 16",
                 [](Args& a) -> Int { return HmSetHandleSize(a.handle(), 16); },
                 unchecked(resizeNull, resizeEmpty, resizeDisposed)},
                {"HmSetHandleSize", "h", "size 0",
                 [](Args& a) -> Int { return HmSetHandleSize(a.handle(), 0); },
                 unchecked(resizeNull, {.result = 0, .cell = 0}, resizeDisposed)},
                {"HmReallocateHandle", "h", "size 16",
                 [](Args& a) -> Int { return HmReallocateHandle(a.handle(), 16); },
                 unchecked(resizeNull, resizeEmpty, resizeDisposed)},
                {"HmEmptyHandle", "h", nullptr,
                 [](Args& a) -> Int {
                   HmEmptyHandle(a.handle());
                   return 0;
                 },
                 unchecked({.cell = kMemErrNilHandle}, {.cell = 0, .after = emptyWithoutFlags},
                           {.cell = 0, .after = isFreeRecord})},
            });
  // An already-empty handle only loses its lock: it has no block, so its
  // purgeable and resource flags stay for when it gets one again.
  rows.push_back(
      single("HmEmptyHandle", "h = an empty handle, locked, purgeable and resource", Input::kEmpty,
             [](Args& a) -> Int {
               Handle h = a.handle();
               HmHLock(h);
               HmHPurge(h);
               SetResHandle(h, 1);
               HmEmptyHandle(h);
               return 0;
             },
             {.cell = 0, .after = [](const Args& a) {
                Handle h = a.handle();
                return *h == nullptr && userFlags(h) == (store::kPurgeable | store::kResource);
              }}));
  return rows;
}

std::vector<Row> attributes() {
  std::vector<Row> rows;
  const Expect fault{.cell = kMemErrHandleFault};
  const Expect stateOfNull{.result = 0, .cell = kMemErrHandleFault};
  const Expect locks{.cell = 0, .after = isLocked};
  // The setters refuse a disposed handle as they refuse null, leaving its
  // free record as it is (the store check after each row sees its flags);
  // the queries read its clear flags.
  const Expect refused{.cell = kMemErrHandleFault, .after = isFreeRecord};
  const Expect clear{.result = 0, .cell = 0};
  // The probe reads the word at h and the first byte that word points at,
  // through a check that cannot fault. The stack word points at a stack
  // byte, the static word holds 1, a free record and an empty one hold
  // null, and the master pointer and the Ptr given point at zero bytes.
  const Expect valid{.result = 1};
  const Expect invalid{.result = 0};
  addHandleParams(
      rows,
      {
          {"HmHLock", "h", nullptr,
           [](Args& a) -> Int {
             HmHLock(a.handle());
             return 0;
           },
           unchecked(fault, locks, refused)},
          {"HmHUnlock", "h", nullptr,
           [](Args& a) -> Int {
             HmHUnlock(a.handle());
             return 0;
           },
           unchecked(fault, {.cell = 0, .after = isUnlocked}, refused)},
          {"HmHPurge", "h", nullptr,
           [](Args& a) -> Int {
             HmHPurge(a.handle());
             return 0;
           },
           unchecked(fault, {.cell = 0, .after = isPurgeable}, refused)},
          {"HmHNoPurge", "h", nullptr,
           [](Args& a) -> Int {
             HmHNoPurge(a.handle());
             return 0;
           },
           unchecked(fault, {.cell = 0, .after = notPurgeable}, refused)},
          {"HmHGetState", "h", nullptr, [](Args& a) -> Int { return HmHGetState(a.handle()); },
           unchecked(stateOfNull, clear, clear)},
          {"HmHSetState", "h", "state 1",
           [](Args& a) -> Int {
             HmHSetState(a.handle(), 1);
             return 0;
           },
           unchecked(fault, locks, refused)},
          {"IsHandleLocked", "h", nullptr,
           [](Args& a) -> Int { return IsHandleLocked(a.handle()); },
           unchecked(stateOfNull, clear, clear)},
          {"LockHandleHigh", "h", nullptr,
           [](Args& a) -> Int { return LockHandleHigh(a.handle()) ? 1 : 0; },
           unchecked({.result = 1, .cell = kMemErrHandleFault},
                     {.result = 1, .cell = 0, .after = isLocked},
                     {.result = 1, .cell = kMemErrHandleFault, .after = isFreeRecord})},
          {"HmHLockHi", "h", nullptr,
           [](Args& a) -> Int {
             HmHLockHi(a.handle());
             return 0;
           },
           unchecked({}, {.after = isLocked}, {.after = isFreeRecord})},
          {"SetResHandle", "h", "isResource 1",
           [](Args& a) -> Int { return SetResHandle(a.handle(), 1); },
           unchecked({.result = 0}, {.result = 1, .after = isResource},
                     {.result = 0, .after = isFreeRecord})},
          {"IsPurgeableHandle", "h", nullptr,
           [](Args& a) -> Int { return IsPurgeableHandle(a.handle()); },
           unchecked({.result = 0}, {.result = 0}, {.result = 0})},
          {"HmIsValidHandle",
           "h",
           nullptr,
           [](Args& a) -> Int { return HmIsValidHandle(a.handle()); },
           {invalid, invalid, Expect{.result = kZeroOrOne}, valid, invalid, valid, valid, valid,
            valid}},
      });
  return rows;
}

std::vector<Row> contents() {
  std::vector<Row> rows;
  // Appends: the sum with the 24-byte live handle either does not fit 32
  // bits (refused before any allocation) or fits and finds no room.
  const auto appendFails = [](std::uint32_t n) -> Outcome {
    if (!fitsIn32(std::uint64_t{n} + 24)) {
      return Expect{.result = kMemErrNoRoom, .cell = kMemErrNoRoom, .memory = Memory::kNotTried};
    }
    return noRoomFor(std::uint64_t{n} + 24, kMemErrNoRoom);
  };
  const auto notCalled = [](std::uint32_t) -> Outcome { return std::nullopt; };
  addSizeParams(
      rows, {
                {"HmPtrToHand", "n", "src the 32-byte buffer, never read",
                 [](Args& a) -> Int { return HmPtrToHand(a.buffer.data(), &a.out, a.size); },
                 [](std::uint32_t n) -> Outcome {
                   Outcome e = noRoomFor(n, kMemErrNoRoom);
                   e->after = outUntouched;
                   return e;
                 }},
                {"HmPtrAndHand", "n", "h the 24-byte live handle, src never read",
                 [](Args& a) -> Int { return HmPtrAndHand(a.buffer.data(), a.live, a.size); },
                 appendFails},
                {"HmHandAndHand", "a = a handle claiming # bytes", "b the 24-byte live handle",
                 [](Args& a) -> Int { return HmHandAndHand(a.claiming(), a.live); }, appendFails},
                {"InsertHandItem", "h = a handle claiming # bytes", "index -1, itemSize 16",
                 [](Args& a) -> Int {
                   InsertHandItem(-1, a.claiming(), 16, a.buffer.data());
                   return 0;
                 },
                 [](std::uint32_t n) -> Outcome {
                   // (n / 16 + 1) * 16 bytes: beyond 32 bits nothing changes
                   // and the cell says no room, as for the appends; within
                   // them the claimed handle itself would be resized.
                   if (fitsIn32((std::uint64_t{n} / 16 + 1) * 16)) return std::nullopt;
                   return Expect{.cell = kMemErrNoRoom,
                                 .memory = Memory::kNotTried,
                                 .after = claimsUntouched};
                 }},
                {"HmBlockMove", "n", "32-byte buffers", nullptr, notCalled},
                {"FillMem", "n", "a 32-byte buffer", nullptr, notCalled},
            });

  const Expect nil{.result = kMemErrNilHandle};
  const Expect offsetKept{.result = 0};
  const Expect nothing{};
  // A disposed handle is refused as null is: nothing is touched, the cell
  // left alone by the appends (their result says -109), and the record
  // stays free. The item operations return nothing: the cell is their only
  // report, and says -109 for a null or disposed handle (and a null
  // source).
  const Expect nilFree{.result = kMemErrNilHandle, .after = isFreeRecord};
  const Expect itemsNil{.cell = kMemErrNilHandle};
  const Expect itemsNilFree{.cell = kMemErrNilHandle, .after = isFreeRecord};
  addHandleParams(
      rows, {
                {"HmHandToHand", "*hp", nullptr,
                 [](Args& a) -> Int {
                   Handle var = a.handle();
                   const bool wasFree =
                       var != nullptr && (isHeld(var) || handles::recordOf(var)->zone == nullptr);
                   const Int r = HmHandToHand(&var);
                   // The copy of a disposed handle is a new empty handle, which
                   // may well be the same record again (records are reused last
                   // in, first out).
                   if (var != a.handle() || wasFree) a.made = var;
                   return r;
                 },
                 unchecked({.result = 0, .cell = 0, .after = madeEmpty},
                           {.result = 0, .cell = 0, .after = madeEmpty},
                           {.result = 0, .cell = 0, .after = madeEmptyAgain})},
                {"HmHandAndHand", "a", "b the live handle",
                 [](Args& a) -> Int { return HmHandAndHand(a.handle(), a.live); },
                 unchecked(nil, nil, nil)},
                {"HmHandAndHand", "b", "a the live handle",
                 [](Args& a) -> Int { return HmHandAndHand(a.live, a.handle()); },
                 unchecked(nil, {.result = 0, .cell = 0, .after = holdsLive}, nilFree)},
                {"HmPtrAndHand", "h", "8 bytes from the buffer",
                 [](Args& a) -> Int { return HmPtrAndHand(a.buffer.data(), a.handle(), 8); },
                 unchecked(nil, {.result = 0, .cell = 0, .after = holds8}, nilFree)},
                {"InsertHandItem", "h", "index -1, itemSize 4",
                 [](Args& a) -> Int {
                   InsertHandItem(-1, a.handle(), 4, a.buffer.data());
                   return 0;
                 },
                 unchecked(itemsNil, {.cell = 0, .after = holds4}, itemsNilFree)},
                {"DeleteHandItem", "h", "index 0, itemSize 4",
                 [](Args& a) -> Int {
                   DeleteHandItem(0, a.handle(), 4);
                   return 0;
                 },
                 unchecked(itemsNil, {.cell = 0, .after = emptyWithoutFlags}, itemsNilFree)},
                {"PackHandle", "h", "offset 0, n 4; returns the offset",
                 [](Args& a) -> Int {
                   PackHandle(a.handle(), &a.offset, 4, a.buffer.data());
                   return a.offset;
                 },
                 unchecked(offsetKept, offsetKept, offsetKept)},
                {"UnpackHandle", "h", "offset 0, n 4; returns the offset",
                 [](Args& a) -> Int {
                   UnpackHandle(a.handle(), &a.offset, 4, a.buffer.data());
                   return a.offset;
                 },
                 unchecked(offsetKept, offsetKept, offsetKept)},
            });

  addRawParams(
      rows,
      {
          {"HmBlockMove", "src", "dst the buffer",
           [](Args& a) -> Int {
             HmBlockMove(a.bad, a.buffer.data(), static_cast<std::uint32_t>(a.num[0]));
             return 0;
           },
           true, nothing, std::nullopt},
          {"HmBlockMove", "dst", "src the buffer",
           [](Args& a) -> Int {
             HmBlockMove(a.buffer.data(), a.bad, static_cast<std::uint32_t>(a.num[0]));
             return 0;
           },
           true, nothing, std::nullopt},
          {"FillMem", "dst", nullptr,
           [](Args& a) -> Int {
             FillMem(a.bad, static_cast<std::uint32_t>(a.num[0]), 0xAB);
             return 0;
           },
           true, nothing, std::nullopt},
          {"HmPtrToHand", "src", nullptr,
           [](Args& a) -> Int {
             return HmPtrToHand(a.bad, &a.out, static_cast<std::uint32_t>(a.num[0]));
           },
           true, Expect{.result = 0, .cell = 0, .after = outEmpty},
           Expect{.result = kMemErrNilHandle, .after = outUntouched}},
          {"HmPtrToHand", "out", "src the buffer, n 4",
           [](Args& a) -> Int {
             return HmPtrToHand(a.buffer.data(), static_cast<Handle*>(a.bad), 4);
           },
           false, std::nullopt, nil},
          {"HmHandToHand", "hp", nullptr,
           [](Args& a) -> Int { return HmHandToHand(static_cast<Handle*>(a.bad)); }, false,
           std::nullopt, nil},
          {"HmPtrAndHand", "src", "h the live handle, n 4",
           [](Args& a) -> Int { return HmPtrAndHand(a.bad, a.live, 4); }, false, std::nullopt, nil},
          {"InsertHandItem", "src", "h the live handle, index -1, itemSize 4",
           [](Args& a) -> Int {
             InsertHandItem(-1, a.live, 4, a.bad);
             return 0;
           },
           false, std::nullopt, itemsNil},
          {"PackHandle", "src", "h the live handle, offset 0, n 4; returns the offset",
           [](Args& a) -> Int {
             PackHandle(a.live, &a.offset, 4, a.bad);
             return a.offset;
           },
           false, std::nullopt, offsetKept},
          {"PackHandle", "offset", "h the live handle, n 4",
           [](Args& a) -> Int {
             PackHandle(a.live, static_cast<std::int16_t*>(a.bad), 4, a.buffer.data());
             return 0;
           },
           false, std::nullopt, nothing},
          {"UnpackHandle", "dst", "h the live handle, offset 0, n 4; returns the offset",
           [](Args& a) -> Int {
             UnpackHandle(a.live, &a.offset, 4, a.bad);
             return a.offset;
           },
           false, std::nullopt, offsetKept},
          {"UnpackHandle", "offset", "h the live handle, n 4",
           [](Args& a) -> Int {
             UnpackHandle(a.live, static_cast<std::int16_t*>(a.bad), 4, a.buffer.data());
             return 0;
           },
           false, std::nullopt, nothing},
      });

  // Item arrays on the 24-byte live handle: bad item sizes and indices
  // change nothing, and are no failure: the cell is cleared as on every
  // call of the item operations. num = {index, itemSize}.
  const Expect noItemChanged{.cell = 0};
  addNumbers(rows, "InsertHandItem",
             [](Args& a) -> Int {
               InsertHandItem(a.num[0], a.live, i16(a.num[1]), a.buffer.data());
               return 0;
             },
             {
                 {"itemSize = 0", {-1, 0}, noItemChanged},
                 {"itemSize = -1", {-1, -1}, noItemChanged},
                 {"itemSize = -32768", {-1, INT16_MIN}, noItemChanged},
                 {"index = -2", {-2, 4}, noItemChanged},
                 {"index = INT32_MIN", {INT32_MIN, 4}, noItemChanged},
             });
  addNumbers(rows, "DeleteHandItem",
             [](Args& a) -> Int {
               DeleteHandItem(a.num[0], a.live, i16(a.num[1]));
               return 0;
             },
             {
                 {"itemSize = 0", {0, 0}, noItemChanged},
                 {"itemSize = -1", {0, -1}, noItemChanged},
                 {"itemSize = -32768", {0, INT16_MIN}, noItemChanged},
                 {"itemSize = 25: no whole item", {0, 25}, noItemChanged},
                 {"itemSize = 32767: no whole item", {0, INT16_MAX}, noItemChanged},
                 {"index = -1", {-1, 4}, noItemChanged},
                 {"index = INT32_MIN", {INT32_MIN, 4}, noItemChanged},
             });
  // A resize that finds no room: the 10,000-byte global handle keeps its
  // items, and the cell says so.
  const Call onGlobal = [](Args& a) -> Int {
    if (a.num[1] == 0) {
      InsertHandItem(a.num[0], a.global, 4, a.buffer.data());
    } else {
      DeleteHandItem(a.num[0], a.global, 4);
    }
    return 0;
  };
  const Expect noRoom{.cell = kMemErrNoRoom, .memory = Memory::kNoGlobal};
  addNumbers(rows, "InsertHandItem", onGlobal,
             {{"h the global-zone handle, index 0, itemSize 4", {0, 0}, noRoom}});
  addNumbers(rows, "DeleteHandItem", onGlobal,
             {{"h the global-zone handle, index 0, itemSize 4", {0, 1}, noRoom}});
  // An index past the end appends, or drops the last item: on an 8-byte
  // handle made for the row. num = {index, 0 to insert or 1 to delete}.
  const Call onEightBytes = [](Args& a) -> Int {
    a.made = HmNewHandle(8);
    fillPattern(*a.made, 8, kMadeTag);
    if (a.num[1] == 0) {
      InsertHandItem(a.num[0], a.made, 4, a.buffer.data());
    } else {
      DeleteHandItem(a.num[0], a.made, 4);
    }
    return 0;
  };
  const Check appended = [](const Args& a) {
    return HmGetHandleSize(a.made) == 12 && hasPattern(*a.made, 8, kMadeTag) &&
           std::memcmp(*a.made + 8, a.buffer.data(), 4) == 0;
  };
  const Check droppedLast = [](const Args& a) {
    return HmGetHandleSize(a.made) == 4 && hasPattern(*a.made, 4, kMadeTag);
  };
  addNumbers(rows, "InsertHandItem", onEightBytes,
             {{"index = INT32_MAX: appends", {INT32_MAX, 0}, {.cell = 0, .after = appended}}});
  addNumbers(rows, "DeleteHandItem", onEightBytes,
             {{"index = INT32_MAX: drops the last item",
               {INT32_MAX, 1},
               {.cell = 0, .after = droppedLast}}});

  // Fields that do not lie within the 24-byte live handle: nothing is
  // copied and the offset is kept. num = {offset, n}.
  std::vector<NumberRow> fields;
  for (const auto& [what, offset, n] : std::vector<std::tuple<const char*, int, int>>{
           {"offset = -1; n 4", -1, 4},
           {"offset = -32768; n 4", INT16_MIN, 4},
           {"n = -1; offset 0", 0, -1},
           {"n = -32768; offset 0", 0, INT16_MIN},
           {"n = 25; offset 0", 0, 25},
           {"offset = 21; n 4", 21, 4},
           {"offset = 24; n 1", 24, 1},
           {"offset = 32767; n 1", INT16_MAX, 1},
           {"offset = 32767; n 32767", INT16_MAX, INT16_MAX},
       }) {
    fields.push_back({what, {offset, n}, {.result = offset}});
  }
  addNumbers(
      rows, "PackHandle",
      [](Args& a) -> Int {
        a.offset = i16(a.num[0]);
        PackHandle(a.live, &a.offset, i16(a.num[1]), a.buffer.data());
        return a.offset;
      },
      fields);
  addNumbers(
      rows, "UnpackHandle",
      [](Args& a) -> Int {
        a.offset = i16(a.num[0]);
        UnpackHandle(a.live, &a.offset, i16(a.num[1]), a.buffer.data());
        return a.offset;
      },
      fields);
  return rows;
}

std::vector<Row> sizedPointers() {
  std::vector<Row> rows;
  const auto newFails = [](std::uint32_t n) -> Outcome {
    if (pointerRefused(n)) return Expect{.result = 0, .memory = Memory::kNotTried};
    return Expect{.result = 0, .memory = Memory::kNoPointer};
  };
  const auto setFails = [](std::uint32_t n) -> Outcome {
    Expect e{.result = 0, .memory = Memory::kNoPointer, .after = blockUntouched};
    if (pointerRefused(n)) e.memory = Memory::kNotTried;
    return e;
  };
  addSizeParams(rows, {
                          {"HmNewPtr", "n", nullptr,
                           [](Args& a) -> Int {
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
                             Ptr p = a.block;
                             HmSetPtrSize(&p, a.size);
                             if (p == a.block) return 0;
                             a.block = p;
                             return 1;
                           },
                           setFails},
                      });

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
                            Ptr p = static_cast<Ptr>(a.bad);
                            HmSetPtrSize(&p, 8);
                            a.madePtr = p;
                            return HmGetPtrSize(p);
                          },
                          {.result = 8}},
                     });
  addRawParams(rows, {{"HmSetPtrSize", "pp", "n 8",
                       [](Args& a) -> Int {
                         HmSetPtrSize(static_cast<Ptr*>(a.bad), 8);
                         return 0;
                       },
                       false, std::nullopt, Expect{.memory = Memory::kNotTried}}});
  return rows;
}

std::vector<Row> manager() {
  std::vector<Row> rows;
  rows.push_back(single("GetMemFuncs", "no argument; the same table every time", Input::kNone,
                        [](Args&) -> Int {
                          MemFuncs* t = GetMemFuncs();
                          return t == GetMemFuncs() && (*t)[kMemFuncNewHandle] ==
                                                           reinterpret_cast<MemFunc>(&HmNewHandle)
                                     ? 1
                                     : 0;
                        },
                        {.result = 1}));
  rows.push_back(single("InitMemoryMgr", "no argument", Input::kNone,
                        [](Args&) -> Int { return InitMemoryMgr(); }, {.result = 0}));
  rows.push_back(single("MemoryTerminate", "no argument; purges the purgeable, unlocked handles",
                        Input::kNone, [](Args&) -> Int { return MemoryTerminate(); },
                        {.result = 0, .purges = true}));
  rows.push_back(single("GetMaxAllocInHeap", "no argument", Input::kNone,
                        [](Args&) -> Int { return GetMaxAllocInHeap(); }, {.result = 8192}));
  rows.push_back(single("HmPurgeSpace", "no argument", Input::kNone,
                        [](Args&) -> Int {
                          HmPurgeSpace();
                          return 0;
                        },
                        {}));

  const Call maxMem = [](Args& a) -> Int { return HmMaxMem(static_cast<std::uint32_t*>(a.bad)); };
  // The words at a live record + 4 and at the stack word differ from run to
  // run: these rows return whether HmMaxMem gave back what is there.
  const Call readsBack = [](Args& a) -> Int {
    std::uint32_t word = 0;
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
  const Call compactWith = [](Args& a) -> Int {
    return HmCompactMem(static_cast<std::uint32_t>(a.num[0]));
  };
  for (const auto& [flags, what] : {std::pair{1, "flags = 1"}, std::pair{INT32_MIN, "flags = 2^31"},
                                    std::pair{-1, "flags = 2^32-1"}}) {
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
  rows.push_back(single("HmSetDebugReport", "report = NULL, context = NULL", Input::kNull,
                        [](Args&) -> Int {
                          HmSetDebugReport(nullptr, nullptr);
                          return 0;
                        },
                        {}));
  return rows;
}

std::vector<Row> wholeTable() {
  std::vector<Row> rows;
  for (auto family : {creatingAndDisposing, resizingAndEmptying, attributes, contents,
                      sizedPointers, manager, diagnostics}) {
    std::vector<Row> group = family();
    rows.insert(rows.end(), group.begin(), group.end());
  }
  return rows;
}

// ---- The model ----------------------------------------------------------------

struct ModelHandle {
  std::uint32_t size;
  bool zeroed;
  bool locked;
  bool purgeable;
  bool resource;
};

enum : std::size_t { kLive = 0, kGlobal = 4, kZeroed = 5, kZeroPtr = 0 };

constexpr std::array<ModelHandle, 6> kModelHandles = {{
    {24, false, false, false, false},   // the live handle rows use as a good argument
    {40, false, false, true, false},    // purgeable
    {64, false, true, false, false},    // locked
    {30, false, false, false, true},    // resource: reports 20
    {10000, false, true, true, false},  // global zone, locked and purgeable
    {16, true, false, false, false},    // zero bytes: the master pointer input
}};
constexpr std::array<std::uint32_t, 3> kModelPtrSizes = {16, 100, 0};  // [0] zeroed: the Ptr input

struct Model {
  std::array<Handle, kModelHandles.size()> h{};
  std::array<Ptr, kModelPtrSizes.size()> p{};
};

std::uint32_t handleTag(std::size_t i) {
  return static_cast<std::uint32_t>(i) + kLiveTag;
}
std::uint32_t ptrTag(std::size_t i) {
  return static_cast<std::uint32_t>(i + 20);
}

void makeModel(Model& m) {
  for (std::size_t i = 0; i < kModelHandles.size(); ++i) {
    const ModelHandle& shape = kModelHandles[i];
    Handle h = shape.zeroed ? HmNewHandleClear(shape.size) : HmNewHandle(shape.size);
    ASSERT_NE(h, nullptr);
    if (!shape.zeroed) fillPattern(*h, shape.size, handleTag(i));
    if (shape.purgeable) HmHPurge(h);
    if (shape.locked) HmHLock(h);
    if (shape.resource) SetResHandle(h, 1);
    m.h[i] = h;
  }
  ASSERT_EQ(handles::recordOf(m.h[kGlobal])->zone, store::globalZone());
  ASSERT_NE(handles::recordOf(m.h[kLive])->zone, store::globalZone());
  for (std::size_t i = 0; i < kModelPtrSizes.size(); ++i) {
    Ptr p = i == kZeroPtr ? HmNewPtrClear(kModelPtrSizes[i]) : HmNewPtr(kModelPtrSizes[i]);
    ASSERT_NE(p, nullptr);
    if (i != kZeroPtr) fillPattern(p, kModelPtrSizes[i], ptrTag(i));
    m.p[i] = p;
  }
}

struct HandleShot {
  Ptr master;
  const store::Zone* zone;
  std::uint32_t stored;
  std::uint32_t reported;
  std::int32_t locked;
  std::int32_t purgeable;
  std::uint16_t flags;
  std::string bytes;
};

struct PtrShot {
  std::uint32_t size;
  std::string bytes;
};

struct Shot {
  std::vector<HandleShot> handles;
  std::vector<PtrShot> ptrs;
};

Shot shoot(const Model& m) {
  Shot s;
  for (Handle h : m.h) {
    const store::HandleRecord* r = handles::recordOf(h);
    const std::uint32_t stored = store::loadSize(*r);
    s.handles.push_back(HandleShot{*h, r->zone, stored, HmGetHandleSize(h), HmHGetState(h),
                                   IsPurgeableHandle(h), userFlags(h),
                                   *h == nullptr ? std::string() : std::string(*h, stored)});
  }
  for (Ptr p : m.p) s.ptrs.push_back(PtrShot{HmGetPtrSize(p), std::string(p, HmGetPtrSize(p))});
  return s;
}

// The model after a purge of every zone: the purgeable, unlocked handles are
// empty on the global zone, flags kept.
Shot purged(Shot s) {
  for (HandleShot& h : s.handles) {
    if (h.purgeable != 1) continue;
    h.master = nullptr;
    h.zone = store::globalZone();
    h.stored = 0;
    h.reported = 0;
    h.bytes.clear();
  }
  return s;
}

// Every difference, one per line; empty when the model is as expected.
std::string differences(const Shot& want, const Shot& got) {
  std::string out;
  const auto note = [&out](bool same, const char* kind, std::size_t i, const char* what) {
    if (!same) out += std::string(kind) + " " + std::to_string(i) + ": " + what + " changed\n";
  };
  for (std::size_t i = 0; i < want.handles.size(); ++i) {
    const HandleShot& w = want.handles[i];
    const HandleShot& g = got.handles[i];
    note(w.master == g.master, "model handle", i, "master pointer");
    note(w.zone == g.zone, "model handle", i, "zone");
    note(w.stored == g.stored, "model handle", i, "stored size");
    note(w.reported == g.reported, "model handle", i, "reported size");
    note(w.locked == g.locked, "model handle", i, "locked state");
    note(w.purgeable == g.purgeable, "model handle", i, "purgeability");
    note(w.flags == g.flags, "model handle", i, "flags");
    note(w.bytes == g.bytes, "model handle", i, "bytes");
  }
  for (std::size_t i = 0; i < want.ptrs.size(); ++i) {
    note(want.ptrs[i].size == got.ptrs[i].size, "model pointer", i, "size");
    note(want.ptrs[i].bytes == got.ptrs[i].bytes, "model pointer", i, "bytes");
  }
  return out;
}

// Records, zones and platform objects: a row must neither leak nor lose any.
std::string figures() {
  StoreLock lock;
  const store::PoolFigures pool = store::poolFigures();
  const platform::LiveCounts& live = platform::liveCounts();
  return "records " + std::to_string(pool.recordsTotal) + ", free " +
         std::to_string(pool.recordsFree) + ", zones " + std::to_string(store::zoneCount()) +
         ", heaps " + std::to_string(live.heaps.load()) + ", global objects " +
         std::to_string(live.globalObjects.load());
}

void arm(Memory memory) {
  constexpr std::uint32_t kEvery = 1000;
  switch (memory) {
    case Memory::kReal:
      break;
    case Memory::kNoGlobal:
      faults::failNext(faults::Site::kGlobalAlloc, kEvery);
      faults::failNext(faults::Site::kGlobalReAlloc, kEvery);
      break;
    case Memory::kNoPointer:
      faults::failNext(faults::Site::kSmallBlock, kEvery);
      break;
    case Memory::kNotTried:
      faults::startCounting();
      break;
  }
}

void* addressFor(Input in, const Model& m, Handle empty, Handle disposed, Ptr* stackWord) {
  switch (in) {
    case Input::kNull:
      return nullptr;
    case Input::kOne:
      return addressOne();
    case Input::kInsideRecord:
      return reinterpret_cast<char*>(m.h[kLive]) + 4;
    case Input::kStack:
      return stackWord;
    case Input::kStatic:
      return staticWord();
    case Input::kDisposed:
      return disposed;
    case Input::kEmpty:
      return empty;
    case Input::kMaster:
      return *m.h[kZeroed];
    case Input::kPtr:
      return m.p[kZeroPtr];
    case Input::kHandle:
      return m.h[kLive];
    case Input::kSize:
    case Input::kNumber:
    case Input::kNone:
      break;
  }
  return nullptr;
}

// ---- The harness ----------------------------------------------------------------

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
}  // namespace hmem::testing
