// fork() from a host with threads inside the library: the child has only
// the thread that forked, so every lock another thread held at that moment
// must come to it free and every structure whole. The built shared library
// is loaded as a host loads it, so it can also be unloaded before a fork.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "hmem.h"
#include "hmem_debug.h"
#include "support/asan.h"
#include "support/loader.h"

namespace {

// The exports the test uses, found by name.
struct Exports {
  HmNewHandleProc newHandle;
  HmSetHandleSizeProc setHandleSize;
  HmDisposeHandleProc disposeHandle;
  HmNewPtrProc newPtr;
  HmDisposePtrProc disposePtr;
  int32_t(HMEM_CALL* checkHeap)(HmProblemReport, void*);

  explicit Exports(const hmem::testing::Library& lib)
      : newHandle(reinterpret_cast<HmNewHandleProc>(lib.find("HmNewHandle"))),
        setHandleSize(reinterpret_cast<HmSetHandleSizeProc>(lib.find("HmSetHandleSize"))),
        disposeHandle(reinterpret_cast<HmDisposeHandleProc>(lib.find("HmDisposeHandle"))),
        newPtr(reinterpret_cast<HmNewPtrProc>(lib.find("HmNewPtr"))),
        disposePtr(reinterpret_cast<HmDisposePtrProc>(lib.find("HmDisposePtr"))),
        checkHeap(reinterpret_cast<int32_t(HMEM_CALL*)(HmProblemReport, void*)>(
            lib.find("HmCheckHeap"))) {}
  bool found() const {
    return newHandle && setHandleSize && disposeHandle && newPtr && disposePtr && checkHeap;
  }

  // Heap-zone, global and pointer blocks made, resized and given back: the
  // manager lock, the global objects' and reservations' locks and the
  // small-block allocator's locks all taken on the way. 0 when all went
  // well, else the number of the step that did not.
  int useEverything(bool pointers = true) const {
    Handle small = newHandle(64);
    Handle large = newHandle(200000);
    if (small == nullptr || large == nullptr) return 1;
    if (setHandleSize(small, 5000) != 0 || setHandleSize(large, 300000) != 0) return 2;
    disposeHandle(small);
    disposeHandle(large);
    if (pointers) {
      // Enough pointer blocks of many sizes that the thread's cache fills
      // and spills to the pages, under the allocator's own locks.
      Ptr burst[512];
      for (std::size_t i = 0; i < std::size(burst); ++i) {
        burst[i] = newPtr(static_cast<std::uint32_t>(16 + 48 * (i % 40)));
        if (burst[i] == nullptr) return 3;
      }
      for (Ptr b : burst) disposePtr(b);
      Ptr mapped = newPtr(40000);
      if (mapped == nullptr) return 3;
      disposePtr(mapped);
    }
    return checkHeap(nullptr, nullptr) == 0 ? 0 : 4;
  }
};

// How a child ended: 0 when it used the library and exited cleanly.
int childStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);  // SIGALRM: it hung
  return WEXITSTATUS(status);
}

TEST(ForkTest, ChildrenForkedWhileOtherThreadsAreInsideCanUseTheLibrary) {
  hmem::testing::Library lib(HMEM_LIBRARY_FILE);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const Exports hm(lib);
  ASSERT_TRUE(hm.found());
  std::atomic<bool> stop{false};
  std::vector<std::thread> inside;
  inside.reserve(3);
  for (int t = 0; t < 3; ++t) {
    inside.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)hm.useEverything();
    });
  }
  constexpr int kChildren = 100;
  std::vector<int> outcomes;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);  // a child that hangs on a lock ends here
      // Built with AddressSanitizer, pointer blocks come from the tool's
      // allocator, whose run time here does not come whole through a fork
      // of a process with threads: the child leaves them alone.
      _exit(hm.useEverything(!HMEM_TEST_ASAN));
    }
    outcomes.push_back(childStatus(child));
  }
  stop = true;
  for (std::thread& t : inside) t.join();
  int clean = 0;
  for (int outcome : outcomes) clean += outcome == 0 ? 1 : 0;
  EXPECT_EQ(clean, kChildren) << "children that could use the library";
  for (int i = 0; i < kChildren; ++i) {
    if (outcomes[static_cast<std::size_t>(i)] != 0) {
      ADD_FAILURE() << "child " << i << ": " << outcomes[static_cast<std::size_t>(i)];
      break;
    }
  }
  EXPECT_EQ(hm.useEverything(), 0);
}

// What the library does at fork is undone when it is unloaded: a host that
// loaded and unloaded it forks as before.
TEST(ForkTest, AHostForksAfterUnloadingTheLibrary) {
  for (int round = 0; round < 3; ++round) {
    hmem::testing::Library lib(HMEM_LIBRARY_FILE);
    ASSERT_TRUE(lib.loaded()) << lib.error();
    const Exports hm(lib);
    ASSERT_TRUE(hm.found());
    ASSERT_EQ(hm.useEverything(), 0);
  }
  ASSERT_EQ(dlopen(HMEM_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(0);
  EXPECT_EQ(childStatus(child), 0);
}

}  // namespace
