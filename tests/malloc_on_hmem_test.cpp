// A host whose malloc is built on the library, as classic handle-based code
// often is: every malloc, calloc, realloc and free of this process (the
// test framework's, the C++ library's, the C library's own) is served by
// HmNewPtr and HmDisposePtr. The library must never come back into this
// malloc from one of its own exports: that would recurse, or deadlock on
// the manager lock. Every export is called with every debug mode on and
// off, and must give correct results, in time, with no call to malloc made
// from inside it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hmem.h"
#include "hmem_debug.h"
#include "support/diagnostics.h"

namespace {

// Calls into malloc made while the calling thread is inside an export of
// the library, and while inside this malloc itself.
std::atomic<int> g_callsFromLibrary{0};
std::atomic<int> g_recursions{0};
std::atomic<long> g_served{0};
thread_local int t_inLibrary = 0;
thread_local int t_inMalloc = 0;

// Marks the calling thread as inside the library for the scope.
struct InLibrary {
  InLibrary() { ++t_inLibrary; }
  ~InLibrary() { --t_inLibrary; }
  InLibrary(const InLibrary&) = delete;
  InLibrary& operator=(const InLibrary&) = delete;
};

struct InMalloc {
  InMalloc() {
    if (t_inLibrary != 0) g_callsFromLibrary.fetch_add(1, std::memory_order_relaxed);
    if (t_inMalloc++ != 0) g_recursions.fetch_add(1, std::memory_order_relaxed);
  }
  ~InMalloc() { --t_inMalloc; }
  InMalloc(const InMalloc&) = delete;
  InMalloc& operator=(const InMalloc&) = delete;
};

// A block of `n` bytes aligned to `alignment` inside a pointer block: the
// pointer block's address is kept in the word just below the block.
void* alignedFromPointerBlock(std::size_t n, std::size_t alignment) {
  InMalloc guard;
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  const std::size_t extra = alignment + sizeof(Ptr);
  if (n > UINT32_MAX - extra) return nullptr;
  Ptr block = HmNewPtr(static_cast<std::uint32_t>(n + extra));
  if (block == nullptr) return nullptr;
  g_served.fetch_add(1, std::memory_order_relaxed);
  const auto start = reinterpret_cast<std::uintptr_t>(block) + sizeof(Ptr);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  auto* p = reinterpret_cast<char*>(aligned);
  std::memcpy(p - sizeof(Ptr), &block, sizeof block);
  return p;
}

Ptr blockOf(void* p) {
  Ptr block = nullptr;
  std::memcpy(&block, static_cast<char*>(p) - sizeof(Ptr), sizeof block);
  return block;
}

std::size_t usable(void* p) {
  Ptr block = blockOf(p);
  return HmGetPtrSize(block) - static_cast<std::size_t>(static_cast<char*>(p) - block);
}

}  // namespace

// The process's allocator. Visible from the executable, so the dynamic
// loader binds every library's malloc here, libhmem.so's included.
// The C library declares these with reserved parameter names of its own.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void* malloc(std::size_t n) {
  return alignedFromPointerBlock(n, alignof(std::max_align_t));
}

void free(void* p) {
  if (p == nullptr) return;
  InMalloc guard;
  HmDisposePtr(blockOf(p));
}

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  // A zero count or size asks for a minimal block, as malloc(0) does.
  void* p = malloc(count * size);  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* realloc(void* p, std::size_t n) {
  if (p == nullptr) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  void* fresh = malloc(n);
  if (fresh == nullptr) return nullptr;
  const std::size_t old = usable(p);
  std::memcpy(fresh, p, old < n ? old : n);
  free(p);
  return fresh;
}

