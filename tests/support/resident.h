// Resident bytes of this process, as the kernel counts them
// (/proc/self/statm), for the footprint test and the footprint benchmark.
// 0 when the figure cannot be read.
#ifndef HMEM_TESTS_RESIDENT_H
#define HMEM_TESTS_RESIDENT_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace hmem::test {

inline std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  (void)std::fclose(f);
  if (!read) return 0;
  // The total size, then the resident pages.
  char* rest = nullptr;
  (void)std::strtoul(line, &rest, 10);
  const unsigned long resident = std::strtoul(rest, nullptr, 10);
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace hmem::test

#endif  // HMEM_TESTS_RESIDENT_H
