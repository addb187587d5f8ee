// The readability probe on POSIX systems never faults and installs no signal
// handler: it reports unreadable pages, and a page that cannot be read does
// not become readable by being asked about.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "hmem.h"

namespace {

TEST(ReadabilityProbeTest, UnreadablePagesAreRefusedWithoutASignal) {
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* page = static_cast<char*>(mapped);

  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  EXPECT_EQ(HmIsValidHandle(reinterpret_cast<Handle>(page)), 0);
  Ptr record[1] = {page};
  EXPECT_EQ(HmIsValidHandle(record), 0);
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler) << "the probe changed the SIGSEGV handler";

  ASSERT_EQ(mprotect(page, pageSize, PROT_READ), 0);
  EXPECT_EQ(HmIsValidHandle(record), 1);
  munmap(page, pageSize);
}

}  // namespace
