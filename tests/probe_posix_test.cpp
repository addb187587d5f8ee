// The readability probe on POSIX systems never faults and installs no signal
// handler: it reports unreadable pages, and a page that cannot be read does
// not become readable by being asked about.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// A sandbox's answer to one system call: refused with an errno, as a
// seccomp or container policy (EPERM) or an older kernel (ENOSYS) gives it,
// or the process killed on the spot, as a stricter policy does.
struct Policy {
  long call;
  int error;  // 0: kill the process
};

bool enforce(const Policy& policy) {
  const unsigned action =
      policy.error != 0
          ? SECCOMP_RET_ERRNO | (static_cast<unsigned>(policy.error) & SECCOMP_RET_DATA)
          : SECCOMP_RET_KILL_PROCESS;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(policy.call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Uses up every descriptor the process may open.
bool exhaustDescriptors() {
  const rlimit few{32, 32};
  if (setrlimit(RLIMIT_NOFILE, &few) != 0) return false;
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  return errno == EMFILE;
}

// Run in a child under the policy: what the probe must still tell apart.
// Returns 0, or the number of the first check that failed.
int probeUnder(const Policy& policy, bool noDescriptors) {
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 90;
  auto* unreadable = static_cast<char*>(mapped);
  Handle live = HmNewHandle(16);
  Handle empty = HmNewHandle(0);
  if (live == nullptr || empty == nullptr) return 91;
  if (!enforce(policy)) return 92;
  // A refusing filter is in force: the call itself is refused.
  if (policy.error != 0 &&
      (syscall(policy.call, 0, nullptr, 0, nullptr, 0, 0) != -1 || errno != policy.error)) {
    return 93;
  }
  if (noDescriptors && !exhaustDescriptors()) return 94;
  Ptr pointsAtUnreadable[1] = {unreadable};
  const struct {
    Handle h;
    std::int32_t expected;
  } cases[] = {
      {live, 1},
      {empty, 1},
      {live, 1},  // again, after a refusal has been remembered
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

TEST(ReadabilityProbeTest, AnswersStayRightInSandboxes) {
  const struct {
    const char* what;
    Policy policy;
    bool noDescriptors;
  } sandboxes[] = {
      {"the kernel copy refused (EPERM)", {SYS_process_vm_readv, EPERM}, false},
      {"the kernel copy missing (ENOSYS)", {SYS_process_vm_readv, ENOSYS}, false},
      {"killed on the kernel copy", {SYS_process_vm_readv, 0}, false},
      {"the kernel copy refused, no descriptor to spare", {SYS_process_vm_readv, EPERM}, true},
      {"killed on the kernel copy, no descriptor to spare", {SYS_process_vm_readv, 0}, true},
      {"the signal mask call refused (EPERM)", {SYS_rt_sigprocmask, EPERM}, false},
  };
  for (const auto& sandbox : sandboxes) {
    SCOPED_TRACE(sandbox.what);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(probeUnder(sandbox.policy, sandbox.noDescriptors));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "the host died in the probe (signal "
                    << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the number of the check that failed";
  }
}

}  // namespace
