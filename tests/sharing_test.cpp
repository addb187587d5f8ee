// One handle shared by threads, as the threading guide of docs/usage.md has
// a host share it. The lock is one bit, not a count: the threads using the
// handle keep a count of their own, under a mutex of their own, and the
// first of them locks it and the last unlocks it. Meanwhile another thread
// compacts with the scramble mode on, which moves every unlocked block: a
// use that found the handle unlocked would see its block move.
//
// And each call on a shared handle is whole: threads appending to one
// handle and inserting into it at once, while another thread compacts,
// leave every record they added in it exactly once.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hmem_compact.h"
#include "support/store_fixture.h"

namespace hmem::testing {
namespace {

constexpr int kThreads = 4;

class SharingTest : public StoreTest {};

// The guide's example, as a host writes it.
struct Shared {
  Handle h = nullptr;
  std::mutex usersLock;
  int users = 0;  // threads using *h now

  Ptr beginUse() {
    const std::lock_guard<std::mutex> guard(usersLock);
    if (users++ == 0) HmHLock(h);
    return *h;  // stays where it is until the last user's endUse
  }
  void endUse() {
    const std::lock_guard<std::mutex> guard(usersLock);
    if (--users == 0) HmHUnlock(h);
  }
};

// A compacting thread: sparse zones made and given back over and over, with
// every unlocked block moved by each compaction.
class Compactor {
 public:
  explicit Compactor(const std::atomic<int>& left)
      : thread_([this, &left] {
          std::vector<Handle> filler(200);
          while (left.load() > 0) {
            for (Handle& f : filler) f = HmNewHandle(700);
            for (std::size_t i = 0; i < filler.size(); ++i) {
              if (i % 8 != 0) HmDisposeHandle(filler[i]);
            }
            HmCompactMem(0);
            compactions_.fetch_add(1);
            for (std::size_t i = 0; i < filler.size(); i += 8) HmDisposeHandle(filler[i]);
          }
        }) {}
  ~Compactor() { thread_.join(); }
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;
  int compactions() const { return compactions_.load(); }

 private:
  std::atomic<int> compactions_{0};
  std::thread thread_;
};

// Why the users count: the lock is one bit. Locked twice and unlocked once,
// a handle is unlocked, and the next compaction moves it (with scramble on,
// every unlocked block moves), so the second locker's copy of *h is stale.
TEST_F(SharingTest, TheLockIsOneBitNotACount) {
  Handle h = HmNewHandle(64);
  ASSERT_NE(h, nullptr);
  HmHLock(h);
  HmHLock(h);
  EXPECT_EQ(HmHGetState(h), 1);
  HmHUnlock(h);
  EXPECT_EQ(HmHGetState(h), 0);
  EXPECT_EQ(IsHandleLocked(h), 0);
  const Ptr kept = *h;
  HmSetDebugMode(kHmDebugScramble);
  HmCompactMem(0);
  HmSetDebugMode(0);
  EXPECT_NE(*h, kept) << "the handle stayed locked after one unlock";
  HmDisposeHandle(h);
}

TEST_F(SharingTest, ThreadsCountTheirUsesAndTheFirstLocksTheLastUnlocks) {
  constexpr std::uint32_t kSize = 3000;
  constexpr std::uint32_t kTag = 77;
  Shared shared;
  shared.h = HmNewHandle(kSize);
  ASSERT_NE(shared.h, nullptr);
  fillPattern(*shared.h, kSize, kTag);
  HmSetDebugMode(kHmDebugScramble);

  std::atomic<int> left{kThreads};
  std::atomic<int> failures{0};
  std::atomic<int> movedBetweenUses{0};
  int compactions = 0;
  {
    const Compactor compactor(left);
    std::vector<std::thread> users;
    users.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      users.emplace_back([&] {
        Ptr last = nullptr;
        // At least 4,000 uses each, and on until a compaction has found the
        // handle between uses (the users rest between uses, so it does).
        for (int i = 0; i < 4000 || (movedBetweenUses.load() == 0 && i < 4000000); ++i) {
          const Ptr data = shared.beginUse();
          if (last != nullptr && data != last) movedBetweenUses.fetch_add(1);
          if (!hasPattern(data, kSize, kTag)) failures.fetch_add(1);
          for (int k = 0; k < 20; ++k) std::this_thread::yield();
          if (*shared.h != data) failures.fetch_add(1);  // moved while in use
          last = data;
          shared.endUse();
          for (int k = 0; k < 20; ++k) std::this_thread::yield();
        }
        left.fetch_sub(1);
      });
    }
    for (std::thread& t : users) t.join();
    compactions = compactor.compactions();  // counted before it stops: some at least
  }
  HmSetDebugMode(0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(compactions, 0);
  EXPECT_GT(movedBetweenUses.load(), 0) << "no compaction found the shared handle unlocked";
  EXPECT_EQ(HmHGetState(shared.h), 0);
  HmDisposeHandle(shared.h);
}

TEST_F(SharingTest, EachCallOnASharedHandleIsWhole) {
  constexpr int kRecords = 1500;
  struct Record {
    std::uint32_t thread;
    std::uint32_t seq;
  };
  static_assert(sizeof(Record) == 8);
  Handle h = HmNewHandle(0);
  ASSERT_NE(h, nullptr);
  std::atomic<int> left{kThreads};
  std::atomic<int> failures{0};
  {
    const Compactor compactor(left);
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          const Record r{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)};
          // Odd threads insert at the front, even ones append.
          if (t % 2 == 0) {
            if (HmPtrAndHand(&r, h, sizeof r) != 0) failures.fetch_add(1);
          } else {
            InsertHandItem(0, h, sizeof r, &r);
            if (HmMemError() != 0) failures.fetch_add(1);
          }
        }
        left.fetch_sub(1);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(HmGetHandleSize(h), std::uint32_t{kThreads * kRecords * 8});
  std::vector<int> seen(std::size_t{kThreads} * kRecords, 0);
  for (std::uint32_t at = 0; at < HmGetHandleSize(h); at += 8) {
    Record r{};
    std::memcpy(&r, *h + at, sizeof r);
    ASSERT_LT(r.thread, std::uint32_t{kThreads});
    ASSERT_LT(r.seq, std::uint32_t{kRecords});
    ++seen[r.thread * kRecords + r.seq];
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  HmDisposeHandle(h);
}

}  // namespace
}  // namespace hmem::testing
