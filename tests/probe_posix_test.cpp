// The readability probe on POSIX systems never faults and installs no signal
// handler: it reports unreadable pages, and a page that cannot be read does
// not become readable by being asked about.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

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

// Makes every process_vm_readv of this process fail with `error`, as a
// seccomp or container policy (EPERM) or an older kernel (ENOSYS) does.
bool refuseProcessVmReadv(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Run in a child under the filter: what the probe must still tell apart.
// Returns 0, or the number of the first check that failed.
int probeUnderRefusal(int error) {
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 90;
  auto* unreadable = static_cast<char*>(mapped);
  Handle live = HmNewHandle(16);
  Handle empty = HmNewHandle(0);
  if (live == nullptr || empty == nullptr) return 91;
  if (!refuseProcessVmReadv(error)) return 92;
  // The filter is in force: the call itself is refused.
  if (syscall(SYS_process_vm_readv, getpid(), nullptr, 0, nullptr, 0, 0) != -1 || errno != error) {
    return 93;
  }
  Ptr pointsAtUnreadable[1] = {unreadable};
  const struct {
    Handle h;
    std::int32_t expected;
  } cases[] = {
      {live, 1},
      {empty, 1},
      {live, 1},  // again, after the refusal has been remembered
      {reinterpret_cast<Handle>(unreadable), 0},
      {pointsAtUnreadable, 0},
      {nullptr, 0},
  };
  int number = 1;
  for (const auto& c : cases) {
    const int errnoBefore = errno = 1234;
    if (HmIsValidHandle(c.h) != c.expected) return number;
    if (errno != errnoBefore) return 50 + number;  // the host's errno is left alone
    ++number;
  }
  return 0;
}

TEST(ReadabilityProbeTest, AnswersStayRightWhenTheKernelCopyIsRefused) {
  for (const int error : {EPERM, ENOSYS}) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(probeUnderRefusal(error));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the probe faulted under refusal " << error;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "check that failed, with the call refused by errno " << error;
  }
}

}  // namespace
