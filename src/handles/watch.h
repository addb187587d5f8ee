// Watched calls: what the handle exports do for the debug modes that watch
// handles (site tracking and the quarantine, hmem_debug.h).
//
// Every export that takes or makes a handle starts with HMEM_WATCH (or
// HMEM_WATCH_CREATION). With those modes off it is one test of the mode
// word. With one on, the call goes round by a watched path that runs the
// export itself again inside a CallWatch, which
//   - before the call, looks the handles given up in the quarantine: a held
//     record is made readable for the call and reported to the hook of
//     HmSetDebugReport, once the manager lock is released, in one line
//     naming the export, the handle and (with site tracking) where it was
//     made and disposed of; the export then runs as it always does on a
//     disposed handle, so it refuses it exactly as without the mode;
//   - after it, notes the caller's site on the handle the call made,
//     resized or disposed of.
// Exports call each other (an append resizes, NilHandle disposes): only the
// outermost export of a thread is watched, so a site is always the host's
// and a report names the export the host called. The notes and the
// quarantine are the store's (store/watch.h) and are touched under the
// manager lock; the watched path takes it before and after the export,
// which takes it itself as always. Sites are turned into text only once the
// lock is released: the system's loader has a lock of its own.
#ifndef HMEM_HANDLES_WATCH_H
#define HMEM_HANDLES_WATCH_H

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "common/debug_modes.h"
#include "hmem.h"
#include "store/platform_calls.h"

// The address the export returns to: where its caller called it from.
#define HMEM_CALLER() __builtin_return_address(0)

namespace hmem::handles {

enum class CallKind : std::uint8_t {
  kUse,      // reads or changes a handle's state, not its size
  kCreate,   // makes a handle
  kResize,   // may change the target's size
  kDispose,  // disposes of the target
};

struct WatchedCall {
  const char* name;  // the export
  const void* site;  // the address its caller returns to
  CallKind kind;
  Handle target;  // the handle used, resized or disposed of
  Handle other;   // a second handle the call reads, or null
};

// Whether an export is under way on this thread; while one is, the exports
// it calls are not watched, and neither are those a walk's visitor calls.
inline bool insideExport() noexcept {
  return platform::threadCell(platform::ThreadCell::kExportDepth) != 0;
}

class InsideExport {
 public:
  InsideExport() noexcept { adjust(1); }
  ~InsideExport() { adjust(-1); }
  InsideExport(const InsideExport&) = delete;
  InsideExport& operator=(const InsideExport&) = delete;

 private:
  static void adjust(std::int32_t by) noexcept {
    platform::addToThreadCell(platform::ThreadCell::kExportDepth, by);
  }
};

// One watched call: the work before it in the constructor, after it in the
// destructor.
class CallWatch {
 public:
  explicit CallWatch(const WatchedCall& call) noexcept;
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The handle the call made (null: none).
  void made(Handle h) noexcept { made_ = h; }

 private:
  WatchedCall call_;
  Handle refused_[2] = {nullptr, nullptr};  // quarantined handles opened for the call
  std::uint32_t storedBefore_ = 0;          // the target's stored size, when live
  bool targetLive_ = false;
  Handle made_ = nullptr;
};

// The handle an argument gives: itself, or for a Handle* the handle it
// points at (HmHandToHand's source).
inline Handle givenHandle(Handle h) noexcept {
  return h;
}
inline Handle givenHandle(Handle* hp) noexcept {
  return hp != nullptr ? *hp : nullptr;
}

// Argument I of a call as a handle; null for I < 0.
template <int I, typename Tuple>
Handle argHandle(const Tuple& args) noexcept {
  if constexpr (I < 0) {
    return nullptr;
  } else {
    return givenHandle(std::get<I>(args));
  }
}

// Whether a call is to be watched, once a watching mode is on: not when
// another export is already under way on this thread.
[[gnu::noinline, gnu::cold]] bool watchThisCall() noexcept;

// The watched path: the export `fn` called again with its own arguments,
// inside a CallWatch, where it is not watched again. Out of line, and given
// only what fits in registers, so the export itself keeps only the test.
// `Target` and `Other` are the places of the handles among the arguments
// (-1: none); for a creation, `Made` is the place of the Handle* the made
// handle is put in, or -1 when it is the result.
template <CallKind Kind, int Target, int Other, int Made, typename R, typename... Args>
[[gnu::noinline, gnu::cold]] R watched(const char* name, const void* site, R (*fn)(Args...),
                                       std::type_identity_t<Args>... args) noexcept {
  // The export is called, not copied in here: the hot path's inlining is
  // decided as if this path did not exist.
  asm("" : "+r"(fn));
  const std::tuple<Args...> all(args...);
  CallWatch watch(WatchedCall{name, site, Kind, argHandle<Target>(all), argHandle<Other>(all)});
  const InsideExport inside;
  if constexpr (Kind == CallKind::kCreate) {
    R result = fn(args...);
    if constexpr (Made < 0) {
      watch.made(result);
    } else {
      watch.made(result == 0 ? argHandle<Made>(all) : nullptr);
    }
    return result;
  } else {
    return fn(args...);
  }
}

}  // namespace hmem::handles

// The first statement of an export that takes or makes a handle: with a
// watching mode on, the call goes round by the watched path, which calls
// the export `fn` again with the same arguments (`...`); `target` and
// `other` are the places of its handles among them (-1: none). With the
// modes off: one test of the mode word.
// NOLINTBEGIN(cppcoreguidelines-macro-usage, bugprone-macro-parentheses)
#define HMEM_WATCH(kind, target, other, fn, ...)                                         \
  if (::hmem::debug::on(::hmem::debug::kWatchCalls) && ::hmem::handles::watchThisCall()) \
      [[unlikely]]                                                                       \
  return ::hmem::handles::watched<::hmem::handles::CallKind::kind, target, other, -1>(   \
      #fn, HMEM_CALLER(), fn, __VA_ARGS__)

// The same for an export that makes a handle: `made` is the place of the
// Handle* argument it puts the handle in, or -1 when it returns it.
#define HMEM_WATCH_CREATION(target, made, fn, ...)                                       \
  if (::hmem::debug::on(::hmem::debug::kWatchCalls) && ::hmem::handles::watchThisCall()) \
      [[unlikely]]                                                                       \
  return ::hmem::handles::watched<::hmem::handles::CallKind::kCreate, target, -1, made>( \
      #fn, HMEM_CALLER(), fn, __VA_ARGS__)
// NOLINTEND(cppcoreguidelines-macro-usage, bugprone-macro-parentheses)

#endif  // HMEM_HANDLES_WATCH_H
