// The rows of the bad-input table: the inputs a host can get wrong, what a
// row expects of a call, the checks a row makes of its own arguments, and
// the builders that turn one parameter's outcomes into a row per input.
// Everything here is inline, so the suite's files share one definition of
// each: the harness tells a row's check apart by its address.
#ifndef HMEM_TESTS_BAD_INPUT_ROWS_H
#define HMEM_TESTS_BAD_INPUT_ROWS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hmem_compact.h"
#include "hmem_debug.h"
#include "store/platform_calls.h"
#include "store/watch.h"
#include "support/store_fixture.h"

namespace hmem::testing::bad_input {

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

inline constexpr std::array<Input, 9> kHandleInputs = {
    Input::kNull,     Input::kOne,   Input::kInsideRecord, Input::kStack, Input::kStatic,
    Input::kDisposed, Input::kEmpty, Input::kMaster,       Input::kPtr};
inline constexpr std::size_t kNullInput = 0;
inline constexpr std::size_t kDisposedInput = 5;
inline constexpr std::size_t kEmptyInput = 6;

inline constexpr std::array<Input, 7> kPtrInputs = {
    Input::kNull,   Input::kOne,    Input::kInsideRecord, Input::kStack,
    Input::kStatic, Input::kMaster, Input::kHandle};

// 2^31 - 1 and 2^31 (the sign bit), and 2^32 - k: k = 1..4 leave no room for
// a pointer block's 4-byte prefix, k <= 16 none for a global object's 16-byte
// header on 32 bits (2^32 - 17 is the first that fits), and every one of them
// overflows an append to a 24-byte handle.
inline constexpr std::array<std::uint32_t, 12> kEdgeSizes = {
    0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu,
    0xFFFFFFFBu, 0xFFFFFFFAu, 0xFFFFFFF9u, 0xFFFFFFF8u, 0xFFFFFFF0u, 0xFFFFFFEFu};

inline std::string describe(Input in) {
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

inline std::string describeSize(std::uint32_t n) {
  if (n == 0x7FFFFFFFu) return "2^31-1";
  if (n == 0x80000000u) return "2^31";
  return "2^32-" + std::to_string((std::uint64_t{1} << 32) - n);
}

// The address 1: no page is ever mapped there.
inline Ptr addressOne() {
  return reinterpret_cast<Ptr>(std::uintptr_t{1});  // NOLINT(performance-no-int-to-ptr)
}

// The stack word lives in the frame of the row being run; the static one is
// here. Neither is anything the library made.
inline Ptr* staticWord() {
  alignas(16) static Ptr word = addressOne();
  return &word;
}

// What HmPtrToHand's out-variable holds until a call writes it.
inline Handle outMarker() {
  static Ptr marker = nullptr;
  return &marker;
}

// ---- Rows ---------------------------------------------------------------------

// The harness puts this in the last-error cell before each call, so a row
// can say the call left the cell alone.
inline constexpr std::int32_t kLeftAlone = 0x5EED;
// The validity probe of an address inside a live record reads whatever word
// is there, which differs between platforms: only the absence of a fault is
// promised.
inline constexpr Int kZeroOrOne = INT64_MIN;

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

inline Int asInt(const void* p) {
  return static_cast<Int>(reinterpret_cast<std::intptr_t>(p));
}
inline std::int16_t i16(std::int32_t v) {
  return static_cast<std::int16_t>(v);
}

inline constexpr std::uint32_t kLiveTag = 1;
inline constexpr std::uint32_t kBufferTag = 8;
inline constexpr std::uint32_t kBlockTag = 9;
inline constexpr std::uint32_t kMadeTag = 10;

inline std::uint16_t userFlags(Handle h) {
  return static_cast<std::uint16_t>(store::loadFlags(*handles::recordOf(h)) &
                                    (store::kLocked | store::kPurgeable | store::kResource));
}
inline bool holds(Handle h, const void* bytes, std::uint32_t n) {
  return h != nullptr && HmGetHandleSize(h) == n && *h != nullptr && std::memcmp(*h, bytes, n) == 0;
}
inline bool emptyWithoutFlags(const Args& a) {
  Handle h = a.handle();
  return *h == nullptr && HmGetHandleSize(h) == 0 &&
         handles::recordOf(h)->zone == store::globalZone() && userFlags(h) == 0;
}
// Whether the quarantine holds h's record.
inline bool isHeld(Handle h) {
  StoreLock lock;
  const store::RecordNotes* n = store::findNotes(h);
  return n != nullptr && n->quarantined != 0;
}
inline bool isFreeRecord(const Args& a) {
  return handles::recordOf(a.handle())->zone == nullptr;
}
inline bool isLocked(const Args& a) {
  return (userFlags(a.handle()) & store::kLocked) != 0;
}
inline bool isUnlocked(const Args& a) {
  return (userFlags(a.handle()) & store::kLocked) == 0;
}
inline bool isPurgeable(const Args& a) {
  return IsPurgeableHandle(a.handle()) == 1;
}
inline bool notPurgeable(const Args& a) {
  return (userFlags(a.handle()) & store::kPurgeable) == 0;
}
inline bool isResource(const Args& a) {
  return (userFlags(a.handle()) & store::kResource) != 0;
}
inline bool gets16Bytes(const Args& a) {
  return HmGetHandleSize(a.handle()) == 16 && *a.handle() != nullptr;
}
inline bool holdsLive(const Args& a) {
  return holds(a.handle(), *a.live, 24) && hasPattern(*a.handle(), 24, kLiveTag);
}
inline bool holds8(const Args& a) {
  return holds(a.handle(), a.buffer.data(), 8);
}
inline bool holds4(const Args& a) {
  return holds(a.handle(), a.buffer.data(), 4);
}
inline bool madeEmpty(const Args& a) {
  return a.made != nullptr && a.made != a.handle() && *a.made == nullptr &&
         HmGetHandleSize(a.made) == 0;
}
inline bool madeEmptyAgain(const Args& a) {
  return a.made != nullptr && *a.made == nullptr && HmGetHandleSize(a.made) == 0 &&
         handles::recordOf(a.made)->zone == store::globalZone();
}
inline bool outUntouched(const Args& a) {
  return a.out == outMarker();
}
inline bool outEmpty(const Args& a) {
  return a.out != outMarker() && a.out != nullptr && *a.out == nullptr &&
         HmGetHandleSize(a.out) == 0;
}
inline bool blockUntouched(const Args& a) {
  return HmGetPtrSize(a.block) == 24 && hasPattern(a.block, 24, kBlockTag);
}
inline bool claimsUntouched(const Args& a) {
  return a.claims.size == a.size && a.claims.master == a.buffer.data() && a.claims.flags == 0 &&
         a.claims.zone == store::globalZone();
}

inline Row makeRow(const char* fn, std::string what, Input in, const Outcome& out, Call call,
                   const char* fault, std::uint32_t size = 0,
                   std::array<std::int32_t, 2> num = {}) {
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
inline std::array<Outcome, kHandleInputs.size()> unchecked(const Expect& onNull,
                                                           const Expect& onEmpty,
                                                           const Expect& onDisposed) {
  std::array<Outcome, kHandleInputs.size()> out{};
  out[kNullInput] = onNull;
  out[kEmptyInput] = onEmpty;
  out[kDisposedInput] = onDisposed;
  return out;
}

inline void addHandleParams(std::vector<Row>& rows, const std::vector<HandleParam>& params) {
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

inline void addPtrParams(std::vector<Row>& rows, const std::vector<PtrParam>& params) {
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

inline void addSizeParams(std::vector<Row>& rows, const std::vector<SizeParam>& params) {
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

inline void addRawParams(std::vector<Row>& rows, const std::vector<RawParam>& params) {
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

inline void addNumbers(std::vector<Row>& rows, const char* fn, Call call,
                       const std::vector<NumberRow>& list) {
  for (const NumberRow& r : list) {
    rows.push_back(makeRow(fn, r.what, Input::kNumber, r.expect, call, nullptr, 0, r.num));
  }
}

// A row of its own.
inline Row single(const char* fn, const char* what, Input in, Call call, const Expect& expect) {
  return makeRow(fn, what, in, expect, call, nullptr, 0, {});
}

inline bool fitsIn32(std::uint64_t n) {
  return n <= UINT32_MAX;
}

inline Outcome noGlobalRoom(Int result) {
  return Expect{.result = result, .cell = kMemErrNoRoom, .memory = Memory::kNoGlobal};
}

// A handle block of n bytes: past the largest block the target can ever
// have (hmem.h's table of targets) it is refused before anything is asked
// of the platform, so nothing is purged for it; below, no global memory
// (injected) makes the refusal certain.
inline Outcome noRoomFor(std::uint64_t n, Int result) {
  if (n > store::largestBlock()) {
    return Expect{.result = result, .cell = kMemErrNoRoom, .memory = Memory::kNotTried};
  }
  return noGlobalRoom(result);
}

// A pointer block of n bytes: with its 4-byte prefix it must fit 32 bits,
// and on 32-bit targets 2^31 - 1 bytes; past that nothing is even tried.
inline bool pointerRefused(std::uint32_t n) {
  return std::uint64_t{n} + 4 > std::min<std::uint64_t>(UINT32_MAX, PTRDIFF_MAX);
}

}  // namespace hmem::testing::bad_input

#endif  // HMEM_TESTS_BAD_INPUT_ROWS_H
