/*
 * Turns a string of bytes into calls on the handle library and compares the results with a model
 * of what the library should hold. runInput resets the global store, lets one InputRun consume the
 * input, and resets again; because that state is shared, runs must not overlap. step() takes a
 * byte to choose an operation, which reads its own arguments from the same stream, makes the real
 * call and updates the model beside it. Where a call may purge handles, the model has to absorb
 * the purges before anything is compared. A disagreement ends in diverge(), which aborts the
 * process.
 */
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fault_injection.h"
#include "handles/handles.h"
#include "handles/last_error.h"
#include "handles/state.h"
#include "hmem.h"
#include "hmem_compact.h"
#include "hmem_debug.h"
#include "standin/zel/zel.h"
#include "store/store.h"
#include "support/reference.h"

namespace hmem::fuzz {

namespace {

namespace reference = hmem::testing::reference;

// Never returns, so code after a failed check can rely on the condition. During an operation the
// number equals the one in the trace; a check made after the loop's increment reports one more.
[[noreturn]] void diverge(const char* what, std::uint64_t op) {
  (void)std::fprintf(stderr, "hmem model divergence at operation %llu: %s\n",
                     static_cast<unsigned long long>(op), what);
  std::abort();
}

// Reads the input a little at a time; past its end every read is 0.
class Input {
 public:
  // Keeps the caller's pointer without copying, so the buffer must outlive the run.
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    // High byte first: 0x12 then 0x34 gives 0x1234. This byte has its own statement because C++
    // does not fix the order in which the operands of | are evaluated.
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>((hi << 8) | byte());
  }
  std::uint32_t u32() { return (std::uint32_t{u16()} << 16) | u16(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

using reference::Bytes;
using reference::Mismatch;
using reference::ModelHandle;
using reference::ModelPtr;

// handleIndex() picks with a single byte, so a limit below 256 keeps every handle reachable. The
// operations that create handles test it before they call the library.
constexpr std::size_t kMaxHandles = 192;
constexpr std::size_t kMaxPtrs = 64;
// Appends that would take a handle past this are skipped: a handle appended
// to itself doubles each time, and the run must stay within a fuzzer's
// memory limit.
constexpr std::size_t kMaxGrownSize = std::size_t{1} << 20;

// Sizes that break 32-bit arithmetic or budgets. Creating blocks this large
// always runs under injected allocation failures, so nothing huge is made.
constexpr std::uint32_t kHugeSizes[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFCu,
                                        0xFFFFFFFBu, 0xFFFFFFF0u, 0xFFFFFFEFu, 261080u};

// One input's run: decodes the input into calls and checks each against the
// model.
class InputRun {
 public:
  InputRun(const std::uint8_t* data, std::size_t size, RunStats& stats)
      : in_(data, size), stats_(stats) {}

  void run() {
    while (!in_.done()) {
      step();
      ++op_;
      ++stats_.operations;
      // Failures that the operation did not run into are cleared here, so they cannot hit the next
      // one and make its refusal look justified.
      faults::reset();
      // The full check walks the whole store, so it runs on every 64th operation and once at the
      // end; in between, operations verify the objects they touched.
      if (op_ % 64 == 0) checkEverything();
    }
    checkEverything();
    // Give everything back so the next input starts from nothing.
    for (const ModelHandle& m : model_.handles()) HmDisposeHandle(m.h);
    for (const ModelPtr& m : model_.ptrs()) HmDisposePtr(m.p);
    stats_.purged += model_.purged();
  }

 private:
  Input in_;
  RunStats& stats_;
  std::uint64_t op_ = 0;
  reference::Model model_;
  // Holds at most eight handles, oldest first. addHandle() takes out a handle that the library has
  // given out again.
  std::vector<Handle> disposed_;  // recently disposed, for double disposals
  bool trace_ = std::getenv("HMEM_FUZZ_TRACE") != nullptr;

  // ---- decoding ----------------------------------------------------------------

  std::uint32_t size() {
    // Uses three bytes whatever the result, even for size 0. Small sizes are the most likely: kind
    // 5 with v = 300 gives 1 + 300 % 256 = 45. The last two kinds reach 8193 + 23999 = 32192.
    const std::uint8_t kind = in_.byte() % 16;
    const std::uint16_t v = in_.u16();
    if (kind == 0) return 0;
    if (kind <= 9) return 1 + v % 256;
    if (kind <= 12) return 1 + v % 8192;
    // Gives 8192 or 8193, the in-heap limit that manager() expects and the first size past it.
    if (kind == 13) return 8192 + v % 2;
    return 8193 + v % 24000;
  }

  bool haveHandles() const { return model_.handleCount() != 0; }
  // The count must not be zero, or the remainder is undefined; callers test haveHandles() first.
  std::size_t handleIndex() { return in_.byte() % model_.handleCount(); }
  ModelHandle& handleAt(std::size_t i) { return model_.handleAt(i); }
  Bytes tagged(std::size_t n) { return model_.tagged(n); }

  // ---- checking ----------------------------------------------------------------

  void expect(bool ok, const char* what) const {
    if (!ok) diverge(what, op_);
  }
  // A model check: anything it found is a divergence.
  void expect(const Mismatch& wrong) const {
    // An empty Mismatch means agreement; otherwise its text becomes the report.
    if (!wrong.empty()) diverge(wrong.c_str(), op_);
  }

  static bool isFree(Handle h) { return reference::Model::isFree(h); }

  void verify(const ModelHandle& m) const { expect(reference::Model::compare(m)); }
  void verify(const ModelPtr& m) const { expect(reference::Model::compare(m)); }

  void checkEverything() {
    {
      // The lock is held for the walk of the store and released at the end of this block, before
      // the model is compared.
      Zel::CriticalSectionLock guard(handles::g_handles.lock, "fuzz check");
      std::string problems;
      // The callback appends instead of stopping, so one report lists all the problems found. It
      // captures nothing and gets the string through context.
      store::checkStore(
          [](const char* problem, void* context) {
            *static_cast<std::string*>(context) += std::string(problem) + "; ";
          },
          &problems);
      if (!problems.empty()) diverge(problems.c_str(), op_);
    }
    ++stats_.checks;
    expect(model_.compareAll());
  }

  // Reconciles the model with the purges an allocating call made.
  void absorbPurges(Handle created) { expect(model_.absorbPurges(true, created)); }

  // Names the handles the coming call works on. The pattern is keep, call, absorbPurges, then
  // keep(nullptr), after which find() insists that the handle is still in the model.
  void keep(Handle a, Handle b = nullptr) { model_.keep(a, b); }

  // ---- pressure ------------------------------------------------------------------

  // The next platform calls at one site fail, so allocations purge.
  void pressure() {
    // The position in this list is part of the input format: reordering it would make existing
    // inputs fail at other sites.
    static constexpr faults::Site kSites[] = {
        faults::Site::kHeapAlloc,     faults::Site::kHeapReAlloc, faults::Site::kGlobalAlloc,
        faults::Site::kGlobalReAlloc, faults::Site::kHeapCreate,  faults::Site::kPoolBlock,
        faults::Site::kGlobalLock,    faults::Site::kSmallBlock,  faults::Site::kIndexGrowth};
    const std::uint8_t b = in_.byte();
    // The remainder picks the site and the high four bits the number of failures. For b = 0x25, 37
    // % 9 = 1 picks kHeapReAlloc, and 1 + 2 % 3 makes three calls fail.
    faults::failNext(kSites[b % 9], 1u + (b >> 4) % 3);
  }

  // ---- handle operations --------------------------------------------------------

  ModelHandle& addHandle(Handle h, Bytes bytes) {
    // Purges made by the creating call are settled before the new handle joins the model.
    absorbPurges(h);
    // A record handed out again is live. Left in the list, it could be disposed of there while the
    // model still counts on it.
    disposed_.erase(std::remove(disposed_.begin(), disposed_.end(), h), disposed_.end());
    return model_.add(h, std::move(bytes));
  }

  // Requests this large must fail as no room, never be attempted for real.
  static void refuseHugeAllocations() {
    // Must come before the call it guards. What stays armed is cleared by run() after the
    // operation.
    faults::failNext(faults::Site::kGlobalAlloc, 2);
    faults::failNext(faults::Site::kGlobalReAlloc, 2);
    faults::failNext(faults::Site::kSmallBlock, 1);
  }

  void newHandle(bool clear, bool huge) {
    // Returns before reading any argument, so the next byte of the input is taken as the next
    // operation.
    if (model_.handleCount() >= kMaxHandles) return;
    // Read even when a huge size replaces it, so both kinds of creation use up the same three
    // bytes here.
    std::uint32_t n = size();
    if (huge) {
      n = kHugeSizes[in_.byte() % 8];
      refuseHugeAllocations();
    }
    const bool viaTable = in_.byte() % 4 == 0;
    // Starts from a nonzero error, so the check for 0 further down shows that a successful
    // creation clears it and did not just find it clear.
    handles::setLastError(1);
    Handle h = nullptr;
    if (viaTable) {
      const int slot = clear ? kMemFuncNewHandleClear : kMemFuncNewHandle;
      // The table stores its entries under one general function type, so a slot has to be cast
      // back to its real signature before the call.
      h = reinterpret_cast<HmNewHandleProc>((*GetMemFuncs())[slot])(n);
    } else {
      h = clear ? HmNewHandleClear(n) : HmNewHandle(n);
    }
    if (h == nullptr) {
      // A creation that fails may still have purged other handles on the way, so the model has to
      // catch up here too.
      absorbPurges(nullptr);
      expect(handles::lastError() == kMemErrNoRoom, "failed creation without -108");
      // A refusal is accepted only if an injected failure really fired or the size was huge;
      // otherwise the library gave up for no reason.
      expect(faults::faultsFired() > 0 || huge, "creation failed with memory to spare");
      ++stats_.refused;
      return;
    }
    expect(handles::lastError() == 0, "creation left an error");
    // 261080 is the one entry of kHugeSizes that may succeed. A request such as 0xFFFFFFFF has to
    // be refused.
    expect(!huge || n == 261080u, "a huge handle was created under pressure");
    // Looks at the block as the library returned it, so it has to run before stamp().
    expect(reference::Model::zeroFilled(h, n, clear));
    model_.stamp(addHandle(h, Bytes(n)), 0);
  }

  void resize(bool viaRealloc) {
    if (!haveHandles()) return;
    const std::size_t i = handleIndex();
    const bool huge = in_.byte() % 16 == 0;
    const std::uint32_t n = huge ? kHugeSizes[in_.byte() % 8] : size();
    if (huge) refuseHugeAllocations();
    Handle h = handleAt(i).h;
    // The block's address before the call; a refused resize must leave *h exactly there.
    const Ptr before = *h;
    keep(h);
    const std::int32_t r = viaRealloc ? HmReallocateHandle(h, n) : HmSetHandleSize(h, n);
    absorbPurges(nullptr);
    keep(nullptr);
    // Looked up again by handle instead of holding a reference to the entry across the call and
    // the absorbed purges.
    ModelHandle& m = *find(h);
    if (r != 0) {
      expect(r == 1 && handles::lastError() == kMemErrNoRoom, "resize failed oddly");
      expect(*h == before, "a failed resize moved the block");
      ++stats_.refused;
      return;
    }
    expect(handles::lastError() == 0, "resize left an error");
    model_.resized(m, n);
    verify(m);
  }

  // Does not return null, because diverge() does not return; callers dereference the result
  // without a test.
  ModelHandle* find(Handle h) {
    ModelHandle* m = model_.find(h);
    if (m == nullptr) diverge("a kept handle vanished", op_);
    return m;
  }

  void empty() {
    if (!haveHandles()) return;
    ModelHandle& m = handleAt(handleIndex());
    HmEmptyHandle(m.h);
    expect(handles::lastError() == 0, "emptying left an error");
    // Emptying frees the contents but not the record, so the entry stays in the model and later
    // operations may pick an empty handle.
    reference::Model::emptied(m);
    verify(m);
  }

  void dispose() {
    if (!haveHandles()) return;
    Handle h = handleAt(handleIndex()).h;
    // Both ways must dispose of the record; model_.disposed() checks the outcome after either one.
    if (in_.byte() % 2 == 0) {
      HmDisposeHandle(h);
      expect(handles::lastError() == 0, "disposal left an error");
    } else {
      expect(NilHandle(h) == nullptr, "NilHandle returned a handle");
    }
    expect(model_.disposed(h));
    disposed_.push_back(h);
    if (disposed_.size() > 8) disposed_.erase(disposed_.begin());
  }

  void disposeAgain() {
    // A second disposal of a record not handed out again changes nothing.
    for (Handle h : disposed_) {
      // A record in use again belongs to someone else, so only one that is still free may be
      // disposed of twice.
      if (!isFree(h)) continue;
      HmDisposeHandle(h);
      expect(handles::lastError() == 0 && isFree(h), "a second disposal changed something");
      return;
    }
    // Reached when the list holds no free record; the null handle is tried instead.
    HmDisposeHandle(nullptr);
    expect(handles::lastError() == kMemErrNilHandle, "disposing of null is not -109");
  }

  void attributes() {
    if (!haveHandles()) return;
    ModelHandle& m = handleAt(handleIndex());
    Handle h = m.h;
    const std::uint8_t b = in_.byte();
    switch (b % 12) {
      case 0:
        HmHLock(h);
        m.locked = true;
        break;
      case 1:
        HmHUnlock(h);
        m.locked = false;
        break;
      case 2:
        HmHPurge(h);
        m.purgeable = true;
        break;
      case 3:
        HmHNoPurge(h);
        m.purgeable = false;
        break;
      case 4: {
        // Here b % 12 is 4, so b itself is never 0. The extra byte supplies the zero state in
        // about a third of the cases; any other state counts as locked.
        const auto state = static_cast<std::uint8_t>(in_.byte() % 3 == 0 ? 0 : b);
        HmHSetState(h, state);
        m.locked = state != 0;
        break;
      }
      case 5:
        expect(LockHandleHigh(h), "LockHandleHigh returned false");
        m.locked = true;
        break;
      case 6:
        HmHLockHi(h);
        m.locked = true;
        break;
      case 7: {
        const auto v = static_cast<std::int32_t>(in_.u16());
        expect(SetResHandle(h, v) == 1, "SetResHandle did not return 1");
        // Only bit 0 of the value counts: 7 marks the handle as a resource and 6 clears the mark.
        m.resource = (v & 1) != 0;
        break;
      }
      case 8:
        expect(IsHandleLocked(h) == (m.locked ? 1 : 0), "IsHandleLocked differs");
        break;
      case 9:
        expect(HmIsValidHandle(h) == 1, "a live handle is not valid");
        break;
      case 10: {
        // Through the table's slots, as a host does.
        MemFuncs& t = *GetMemFuncs();
        if (in_.byte() % 2 == 0) {
          reinterpret_cast<HmHLockProc>(t[kMemFuncHLock])(h);
          m.locked = true;
        } else {
          reinterpret_cast<HmHUnlockProc>(t[kMemFuncHUnlock])(h);
          m.locked = false;
        }
        break;
      }
      // The only remainder left for this branch is 11.
      default:
        reinterpret_cast<HmHPurgeProc>((*GetMemFuncs())[kMemFuncHPurge])(h);
        m.purgeable = true;
        break;
    }
    verify(m);
  }

  // ---- contents --------------------------------------------------------------------

  void handToHand() {
    if (!haveHandles() || model_.handleCount() >= kMaxHandles) return;
    Handle src = handleAt(handleIndex()).h;
    // Taken before the call, as the contents the duplicate must have.
    Bytes copy = find(src)->logical();
    // The variable is both input and output: success replaces it with the new handle, while src
    // stays a separate live handle. A failure must leave it equal to src.
    Handle var = src;
    keep(src);
    const std::int16_t r = HmHandToHand(&var);
    if (r != 0) {
      absorbPurges(nullptr);
      keep(nullptr);
      expect(r == kMemErrNoRoom && var == src, "a failed copy changed the variable");
      ++stats_.refused;
      return;
    }
    const ModelHandle& m = addHandle(var, std::move(copy));
    keep(nullptr);
    verify(m);
  }

  void ptrToHand() {
    if (model_.handleCount() >= kMaxHandles) return;
    const Bytes src = tagged(size());
    Handle out = nullptr;
    const std::int16_t r = HmPtrToHand(src.empty() ? static_cast<const void*>("") : src.data(),
                                       &out, static_cast<std::uint32_t>(src.size()));
    if (r != 0) {
      absorbPurges(nullptr);
      // out started as null, so a refused call that wrote anything to it shows up here.
      expect(r == kMemErrNoRoom && out == nullptr, "a failed PtrToHand wrote its result");
      ++stats_.refused;
      return;
    }
    verify(addHandle(out, src));
  }

  void ptrAndHand() {
    if (!haveHandles()) return;
    Handle h = handleAt(handleIndex()).h;
    const bool huge = in_.byte() % 16 == 0;
    // A huge append has just one real source byte behind its claimed length, so the library must
    // refuse it before copying.
    const Bytes src = tagged(huge ? 1 : in_.u16() % 3000);
    const std::uint32_t n =
        huge ? kHugeSizes[in_.byte() % 7] : static_cast<std::uint32_t>(src.size());
    if (huge) refuseHugeAllocations();
    const bool viaTable = in_.byte() % 2 == 0;
    // The length before the call is where the appended bytes must begin, so it cannot be read
    // afterwards.
    const std::uint32_t old = find(h)->reported();
    // The sum is made in size_t so it is not cut to 32 bits. With old = 1047000 and n = 2999 it is
    // 1049999, over 1048576, and the append is skipped. Huge requests pass, as they must be
    // refused.
    if (!huge && std::size_t{old} + n > kMaxGrownSize) return;
    keep(h);
    // An empty source still has an address: a null one is refused.
    const void* from = src.empty() ? static_cast<const void*>("") : src.data();
    const std::int16_t r =
        viaTable
            ? reinterpret_cast<HmPtrAndHandProc>((*GetMemFuncs())[kMemFuncPtrAndHand])(from, h, n)
            : HmPtrAndHand(from, h, n);
    absorbPurges(nullptr);
    keep(nullptr);
    ModelHandle& m = *find(h);
    if (r != 0) {
      expect(r == kMemErrNoRoom, "a failed append returned the wrong code");
      ++stats_.refused;
      verify(m);
      return;
    }
    expect(!huge, "a huge append succeeded");
    reference::append(m.bytes, old, src);
    verify(m);
  }

  void handAndHand() {
    if (!haveHandles()) return;
    Handle a = handleAt(handleIndex()).h;
    // At least a quarter of these calls append a handle to itself.
    Handle b = in_.byte() % 4 == 0 ? a : handleAt(handleIndex()).h;
    const ModelHandle& ma = *find(a);
    // Everything needed about the source is copied before the call, because when a and b are the
    // same handle the append changes the source as well.
    const bool sourceEmpty = ma.bytes.empty();
    const Bytes fromA = ma.logical();
    const std::uint32_t lenB = find(b)->reported();
    if (std::size_t{lenB} + fromA.size() > kMaxGrownSize) return;
    keep(b, a);
    const std::int16_t r = HmHandAndHand(a, b);
    absorbPurges(nullptr);
    keep(nullptr);
    ModelHandle& mb = *find(b);
    // Tested before the general failure branch, which accepts only -108 and would reject this
    // -109.
    if (sourceEmpty) {
      expect(r == kMemErrNilHandle, "appending an empty handle is not -109");
      return;
    }
    if (r != 0) {
      expect(r == kMemErrNoRoom, "a failed append returned the wrong code");
      ++stats_.refused;
      verify(mb);
      return;
    }
    reference::append(mb.bytes, lenB, fromA);
    verify(mb);
  }

  std::int16_t itemSize() {
    const std::uint8_t b = in_.byte();
    // Gives 0 to -7: b = 96 gives -(96 >> 5) = -3.
    if (b % 32 == 0) return static_cast<std::int16_t>(-(b >> 5));  // refused sizes
    // Mostly small items: b = 30 gives 1 + 30 % 24 = 7. When b is a multiple of 8, two more bytes
    // choose a size from 1 to 3000.
    return static_cast<std::int16_t>(1 + (b % 8 == 0 ? in_.u16() % 3000 : b % 24));
  }

  void insertItem() {
    if (!haveHandles()) return;
    Handle h = handleAt(handleIndex()).h;
    const std::int16_t item = itemSize();
    // Counts whole items only: 50 bytes with items of 7 make 7, with one byte left over. The test
    // on item also avoids a division by zero.
    const std::size_t count = item > 0 ? find(h)->reported() / static_cast<std::uint32_t>(item) : 0;
    if ((count + 1) * static_cast<std::size_t>(item > 0 ? item : 0) > kMaxGrownSize) return;
    // Runs from -2 to count + 1, as far as one byte reaches. With count = 3 that is -2 to 4, so it
    // covers both sides of the valid range.
    const auto index = static_cast<std::int32_t>(in_.byte() % (count + 4)) - 2;
    const Bytes src = tagged(item > 0 ? static_cast<std::size_t>(item) : 1);
    const bool viaTable = in_.byte() % 2 == 0;
    // The outcome is judged by the last error alone, so an old one would be mistaken for a
    // refusal.
    handles::setLastError(0);
    keep(h);
    if (viaTable) {
      reinterpret_cast<InsertHandItemProc>((*GetMemFuncs())[kMemFuncInsertHandItem])(index, h, item,
                                                                                     src.data());
    } else {
      InsertHandItem(index, h, item, src.data());
    }
    absorbPurges(nullptr);
    keep(nullptr);
    ModelHandle& m = *find(h);
    // For a bad argument or a refusal the model is left as it was, so verify() proves that the
    // handle did not change.
    if (item <= 0 || index < -1 || handles::lastError() != 0) {
      if (handles::lastError() != 0) ++stats_.refused;
      verify(m);
      return;
    }
    reference::insertItem(m.bytes, count, index, src);
    verify(m);
  }

  void deleteItem() {
    if (!haveHandles()) return;
    Handle h = handleAt(handleIndex()).h;
    const std::int16_t item = itemSize();
    const std::size_t count = item > 0 ? find(h)->reported() / static_cast<std::uint32_t>(item) : 0;
    // Runs from -1 to count + 1. An index at or past the end still reaches reference::deleteItem,
    // which decides what the result must be.
    const auto index = static_cast<std::int32_t>(in_.byte() % (count + 3)) - 1;
    handles::setLastError(0);
    keep(h);
    DeleteHandItem(index, h, item);
    absorbPurges(nullptr);
    keep(nullptr);
    ModelHandle& m = *find(h);
    if (item <= 0 || index < 0 || count == 0 || handles::lastError() != 0) {
      if (handles::lastError() != 0) ++stats_.refused;
      verify(m);
      return;
    }
    reference::deleteItem(m.bytes, count, index, static_cast<std::size_t>(item));
    verify(m);
  }

  void packOrUnpack() {
    if (!haveHandles()) return;
    ModelHandle& m = handleAt(handleIndex());
    const std::uint32_t logical = m.reported();
    // Reaches up to 15 past the end of the handle. The cap of 32000 holds the largest value at
    // 32015, within 16 bits.
    auto offset =
        static_cast<std::int16_t>(in_.u16() % (std::min<std::uint32_t>(logical, 32000) + 16));
    // Always negative: 0 becomes -1 and 5 becomes -6.
    if (in_.byte() % 16 == 0) offset = static_cast<std::int16_t>(-offset - 1);
    auto n = static_cast<std::int16_t>(in_.byte() % 80);
    if (in_.byte() % 16 == 0) n = static_cast<std::int16_t>(-n - 1);
    // The signs are tested first because a negative value cast to unsigned would turn huge. With
    // 100 bytes, offset 90 and n = 10 fit, but n = 11 does not.
    const bool fits = offset >= 0 && n >= 0 &&
                      static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(n) <= logical;
    std::int16_t off = offset;
    if (in_.byte() % 2 == 0) {
      const Bytes src = tagged(n > 0 ? static_cast<std::size_t>(n) : 1);
      PackHandle(m.h, &off, n, src.data());
      // A pack that does not fit leaves the model alone, so verify() also shows that it wrote
      // nothing.
      if (fits && n > 0) {
        std::copy(src.begin(), src.begin() + n, m.bytes.begin() + offset);
      }
    } else {
      // The filler shows whether anything was copied. At least one byte is allocated, so there is
      // a real address and something to test even when n is zero or negative.
      Bytes dst(n > 0 ? static_cast<std::size_t>(n) : 1, 0xA5);
      UnpackHandle(m.h, &off, n, dst.data());
      if (fits && n > 0) {
        expect(std::equal(dst.begin(), dst.begin() + n, m.bytes.begin() + offset),
               "unpacked bytes differ");
      } else {
        expect(std::all_of(dst.begin(), dst.end(), [](std::uint8_t c) { return c == 0xA5; }),
               "an unpack outside the handle copied bytes");
      }
    }
    // The offset moves on by n only if the whole transfer fits; otherwise it must keep its value.
    expect(off == (fits ? static_cast<std::int16_t>(offset + n) : offset), "offset differs");
    verify(m);
  }

  void blockUtilities() {
    if (!haveHandles()) return;
    ModelHandle& m = handleAt(handleIndex());
    const std::size_t n = m.bytes.size();
    if (n == 0) return;
    const std::size_t from = in_.u16() % n;
    const std::size_t to = in_.u16() % n;
    // Keeps both ranges inside the block: with n = 100, from = 30 and to = 60, len is at most 40.
    const std::size_t len = in_.u16() % (n - std::max(from, to) + 1);
    MemFuncs& t = *GetMemFuncs();
    if (in_.byte() % 2 == 0) {
      const auto value = in_.byte();
      reinterpret_cast<FillMemProc>(t[kMemFuncFillMem])(*m.h + to, static_cast<std::uint32_t>(len),
                                                        value);
      std::fill_n(m.bytes.begin() + static_cast<std::ptrdiff_t>(to), len, value);
    } else {
      HmBlockMove(*m.h + from, *m.h + to, static_cast<std::uint32_t>(len));
      // The ranges may overlap, so HmBlockMove has to give the same bytes as memmove.
      std::memmove(m.bytes.data() + to, m.bytes.data() + from, len);
    }
    verify(m);
  }

  // ---- pointer blocks ------------------------------------------------------------

  void newPtr() {
    if (model_.ptrCount() >= kMaxPtrs) return;
    const bool huge = in_.byte() % 16 == 0;
    // Uses entries 1 to 6, which lie within 17 bytes of 2^32, so a huge request here must always
    // be refused.
    const std::uint32_t n = huge ? kHugeSizes[1 + in_.byte() % 6] : size();
    if (huge) refuseHugeAllocations();
    const bool clear = in_.byte() % 2 == 0;
    MemFuncs& t = *GetMemFuncs();
    Ptr p = clear ? reinterpret_cast<HmNewPtrClearProc>(t[kMemFuncNewPtrClear])(n) : HmNewPtr(n);
    if (p == nullptr) {
      expect(huge || faults::faultsFired() > 0, "a pointer block failed with memory to spare");
      ++stats_.refused;
      return;
    }
    expect(!huge, "a pointer block wider than 32 bits was made");
    if (clear) expect(std::all_of(p, p + n, [](char c) { return c == 0; }), "not cleared");
    const ModelPtr& m = model_.addPtr(p, tagged(n));
    // Puts the model's bytes into the block, so both sides start equal. Size 0 is skipped, since
    // an empty vector may have no address to copy from.
    if (n != 0) std::memcpy(p, m.bytes.data(), n);
  }

  void setPtrSize() {
    if (model_.ptrCount() == 0) return;
    ModelPtr& m = model_.ptrAt(in_.byte() % model_.ptrCount());
    const bool huge = in_.byte() % 16 == 0;
    const std::uint32_t n = huge ? kHugeSizes[1 + in_.byte() % 6] : size();
    if (huge) refuseHugeAllocations();
    const Ptr before = m.p;
    // Receives the address of the model's own pointer, so a successful call updates the model's
    // address directly.
    reinterpret_cast<HmSetPtrSizeProc>((*GetMemFuncs())[kMemFuncSetPtrSize])(&m.p, n);
    // Success must move the block, so an unchanged pointer is taken as a refusal and needs a huge
    // size or a fired failure to explain it.
    if (m.p == before) {
      expect(huge || faults::faultsFired() > 0, "a pointer block did not move");
      ++stats_.refused;
      verify(m);
      return;
    }
    model_.resized(m, n);
    verify(m);
  }

  void disposePtr() {
    if (model_.ptrCount() == 0) {
      HmDisposePtr(nullptr);
      expect(HmGetPtrSize(nullptr) == 0, "a null pointer has a size");
      return;
    }
    const std::size_t i = in_.byte() % model_.ptrCount();
    // The last chance to compare the contents before the block is freed.
    verify(model_.ptrAt(i));
    reinterpret_cast<HmDisposePtrProc>((*GetMemFuncs())[kMemFuncDisposePtr])(model_.ptrAt(i).p);
    model_.removePtrAt(i);
  }

  // ---- the manager ----------------------------------------------------------------

  // A compaction, checked as the model says; with scramble on (a debug
  // mode an earlier call set) every unlocked handle must have moved.
  void compact() {
    // Has to be taken before the call, since the check compares the state on both sides of it.
    const reference::Model::BeforeCompaction before = model_.beforeCompaction();
    const std::uint32_t given = HmCompactMem(0);
    expect(model_.compacted(before, given, (HmGetDebugMode() & kHmDebugScramble) != 0));
  }

  void manager() {
    const std::uint8_t b = in_.byte();
    // The compaction came after the calls below: it takes the half of the
    // values that asked for the in-heap limit with bit 3 set, so every
    // committed input still decodes to the calls it did.
    if (b % 16 == 10) {
      compact();
      return;
    }
    switch (b % 8) {
      case 6: {
        // The debug modes change placement, purging and filling but none of
        // what the model checks: every call must still agree with it. (The
        // check on every call is left out: the harness checks often enough
        // and it would slow the replay tenfold.)
        const std::uint32_t mode =
            in_.byte() & (kHmDebugScramble | kHmDebugPurgeStress | kHmDebugFill);
        // The mode stays on for later operations until this case runs again or resetLibrary()
        // clears it.
        HmSetDebugMode(mode);
        expect(HmGetDebugMode() == mode, "the debug mode did not take");
        break;
      }
      case 7: {
        HmStats s{};
        s.size = sizeof s;
        HmGetStats(&s);
        expect(s.recordsInUse == model_.handleCount() &&
                   s.zonesAlive == s.zonesCreated - s.zonesDestroyed,
               "the statistics do not add up");
        expect(HmWalkHandles(
                   [](Handle, std::uint32_t, std::uint32_t, std::int32_t, void*) { return 0; },
                   nullptr) == static_cast<std::int32_t>(s.recordsInUse),
               "the walk and the statistics disagree");
        break;
      }
      case 0: {
        expect(MemoryTerminate() == 0, "MemoryTerminate did not return 0");
        expect(model_.terminated());
        break;
      }
      case 1:
        // No model update follows, so a repeated initialisation must leave the live handles alone.
        expect(InitMemoryMgr() == 0, "InitMemoryMgr did not return 0");
        break;
      // Reached by b = 2 or 18; 10 and 26 also leave remainder 2 but went to compact() above.
      case 2:
        expect(GetMaxAllocInHeap() == 8192, "the in-heap limit is not 8,192");
        break;
      case 3: {
        std::uint32_t x = in_.u32();
        const std::uint32_t before = x;
        expect(HmMaxMem(&x) == before && x == before, "HmMaxMem changed or misread its value");
        break;
      }
      case 4:
        HmPurgeSpace();
        break;
      // Remainder 5 is the only one that comes here.
      default: {
        MemFuncs* first = GetMemFuncs();
        expect(GetMemFuncs() == first, "the table moved");
      } break;
    }
  }

  void step() {
    std::uint8_t op = in_.byte();
    // Pressure now: the next platform calls at some site fail, and the
    // operation that follows runs into them.
    for (int i = 0; i < 4 && op % 32 >= 29; ++i) {
      // At most four rounds. If the byte after the fourth is again 29 to 31 modulo 32, the switch
      // below does nothing.
      pressure();
      op = in_.byte();
    }
    // Printed before the operation runs, so after an abort the last line names the one that was
    // under way.
    if (trace_)
      (void)std::fprintf(stderr, "op %llu: %u\n", static_cast<unsigned long long>(op_), op % 32u);
    // The low five bits choose the operation, and repeated labels make some more likely. Committed
    // inputs depend on this mapping.
    switch (op % 32) {
      case 0:
      case 1:
      case 2:
        newHandle(false, false);
        break;
      case 3:
        newHandle(true, false);
        break;
      case 4:
        // The top bit is free to choose clearing: 4 asks for a plain handle and 132 for a cleared
        // one.
        newHandle(op >= 128, true);
        break;
      case 5:
      case 6:
      case 7:
        resize(false);
        break;
      case 8:
        resize(true);
        break;
      case 9:
        empty();
        break;
      case 10:
      case 11:
        dispose();
        break;
      case 12:
        disposeAgain();
        break;
      case 13:
      case 14:
      case 15:
        attributes();
        break;
      case 16:
        handToHand();
        break;
      case 17:
        ptrToHand();
        break;
      case 18:
        ptrAndHand();
        break;
      case 19:
        handAndHand();
        break;
      case 20:
        insertItem();
        break;
      case 21:
        deleteItem();
        break;
      case 22:
        packOrUnpack();
        break;
      case 23:
        blockUtilities();
        break;
      case 24:
      case 25:
        newPtr();
        break;
      case 26:
        setPtrSize();
        break;
      case 27:
        disposePtr();
        break;
      case 28:
        manager();
        break;
      default:
        break;
    }
  }
};

void resetLibrary() {
  // Failures are cleared first, so none is left armed while the store is released.
  faults::reset();
  HmSetDebugMode(0);
  Zel::CriticalSectionLock guard(handles::g_handles.lock, "fuzz reset");
  store::releaseEverything();
}

}  // namespace

// The reset before the run makes the result depend on this input alone. An empty input still gets
// the full check. The input is counted only if no divergence aborted the run.
void runInput(const std::uint8_t* data, std::size_t size, RunStats& stats) {
  resetLibrary();
  InputRun(data, size, stats).run();
  ++stats.inputs;
  resetLibrary();
}

}  // namespace hmem::fuzz
