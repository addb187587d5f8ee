// W10: what linking the library costs a program that starts, makes one
// handle and one pointer block, and ends: the tiny program with the
// library against the same program without it, started over and over,
// rounds interleaved. Goal: within 1.05x.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compare.h"

extern char** environ;

namespace hmem::bench {
namespace {

constexpr int kStartsPerRound = 20;

// Starts `program` kStartsPerRound times, one after another; nanoseconds
// per start, or a huge figure if a start failed.
double startRound(const char* program) {
  const auto start = Clock::now();
  for (int i = 0; i < kStartsPerRound; ++i) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) return 1e18;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return 1e18;
    }
  }
  return nanosSince(start) / kStartsPerRound;
}

void W10(benchmark::State& state) {
  compare(
      state, "W10 process start, one handle + one Ptr", "the program without hmem", "<= 1.05x",
      [] { return startRound(HMEM_START_WITH); }, [] { return startRound(HMEM_START_WITHOUT); },
      "ns per start");
}
BENCHMARK(W10)->Iterations(15)->UseManualTime();

}  // namespace
}  // namespace hmem::bench
