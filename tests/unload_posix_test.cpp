// A host may load and unload the shared library at any time, hundreds of
// times, while threads of its own live on. A load unloaded with nothing live
// keeps nothing (the address space stays flat and the next load works as
// the first); what is live at the unload stays readable; and the same
// clean-up at the process's end never breaks a call that comes after it.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "hmem.h"
#include "hmem_debug.h"
#include "support/asan.h"
#include "support/loader.h"

namespace {

using CheckHeapProc = int32_t(HMEM_CALL*)(HmProblemReport, void*);
using NoArgumentProc = int32_t(HMEM_CALL*)();

// The exports the test uses, found by name.
struct Exports {
  HmNewHandleProc newHandle;
  HmSetHandleSizeProc setHandleSize;
  HmDisposeHandleProc disposeHandle;
  HmHLockProc lock;
  HmHUnlockProc unlock;
  HmHPurgeProc purge;
  SetResHandleProc setResource;
  NoArgumentProc terminate;
  HmNewPtrProc newPtr;
  HmDisposePtrProc disposePtr;
  CheckHeapProc checkHeap;

  template <typename T>
  static T as(const hmem::testing::Library& lib, const char* name) {
    return reinterpret_cast<T>(lib.find(name));
  }
  explicit Exports(const hmem::testing::Library& lib)
      : newHandle(as<HmNewHandleProc>(lib, "HmNewHandle")),
        setHandleSize(as<HmSetHandleSizeProc>(lib, "HmSetHandleSize")),
        disposeHandle(as<HmDisposeHandleProc>(lib, "HmDisposeHandle")),
        lock(as<HmHLockProc>(lib, "HmHLock")),
        unlock(as<HmHUnlockProc>(lib, "HmHUnlock")),
        purge(as<HmHPurgeProc>(lib, "HmHPurge")),
        setResource(as<SetResHandleProc>(lib, "SetResHandle")),
        terminate(as<NoArgumentProc>(lib, "MemoryTerminate")),
        newPtr(as<HmNewPtrProc>(lib, "HmNewPtr")),
        disposePtr(as<HmDisposePtrProc>(lib, "HmDisposePtr")),
        checkHeap(as<CheckHeapProc>(lib, "HmCheckHeap")) {}
  bool found() const {
    return newHandle && setHandleSize && disposeHandle && lock && unlock && purge && setResource &&
           terminate && newPtr && disposePtr && checkHeap;
  }

  // Every kind of memory a load makes, all given back: heap zones (several,
  // one left without blocks by a purge), the global zone's objects, the
  // record pool, a released resource handle, and pointer blocks of many
  // sizes (enough that the thread's cache spills to the pages) and one
  // mapped of its own. 0 when all went well, else the step that did not.
  int useEverything() const {
    constexpr int kHandles = 200;
    Handle h[kHandles] = {};
    int failed = 0;
    for (int i = 0; i < kHandles && failed == 0; ++i) {
      h[i] = newHandle(i % 50 == 0 ? 20000 : 1500);
      if (h[i] == nullptr) failed = 1;
    }
    if (failed == 0 && setHandleSize(h[1], 300000) != 0) failed = 2;
    if (Handle released = failed == 0 ? newHandle(64) : nullptr) {
      setResource(released, 1);
      purge(released);
    }
    for (int i = 0; i < kHandles && failed == 0; i += 2) purge(h[i]);
    if (failed == 0) (void)terminate();  // zones left without blocks
    for (Handle each : h) {
      if (each != nullptr) disposeHandle(each);
    }
    Ptr burst[400] = {};
    for (std::size_t i = 0; i < std::size(burst) && failed == 0; ++i) {
      burst[i] = newPtr(static_cast<std::uint32_t>(8 + 53 * (i % 60)));
      if (burst[i] == nullptr) failed = 3;
    }
    for (Ptr b : burst) disposePtr(b);
    Ptr mapped = newPtr(100000);
    if (mapped == nullptr && failed == 0) failed = 3;
    disposePtr(mapped);
    if (failed == 0 && checkHeap(nullptr, nullptr) != 0) failed = 4;
    return failed;
  }
};

// What the memory tools add to the address space at every load, and keep,
// per load: AddressSanitizer's own records of each load and the freed
// blocks it holds back (about 50 KiB on x86_64, 330 KiB on i386),
// ThreadSanitizer's shadow of each new mapping (about 3.5 MiB). The bound
// still catches a load's own reservations, hundreds of MiB. Without a
// tool, nothing but a fixed 1 MiB for the whole run.
#if defined(__SANITIZE_THREAD__)
#define HMEM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HMEM_TEST_TSAN 1
#endif
#endif
#ifdef HMEM_TEST_TSAN
constexpr long kToolKiBPerLoad = 16384;
#elif HMEM_TEST_ASAN
constexpr long kToolKiBPerLoad = 512;
#else
constexpr long kToolKiBPerLoad = 0;
#endif

// The process's address space, from the kernel's own figure.
long vmSizeKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtol(line + 7, nullptr, 10);
  }
  (void)std::fclose(status);
  return kib;
}

