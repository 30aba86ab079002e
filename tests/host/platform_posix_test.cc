// The host's process settings, each checked in a child process so that the
// test process keeps its own priority and dump settings.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/process_privacy.h"
#include "service/host/platform.h"

namespace trova {
namespace {

// Runs `body` in a child; its exit code is the result (0 success).
int InChild(int (*body)(int), int argument) {
  pid_t pid = fork();
  if (pid == 0) _exit(body(argument));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Starts at `start`, lowers, and returns the nice value reached.
int NiceAfterLowering(int start) {
  if (setpriority(PRIO_PROCESS, 0, start) != 0) return 99;
  if (!host::LowerProcessPriority()) return 98;
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? now : 97;
}

TEST(LowerProcessPriority, TenStepsDownAndNeverUp) {
  struct Case {
    int start;
    int expected;
  };
  // An administrator who started the service at 19 keeps 19.
  const Case cases[] = {{0, 10}, {5, 15}, {12, 19}, {19, 19}};
  for (const Case& c : cases) {
    EXPECT_EQ(InChild(NiceAfterLowering, c.start), c.expected) << "start " << c.start;
  }
}

int DumpSettingsAfterProtection(int) {
  if (!KeepSecretsOutOfCoreDumps()) return 1;
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) return 3;
  return 0;
}

TEST(KeepSecretsOutOfCoreDumps, NotDumpableAndNoCoreFile) {
  EXPECT_EQ(InChild(DumpSettingsAfterProtection, 0), 0);
}

}  // namespace
}  // namespace trova
