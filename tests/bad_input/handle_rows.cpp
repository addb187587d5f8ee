// The rows for making, sizing, emptying and flagging handles.
#include "bad_input/table.h"

namespace hmem::testing::bad_input {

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

}  // namespace hmem::testing::bad_input