bool stillLoaded() {
  void* again = dlopen(HMEM_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (again == nullptr) return false;
  dlclose(again);
  return true;
}

// A thread of the host that lives through every load, doing nothing with
// the library, until told to end.
class Bystander {
 public:
  Bystander()
      : thread_([this] {
          std::unique_lock<std::mutex> hold(mutex_);
          done_.wait(hold, [this] { return stop_; });
        }) {}
  ~Bystander() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(UnloadTest, AThousandLoadsWithNothingLiveKeepNoAddressSpace) {
  const Bystander bystander;
  constexpr int kLoads = 1000;
  long early = 0;
  for (int i = 1; i <= kLoads; ++i) {
    {
      hmem::testing::Library lib(HMEM_LIBRARY_FILE);
      ASSERT_TRUE(lib.loaded()) << lib.error();
      const Exports hm(lib);
      ASSERT_TRUE(hm.found());
      ASSERT_EQ(hm.useEverything(), 0) << "load " << i;
    }
    ASSERT_FALSE(stillLoaded()) << "load " << i;
    if (i == 10) early = vmSizeKiB();
  }
  const long late = vmSizeKiB();
  std::printf("VmSize after 10 and %d loads: %ld and %ld KiB\n", kLoads, early, late);
  EXPECT_LE(late, early + 1024 + kToolKiBPerLoad * (kLoads - 10)) << "the loads kept address space";
  // The next load works as the first did.
  hmem::testing::Library lib(HMEM_LIBRARY_FILE);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const Exports hm(lib);
  ASSERT_TRUE(hm.found());
  Handle h = hm.newHandle(100);
  ASSERT_NE(h, nullptr);
  hm.disposeHandle(h);
  EXPECT_EQ(hm.useEverything(), 0);
}

// One of many threads that each make a pointer block, wait until all have,
// and end.
struct Maker {
  const Exports* hm;
  std::atomic<int>* failed;
  std::latch* allMade;
};

void* makeAndEnd(void* arg) {
  const Maker& m = *static_cast<const Maker*>(arg);
  Ptr p = m.hm->newPtr(64);
  if (p == nullptr) ++*m.failed;
  m.allMade->arrive_and_wait();
  m.hm->disposePtr(p);
  return nullptr;
}

// Threads that made pointer blocks and ended before the unload leave only
// spare caches behind, more than one page of them: they keep nothing. The
// threads' stacks are small, so the C library keeps every one for the next
// load's threads and they leave the figure as it was.
TEST(UnloadTest, ThreadsThatEndedBeforeTheUnloadKeepNothing) {
  constexpr int kLoads = 20;
  constexpr int kThreads = 64;
  pthread_attr_t small;
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, std::size_t{256} << 10), 0);
  long early = 0;
  for (int i = 1; i <= kLoads; ++i) {
    {
      hmem::testing::Library lib(HMEM_LIBRARY_FILE);
      ASSERT_TRUE(lib.loaded()) << lib.error();
      const Exports hm(lib);
      ASSERT_TRUE(hm.found());
      std::atomic<int> failed{0};
      std::latch allMade(kThreads);  // every thread's cache at once
      Maker maker{&hm, &failed, &allMade};
      std::vector<pthread_t> threads(kThreads);
      for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, &small, makeAndEnd, &maker), 0);
      for (pthread_t t : threads) pthread_join(t, nullptr);
      ASSERT_EQ(failed.load(), 0);
    }
    if (i == 2) early = vmSizeKiB();
  }
  pthread_attr_destroy(&small);
  const long late = vmSizeKiB();
  std::printf("VmSize after 2 and %d loads: %ld and %ld KiB\n", kLoads, early, late);
  EXPECT_LE(late, early + 1024 + kToolKiBPerLoad * (kLoads - 2)) << "the loads kept address space";
}

// Where the pointer block kept live past an unload stays known, so a leak
// checker does not count it lost.
Ptr volatile g_keptAfterUnload = nullptr;

