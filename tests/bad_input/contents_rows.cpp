// The rows for the exports that copy, append, insert and pack bytes.
#include <tuple>

#include "bad_input/table.h"

namespace hmem::testing::bad_input {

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

}  // namespace hmem::testing::bad_input
