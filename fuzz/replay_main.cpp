// The fixed-seed replay: runs the committed corpus and regression inputs,
// then inputs generated from a fixed seed until it has replayed the asked
// number of operations or used up its time. Every input is checked against
// the model by the harness; any divergence aborts the process.
//
//   fuzz_replay [--ops N] [--seconds S] [--seed X] [--write-seeds DIR] [FILE|DIR]...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runPath(const std::filesystem::path& path, hmem::fuzz::RunStats& stats) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      // Notes kept beside the inputs are not inputs.
      if (entry.is_regular_file() && entry.path().extension() != ".md") {
        files.push_back(entry.path());
      }
    }
  } else {
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::vector<std::uint8_t> data = readFile(file);
    hmem::fuzz::runInput(data.data(), data.size(), stats);
  }
}

// Inputs of varied length: short ones restart from an empty library often,
// long ones build up many zones and fragmented heaps.
std::vector<std::uint8_t> generated(std::mt19937_64& rng) {
  const auto length = static_cast<std::size_t>(64 + rng() % (rng() % 4 == 0 ? 65536 : 8192));
  std::vector<std::uint8_t> data(length);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t wantOps = 1000000;
  double seconds = 300;
  std::uint64_t seed = 20261222;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--ops") {
      wantOps = std::strtoull(value(), nullptr, 0);
    } else if (arg == "--seconds") {
      seconds = std::strtod(value(), nullptr);
    } else if (arg == "--seed") {
      seed = std::strtoull(value(), nullptr, 0);
    } else if (arg == "--write-seeds") {
      // A small seed corpus for the fuzzer, made from the fixed seed.
      const std::filesystem::path dir = value();
      std::filesystem::create_directories(dir);
      std::mt19937_64 rng(seed);
      for (int k = 0; k < 8; ++k) {
        std::vector<std::uint8_t> data(64u << (k % 5));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        std::ofstream out(dir / ("seed-" + std::to_string(k)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
      }
      return 0;
    } else {
      paths.push_back(arg);
    }
  }

  hmem::fuzz::RunStats stats;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (const std::string& path : paths) runPath(path, stats);
  const std::uint64_t fromFiles = stats.operations;

  std::mt19937_64 rng(seed);
  bool timedOut = false;
  while (stats.operations < wantOps) {
    if (elapsed() > seconds) {
      timedOut = true;
      break;
    }
    const std::vector<std::uint8_t> data = generated(rng);
    hmem::fuzz::runInput(data.data(), data.size(), stats);
  }

  std::printf(
      "replayed %llu operations (%llu from files) in %llu inputs, seed %llu, %.1f s: "
      "0 divergences, %llu full checks, %llu handles purged, %llu calls refused as documented\n",
      static_cast<unsigned long long>(stats.operations), static_cast<unsigned long long>(fromFiles),
      static_cast<unsigned long long>(stats.inputs), static_cast<unsigned long long>(seed),
      elapsed(), static_cast<unsigned long long>(stats.checks),
      static_cast<unsigned long long>(stats.purged),
      static_cast<unsigned long long>(stats.refused));
  if (timedOut) {
    std::printf("stopped by the time limit of %.0f s before %llu operations\n", seconds,
                static_cast<unsigned long long>(wantOps));
  }
  return 0;
}