// A handle or pointer block still live when the library goes keeps its
// memory: the host may read what it holds. A thread that used the library
// and lives on keeps its memory too, and ends cleanly after the unload.
TEST(UnloadTest, WhatIsLiveAtTheUnloadStaysReadable) {
  struct Case {
    const char* what;
    bool handle;
    bool pointer;
    bool worker;
  };
  const Case cases[] = {
      {"a live handle", true, false, false},
      {"a live pointer block", false, true, false},
      {"a thread that made pointer blocks, alive at the unload", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h = nullptr;
    Ptr p = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;  // 1: the worker used the library; 2: it may end
    std::thread worker;
    {
      hmem::testing::Library lib(HMEM_LIBRARY_FILE);
      ASSERT_TRUE(lib.loaded()) << lib.error();
      const Exports hm(lib);
      ASSERT_TRUE(hm.found());
      ASSERT_EQ(hm.useEverything(), 0);
      if (c.handle) {
        h = hm.newHandle(5000);
        ASSERT_NE(h, nullptr);
        hm.lock(h);
        std::memset(*h, 0x5a, 5000);
      }
      if (c.pointer) {
        p = hm.newPtr(300);
        ASSERT_NE(p, nullptr);
        g_keptAfterUnload = p;
        std::memset(p, 0xa5, 300);
      }
      if (c.worker) {
        worker = std::thread([&] {
          const int failed = hm.useEverything();
          std::unique_lock<std::mutex> hold(mutex);
          stage = failed == 0 ? 1 : -1;
          changed.notify_all();
          changed.wait(hold, [&] { return stage == 2; });
        });
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return stage != 0; });
        EXPECT_EQ(stage, 1);
      }
    }
    EXPECT_FALSE(stillLoaded());
    if (h != nullptr) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(*h);
      int wrong = 0;
      for (int i = 0; i < 5000; ++i) wrong += bytes[i] == 0x5a ? 0 : 1;
      EXPECT_EQ(wrong, 0);
    }
    if (p != nullptr) {
      int wrong = 0;
      for (int i = 0; i < 300; ++i) wrong += static_cast<unsigned char>(p[i]) == 0xa5 ? 0 : 1;
      EXPECT_EQ(wrong, 0);
    }
    if (worker.joinable()) {
      {
        const std::lock_guard<std::mutex> hold(mutex);
        stage = 2;
      }
      changed.notify_all();
      worker.join();  // its exit runs none of the library's code
    }
    // A fresh load starts afresh.
    hmem::testing::Library lib(HMEM_LIBRARY_FILE);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    EXPECT_EQ(Exports(lib).useEverything(), 0);
  }
}

// How a child ended: 0 when it exited cleanly.
int childStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);  // SIGALRM: it hung
  return WEXITSTATUS(status);
}

std::atomic<bool> g_exiting{false};
// The library as the child's own destructor finds it: set in a child only.
std::atomic<const Exports*> g_atTheEnd{nullptr};

// One round of calls as a host makes them, checked; exits the child with
// the step that failed.
void callIn(const Exports& hm, bool pointers) {
  Handle h = hm.newHandle(200);
  if (h == nullptr) _exit(92);
  hm.lock(h);
  std::memset(*h, 0x33, 200);
  for (int i = 0; i < 200; ++i) {
    if (static_cast<unsigned char>((*h)[i]) != 0x33) _exit(93);
  }
  hm.unlock(h);
  hm.disposeHandle(h);
  if (pointers) {
    Ptr p = hm.newPtr(48);
    if (p == nullptr) _exit(94);
    std::memset(p, 0x44, 48);
    hm.disposePtr(p);
  }
}

// A library of the host's, loaded after this one and so finished after it
// at the process's end (unload_late_caller.c), calls this from its
// destructor: calls that come after the clean-up, on the thread that ends
// the process.
void callInAtTheEnd() {
  const Exports* hm = g_atTheEnd.load();
  if (hm == nullptr) return;
  for (int i = 0; i < 200; ++i) callIn(*hm, true);
}

// In a child: a thread calls in over and over while the process ends, so
// its calls come before, during and after the library's clean-up, and the
// program's destructor calls in after it. Handles only: between its calls
// nothing is live, and the clean-up gives everything back. Pointer blocks
// too: the thread starts on them only once the process has begun to end,
// with a cache of its own or, once the clean-up is past, none.
[[noreturn]] void endWhileAThreadCallsIn(bool pointers, int delayMicroseconds) {
  alarm(20);  // a child that hangs ends here
  // Never unloaded: the process's end runs the library's clean-up itself.
  // Held where a leak checker looks.
  static const auto* lib = new hmem::testing::Library(HMEM_LIBRARY_FILE);
  if (!lib->loaded()) _exit(90);
  const auto* hm = new Exports(*lib);
  if (!hm->found() || hm->useEverything() != 0) _exit(91);
  std::atomic<bool> started{false};
  std::thread caller([&started, hm, pointers] {
    started = true;
    for (;;) {
      if (pointers && !g_exiting.load()) continue;
      callIn(*hm, pointers);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  caller.detach();
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
  g_atTheEnd = hm;
  void* late = dlopen(HMEM_LATE_CALLER_FILE, RTLD_NOW);
  auto* callAtTheEnd =
      late == nullptr ? nullptr
                      : reinterpret_cast<void (*)(void (*)())>(dlsym(late, "hmTestCallAtTheEnd"));
  if (callAtTheEnd == nullptr) _exit(95);
  callAtTheEnd(callInAtTheEnd);
  (void)std::atexit([] { g_exiting = true; });
  std::exit(0);
}

TEST(UnloadTest, CallsThatComeWhileTheProcessEndsStillWork) {
  constexpr int kChildren = 24;
  for (const bool pointers : {false, true}) {
    SCOPED_TRACE(pointers ? "handles and pointer blocks" : "handles");
    int clean = 0;
    int firstFailure = 0;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) endWhileAThreadCallsIn(pointers, 50 * (i % 8));
      const int outcome = childStatus(child);
      clean += outcome == 0 ? 1 : 0;
      if (outcome != 0 && firstFailure == 0) firstFailure = outcome;
    }
    EXPECT_EQ(clean, kChildren) << "children that ended cleanly; the first failure: "
                                << firstFailure;
  }
}

}  // namespace
