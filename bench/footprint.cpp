// W9: resident memory after most handles are gone. 100,000 live blocks of
// log-uniform 16-8,192 bytes, every byte written, 1,000,000 create+dispose
// churn steps, then 90% of the blocks disposed of at random. Each program
// runs in a child process of its own, started from this binary, and reads
// its resident memory from the system (/proc/self/statm):
//   glibc          malloc+free, then malloc_trim(0)
//   hmem           HmNewHandle+HmDisposeHandle
//   hmem+compact   the same, then HmCompactMem(0), timed against memcpy of
//                  the bytes it moved (block by block, into memory touched
//                  beforehand, and into memory never touched)
//
//   hmem_footprint            runs the three and prints the table
//   hmem_footprint PROGRAM    runs one and prints its figures
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hmem.h"
#include "hmem_compact.h"
#include "support/resident.h"

namespace {

constexpr std::size_t kLive = 100000;
constexpr std::size_t kSteps = 1000000;
constexpr double kMiB = 1024.0 * 1024.0;

using Clock = std::chrono::steady_clock;

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / kMiB;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using hmem::test::residentBytes;

// The same sequence for every program: the sizes of the blocks that fill,
// then for each churn step the slot it replaces and the new size, then the
// order in which the blocks that go at the end go. Drawn as the program
// runs, so that the harness itself holds next to nothing.
class Sequence {
 public:
  std::uint32_t size() { return static_cast<std::uint32_t>(std::exp(logSize_(rng_))); }
  std::uint32_t victim() { return slot_(rng_); }
  std::vector<std::uint32_t> endOrder() {
    std::vector<std::uint32_t> order(kLive);
    for (std::uint32_t i = 0; i < kLive; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    return order;
  }

 private:
  std::mt19937 rng_{9};  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same sequence every run
  std::uniform_real_distribution<double> logSize_{std::log(16.0), std::log(8193.0)};
  std::uniform_int_distribution<std::uint32_t> slot_{0, kLive - 1};
};

struct Figures {
  std::size_t residentStart = 0;  // before the first block
  std::size_t liveBytes = 0;
  std::size_t residentFull = 0;  // after the churn
  std::size_t resident = 0;      // at the end
  double compactSeconds = 0;
  std::size_t movedBytes = 0;
  std::uint32_t given = 0;
  double copyWarmSeconds = 0;
  double copyFreshSeconds = 0;
  std::size_t returnedBytes = 0;  // resident memory the compaction gave back
  double returnPagesSeconds = 0;  // madvise(MADV_DONTNEED) of as many touched bytes
};

// Fills, churns and disposes of 90%, with any allocator; `data` gives a
// block's bytes. Returns the live bytes left.
template <typename T, typename Make, typename Free, typename Data>
std::size_t run(Sequence& q, std::vector<T>& slots, std::vector<std::uint32_t>& sizes, Make make,
                Free release, Data data, Figures& f) {
  slots.resize(kLive);
  sizes.resize(kLive);
  f.residentStart = residentBytes();
  for (std::size_t i = 0; i < kLive; ++i) {
    sizes[i] = q.size();
    slots[i] = make(sizes[i]);
    std::memset(data(slots[i]), static_cast<int>(i), sizes[i]);
  }
  for (std::size_t i = 0; i < kSteps; ++i) {
    const std::uint32_t v = q.victim();
    release(slots[v]);
    sizes[v] = q.size();
    slots[v] = make(sizes[v]);
    std::memset(data(slots[v]), static_cast<int>(i), sizes[v]);
  }
  f.residentFull = residentBytes();
  const std::vector<std::uint32_t> order = q.endOrder();
  const std::size_t going = kLive * 9 / 10;
  for (std::size_t k = 0; k < going; ++k) {
    const std::uint32_t i = order[k];
    release(slots[i]);
    sizes[i] = 0;
  }
  std::size_t live = 0;
  for (std::uint32_t s : sizes) live += s;
  return live;
}

// What the system charges to take back `bytes` of touched memory: a mapping
// that size, written, then handed back with one madvise(MADV_DONTNEED).
double returnPages(std::size_t bytes) {
  if (bytes == 0) return 0;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  std::memset(p, 1, bytes);
  const auto start = Clock::now();
  (void)madvise(p, bytes, MADV_DONTNEED);
  const double s = secondsSince(start);
  munmap(p, bytes);
  return s;
}

// Copies the blocks of the handles that moved, one by one, into `into`.
double copyMoved(const std::vector<Handle>& moved, char* into) {
  const auto start = Clock::now();
  std::size_t at = 0;
  for (Handle h : moved) {
    const std::uint32_t n = HmGetHandleSize(h);
    std::memcpy(into + at, *h, n);
    at += n;
  }
  const double s = secondsSince(start);
  volatile char sink = into[at / 2];
  (void)sink;
  return s;
}

Figures runOne(const std::string& program) {
  Sequence q;
  Figures f;
  std::vector<std::uint32_t> sizes;
  if (program == "glibc") {
    std::vector<void*> slots;
    f.liveBytes = run(
        q, slots, sizes, [](std::uint32_t n) { return std::malloc(n); }, std::free,
        [](void* p) { return static_cast<char*>(p); }, f);
    malloc_trim(0);
    f.resident = residentBytes();
    return f;
  }
  std::vector<Handle> slots;
  f.liveBytes = run(
      q, slots, sizes, HmNewHandle, [](Handle h) { HmDisposeHandle(h); },
      [](Handle h) { return *h; }, f);
  if (program == "hmem") {
    f.resident = residentBytes();
    return f;
  }
  std::vector<Handle> live;
  std::vector<Ptr> before;
  for (std::size_t i = 0; i < kLive; ++i) {
    if (sizes[i] == 0) continue;
    live.push_back(slots[i]);
    before.push_back(*slots[i]);
  }
  const std::size_t residentBefore = residentBytes();
  const auto start = Clock::now();
  f.given = HmCompactMem(0);
  f.compactSeconds = secondsSince(start);
  f.resident = residentBytes();
  f.returnedBytes = residentBefore > f.resident ? residentBefore - f.resident : 0;
  std::vector<Handle> moved;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (*live[i] == before[i]) continue;
    moved.push_back(live[i]);
    f.movedBytes += HmGetHandleSize(live[i]);
  }
  // The copies come after the resident figure, so they do not count in it.
  std::vector<char> warm(f.movedBytes + 1, 1);
  f.copyWarmSeconds = copyMoved(moved, warm.data());
  char* fresh = static_cast<char*>(std::malloc(f.movedBytes + 1));  // fresh pages from the system
  f.copyFreshSeconds = copyMoved(moved, fresh);
  std::free(fresh);
  f.returnPagesSeconds = returnPages(f.returnedBytes);
  return f;
}

void print(const Figures& f) {
  std::printf("%zu %zu %zu %zu %.9f %zu %u %.9f %.9f %zu %.9f\n", f.residentStart, f.liveBytes,
              f.residentFull, f.resident, f.compactSeconds, f.movedBytes, f.given,
              f.copyWarmSeconds, f.copyFreshSeconds, f.returnedBytes, f.returnPagesSeconds);
}

// Runs `program` in a child started from this binary and reads its line.
bool runChild(const char* self, const char* program, Figures& f) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(program), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return false;
  }
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  // The figures print() wrote, in its order.
  const char* at = text.c_str();
  char* end = nullptr;
  auto size = [&] {
    const auto v = static_cast<std::size_t>(std::strtoull(at, &end, 10));
    at = end;
    return v;
  };
  auto seconds = [&] {
    const double v = std::strtod(at, &end);
    at = end;
    return v;
  };
  f.residentStart = size();
  f.liveBytes = size();
  f.residentFull = size();
  f.resident = size();
  f.compactSeconds = seconds();
  f.movedBytes = size();
  f.given = static_cast<std::uint32_t>(size());
  f.copyWarmSeconds = seconds();
  f.copyFreshSeconds = seconds();
  f.returnedBytes = size();
  f.returnPagesSeconds = seconds();
  return f.resident != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    print(runOne(argv[1]));
    return 0;
  }
  const char* self = "/proc/self/exe";
  Figures glibc;
  Figures plain;
  Figures compact;
  if (!runChild(self, "glibc", glibc) || !runChild(self, "hmem", plain) ||
      !runChild(self, "hmem+compact", compact)) {
    (void)std::fprintf(stderr, "a child failed\n");
    return 1;
  }
  const double live = mib(compact.liveBytes);
  const double cap = 1.5 * live + 10;
  std::printf("W9 footprint: %zu live blocks 16-8,192 bytes, %zu churn steps, 90%% disposed\n",
              kLive, kSteps);
  std::printf("%-24s %10s %10s %10s  %s\n", "program", "start MiB", "full MiB", "end MiB", "goal");
  std::printf("%-24s %10.1f %10.1f %10.1f  live bytes: %.1f MiB\n", "glibc, malloc_trim(0)",
              mib(glibc.residentStart), mib(glibc.residentFull), mib(glibc.resident), live);
  std::printf("%-24s %10.1f %10.1f %10.1f  <= glibc's %.1f: %s\n", "hmem", mib(plain.residentStart),
              mib(plain.residentFull), mib(plain.resident), mib(glibc.resident),
              plain.resident <= glibc.resident ? "met" : "missed");
  std::printf("%-24s %10.1f %10.1f %10.1f  <= 1.5 x live + 10 = %.1f: %s\n", "hmem, HmCompactMem",
              mib(compact.residentStart), mib(compact.residentFull), mib(compact.resident), cap,
              mib(compact.resident) <= cap ? "met" : "missed");
  const double movedMiB = mib(compact.movedBytes);
  const double ms = compact.compactSeconds * 1e3;
  const double warm = compact.copyWarmSeconds * 1e3;
  const double fresh = compact.copyFreshSeconds * 1e3;
  const double back = compact.returnPagesSeconds * 1e3;
  std::printf(
      "HmCompactMem: %.2f ms; %.1f MiB moved, %.1f MiB of zones given back, resident memory "
      "%.1f MiB lower\n",
      ms, movedMiB, mib(compact.given), mib(compact.returnedBytes));
  std::printf("  memcpy of the moved blocks into touched memory   %7.2f ms  (%.2fx)\n", warm,
              ms / warm);
  std::printf(
      "  memcpy of the moved blocks into fresh memory     %7.2f ms  (%.2fx)  goal <= 2x: %s\n",
      fresh, ms / fresh, ms <= 2 * fresh ? "met" : "missed");
  std::printf("  the same, and madvise of the resident drop       %7.2f ms  (%.2fx)\n",
              fresh + back, ms / (fresh + back));
  return 0;
}
