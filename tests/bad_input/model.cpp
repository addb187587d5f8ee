/*
 * Builds a fixed set of live handles and pointer blocks, records their state, and reports in words
 * how two recordings differ. makeModel must succeed before shoot, which follows every handle and
 * pointer in the model. A shot taken before a call, passed through purged if the call is meant to
 * purge, is the expected side for differences. The remaining functions serve a single row: figures
 * sums up the store's and the platform's live objects, arm sets up allocation failures, and
 * addressFor turns an input kind into an address.
 */
#include "bad_input/model.h"

#include <gtest/gtest.h>

namespace hmem::testing::bad_input {

namespace {

// Gives each handle its own pattern, so bytes from another handle show up. The live handle at
// index 0 gets kLiveTag itself, which holdsLive looks for.
std::uint32_t handleTag(std::size_t i) {
  return static_cast<std::uint32_t>(i) + kLiveTag;
}
// Starts at 20 to stay clear of the handle tags and of the tags 8 to 10 in rows.h.
std::uint32_t ptrTag(std::size_t i) {
  return static_cast<std::uint32_t>(i + 20);
}

}  // namespace

// A failed ASSERT only returns from this function and leaves m partly filled, so the caller has to
// check for a fatal failure before using it.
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
  // Checks that the sizes still land in the intended zones: 10000 bytes on the global zone, 24
  // bytes in a heap zone.
  ASSERT_EQ(handles::recordOf(m.h[kGlobal])->zone, store::globalZone());
  ASSERT_NE(handles::recordOf(m.h[kLive])->zone, store::globalZone());
  for (std::size_t i = 0; i < kModelPtrSizes.size(); ++i) {
    Ptr p = i == kZeroPtr ? HmNewPtrClear(kModelPtrSizes[i]) : HmNewPtr(kModelPtrSizes[i]);
    ASSERT_NE(p, nullptr);
    if (i != kZeroPtr) fillPattern(p, kModelPtrSizes[i], ptrTag(i));
    m.p[i] = p;
  }
}

Shot shoot(const Model& m) {
  Shot s;
  for (Handle h : m.h) {
    const store::HandleRecord* r = handles::recordOf(h);
    // Stored and reported sizes can differ: the resource handle stores 30 bytes and reports 20.
    // Copying by the stored size also covers the last 10.
    const std::uint32_t stored = store::loadSize(*r);
    s.handles.push_back(HandleShot{*h, r->zone, stored, HmGetHandleSize(h), HmHGetState(h),
                                   IsPurgeableHandle(h), userFlags(h),
                                   *h == nullptr ? std::string() : std::string(*h, stored)});
  }
  for (Ptr p : m.p) s.ptrs.push_back(PtrShot{HmGetPtrSize(p), std::string(p, HmGetPtrSize(p))});
  return s;
}

// Works on its own copy of the shot. Flags and lock state stay as recorded, since a purge takes
// the block but not the flags.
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

std::string differences(const Shot& want, const Shot& got) {
  std::string out;
  const auto note = [&out](bool same, const char* kind, std::size_t i, const char* what) {
    if (!same) out += std::string(kind) + " " + std::to_string(i) + ": " + what + " changed\n";
  };
  // The loops run to the length of want, so got must hold at least as many entries, as two shots
  // of one model do.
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

std::string figures() {
  // Held while the pool and zone figures are read, so that they belong to the same moment.
  StoreLock lock;
  const store::PoolFigures pool = store::poolFigures();
  const platform::LiveCounts& live = platform::liveCounts();
  return "records " + std::to_string(pool.recordsTotal) + ", free " +
         std::to_string(pool.recordsFree) + ", zones " + std::to_string(store::zoneCount()) +
         ", heaps " + std::to_string(live.heaps.load()) + ", global objects " +
         std::to_string(live.globalObjects.load());
}

void arm(Memory memory) {
  // Well above one, so that a second attempt after the first failure fails too.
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
      // Injects no failure; it only counts, so that an attempted allocation can be noticed.
      faults::startCounting();
      break;
  }
}

// The empty handle, the disposed handle and the stack word come from the caller because the model
// holds none of them.
void* addressFor(Input in, const Model& m, Handle empty, Handle disposed, Ptr* stackWord) {
  switch (in) {
    case Input::kNull:
      return nullptr;
    case Input::kOne:
      return addressOne();
    case Input::kInsideRecord:
      // The cast to char makes the offset 4 bytes rather than four pointers.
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
      // The block's zero bytes make the word found there read as null.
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

}  // namespace hmem::testing::bad_input