void* memalign(std::size_t alignment, std::size_t n) {
  return alignedFromPointerBlock(n, alignment);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return alignedFromPointerBlock(n, alignment);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = alignedFromPointerBlock(n, alignment);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t n) {
  return alignedFromPointerBlock(n, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

std::size_t malloc_usable_size(void* p) {
  return p == nullptr ? 0 : usable(p);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

namespace {

int32_t countHandle(Handle /*h*/, uint32_t /*size*/, uint32_t /*flags*/, int32_t /*inGlobal*/,
                    void* context) {
  ++*static_cast<int*>(context);
  return 0;
}

void countProblem(const char* /*problem*/, void* context) {
  ++*static_cast<int*>(context);
}

// Every export, through its own scope marked as inside the library; each
// result checked.
void callEveryExport() {
  auto lib = [](auto call) {
    InLibrary inside;
    return call();
  };
  std::uint32_t bytes = 0x11223344;
  EXPECT_EQ(lib([] { return InitMemoryMgr(); }), 0);
  EXPECT_EQ(lib([] { return GetMaxAllocInHeap(); }), 8192u);
  EXPECT_EQ(lib([&] { return HmMaxMem(&bytes); }), 0x11223344u);
  lib([] {
    HmPurgeSpace();
    return 0;
  });

  // Creating, sizing, disposing.
  Handle small = lib([] { return HmNewHandle(100); });
  Handle large = lib([] { return HmNewHandleClear(20000); });
  Handle empty = lib([] { return HmNewHandle(0); });
  ASSERT_TRUE(small != nullptr && large != nullptr && empty != nullptr);
  EXPECT_EQ(lib([&] { return HmGetHandleSize(small); }), 100u);
  EXPECT_EQ(lib([&] { return HmGetHandleSize(large); }), 20000u);
  EXPECT_EQ((*large)[19999], 0);
  std::memset(*small, 'a', 100);
  EXPECT_EQ(lib([&] { return HmSetHandleSize(small, 300); }), 0);
  EXPECT_EQ((*small)[99], 'a');
  EXPECT_EQ(lib([&] { return HmReallocateHandle(small, 200); }), 0);
  EXPECT_EQ(lib([&] { return HmSetHandleSize(large, 40000); }), 0);
  EXPECT_EQ(lib([&] { return HmSetHandleSize(empty, 50); }), 0);
  lib([&] {
    HmEmptyHandle(empty);
    return 0;
  });
  EXPECT_EQ(*empty, nullptr);

  // Attributes.
  lib([&] {
    HmHLock(small);
    HmHUnlock(small);
    HmHPurge(small);
    HmHNoPurge(small);
    HmHSetState(small, 1);
    HmHLockHi(small);
    return 0;
  });
  EXPECT_EQ(lib([&] { return HmHGetState(small); }), 1);
  EXPECT_EQ(lib([&] { return IsHandleLocked(small); }), 1);
  EXPECT_TRUE(lib([&] { return LockHandleHigh(small); }));
  EXPECT_EQ(lib([&] { return IsPurgeableHandle(small); }), 0);
  EXPECT_EQ(lib([&] { return SetResHandle(empty, 0); }), 1);
  EXPECT_EQ(lib([&] { return HmIsValidHandle(small); }), 1);

  // Contents.
  Handle copy = small;
  EXPECT_EQ(lib([&] { return HmHandToHand(&copy); }), 0);
  EXPECT_EQ(lib([&] { return HmGetHandleSize(copy); }), 200u);
  Handle built = nullptr;
  EXPECT_EQ(lib([&] { return HmPtrToHand("abcd", &built, 4); }), 0);
  EXPECT_EQ(lib([&] { return HmPtrAndHand("ef", built, 2); }), 0);
  EXPECT_EQ(lib([&] { return HmHandAndHand(built, built); }), 0);
  EXPECT_EQ(std::memcmp(*built, "abcdefabcdef", 12), 0);
  lib([&] {
    InsertHandItem(0, built, 4, "wxyz");
    DeleteHandItem(1, built, 4);
    return 0;
  });
  EXPECT_EQ(std::memcmp(*built, "wxyzefabcdef", 12), 0);
  std::int16_t offset = 0;
  char field[4] = {};
  lib([&] {
    PackHandle(built, &offset, 4, "PQRS");
    offset = 0;
    UnpackHandle(built, &offset, 4, field);
    HmBlockMove(field, *built + 4, 4);
    FillMem(*built + 8, 4, 'z');
    return 0;
  });
  EXPECT_EQ(std::memcmp(*built, "PQRSPQRSzzzz", 12), 0);

  // Sized pointers.
  Ptr p = lib([] { return HmNewPtr(40); });
  Ptr q = lib([] { return HmNewPtrClear(24); });
  ASSERT_TRUE(p != nullptr && q != nullptr);
  EXPECT_EQ(lib([&] { return HmGetPtrSize(q); }), 24u);
  lib([&] {
    HmSetPtrSize(&p, 4000);
    return 0;
  });
  EXPECT_EQ(lib([&] { return HmGetPtrSize(p); }), 4000u);

  // The function table and the manager.
  MemFuncs* table = lib([] { return GetMemFuncs(); });
  Handle viaTable =
      lib([&] { return reinterpret_cast<HmNewHandleProc>((*table)[kMemFuncNewHandle])(16); });
  EXPECT_NE(viaTable, nullptr);
  EXPECT_EQ(lib([] { return MemoryTerminate(); }), 0);

  // Diagnostics.
  int problems = 0;
  EXPECT_EQ(lib([&] { return HmCheckHeap(countProblem, &problems); }), 0);
  EXPECT_EQ(problems, 0);
  HmStats stats{};
  stats.size = sizeof stats;
  lib([&] {
    HmGetStats(&stats);
    return 0;
  });
  EXPECT_EQ(stats.version, static_cast<std::uint32_t>(kHmStatsVersion));
  EXPECT_GE(stats.recordsInUse, 6u);
  int visited = 0;
  EXPECT_EQ(lib([&] { return HmWalkHandles(countHandle, &visited); }), visited);
  EXPECT_GE(visited, 6);
  EXPECT_EQ(lib([] { return HmMemError(); }), 0);

  // Disposing of everything.
  lib([&] {
    HmHUnlock(small);
    for (Handle h : {small, large, empty, copy, built, viaTable}) HmDisposeHandle(h);
    HmDisposePtr(p);
    HmDisposePtr(q);
    return NilHandle(nullptr);
  });
}

TEST(MallocOnHmemTest, EveryExportWorksWithoutComingBackIntoMalloc) {
  // Served already: the framework's own start-up went through it.
  ASSERT_GT(g_served.load(), 0) << "this process's malloc is not the test's";
  int hookCalls = 0;
  HmSetDebugReport(countProblem, &hookCalls);
  for (const std::uint32_t modes : {0u, std::uint32_t{kHmDebugScramble | kHmDebugPurgeStress |
                                                      kHmDebugCheckEveryCall | kHmDebugFill}}) {
    SCOPED_TRACE(modes);
    HmSetDebugMode(modes);
    hmem::testing::returnsOrEnds("the exports", std::chrono::seconds(30), callEveryExport);
  }
  HmSetDebugMode(0);
  HmSetDebugReport(nullptr, nullptr);
  EXPECT_EQ(hookCalls, 0);  // the store was sound at every check
  EXPECT_EQ(g_callsFromLibrary.load(), 0) << "an export called malloc";
  EXPECT_EQ(g_recursions.load(), 0) << "the allocator came back into malloc";
}

}  // namespace
