// The manager lock on POSIX systems: a thread that finds it held sleeps
// until the holder lets go and wakes it, with no periodic wake-ups, and the
// lock leaves the host's errno as it found it, whether it was taken while
// the process had one thread or many.
#include <sys/resource.h>
#include <sys/single_threaded.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hmem.h"
#include "standin/zel/zel.h"

namespace {

// The calling thread's voluntary context switches: each sleep on a futex
// that ends, woken or timed out, is one.
long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Eight threads queue behind a lock held for 200 ms. Each must sleep about
// once while it waits, be woken by a release, and find errno as it left it.
TEST(LockTest, WaitersSleepUntilWokenAndKeepErrno) {
  constexpr int kWaiters = 8;
  constinit static Zel::CriticalSection section;
  section.Enter();
  std::atomic<int> waiting{0};
  std::vector<long> switches(kWaiters, -1);
  std::vector<int> errnoAfter(kWaiters, 0);
  std::vector<std::thread> threads;
  threads.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const long before = voluntarySwitches();
      waiting.fetch_add(1);
      errno = 4200 + i;
      {
        const Zel::CriticalSectionLock hold(section, "waiter");
        switches[static_cast<std::size_t>(i)] = voluntarySwitches() - before;
      }
      errnoAfter[static_cast<std::size_t>(i)] = errno;
    });
  }
  while (waiting.load() != kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  section.Leave();
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE("waiter " + std::to_string(i));
    EXPECT_LE(switches[static_cast<std::size_t>(i)], 10) << "sleeps while waiting 200 ms";
    EXPECT_EQ(errnoAfter[static_cast<std::size_t>(i)], 4200 + i);
  }
}

// Taken while the process is alone, the lock is a plain store; a thread
// made while it is held must still find it held, sleep, and be woken by the
// release. Run in a fresh process, which starts alone (the exit code says
// which step failed: 2 not alone at the start, 3 the second thread entered
// the held lock, 4 it was not woken within 10 s).
TEST(LockTest, AThreadMadeWhileTheLoneHolderHoldsItIsWoken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (__libc_single_threaded == 0) std::_Exit(2);
        constinit static Zel::CriticalSection section;
        section.Enter();
        std::atomic<bool> started{false};
        std::atomic<bool> entered{false};
        std::thread late([&] {
          started.store(true);
          const Zel::CriticalSectionLock hold(section, "late");
          entered.store(true);
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (entered.load()) std::_Exit(3);
        section.Leave();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!entered.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!entered.load()) std::_Exit(4);
        late.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads contending for the manager lock through the exports: no
// successful call changes errno, whatever the lock's sleeps return.
TEST(LockTest, ContendedExportsKeepErrno) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25000;
  std::atomic<int> changed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        errno = 1000 + t;
        Handle h = HmNewHandle(64);
        if (h == nullptr) {
          failed.fetch_add(1);
          continue;
        }
        if (errno != 1000 + t) changed.fetch_add(1);
        HmDisposeHandle(h);
        if (errno != 1000 + t) changed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(changed.load(), 0) << "of " << 2 * kThreads * kCalls << " calls";
}

}  // namespace
