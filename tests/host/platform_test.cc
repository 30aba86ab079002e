// The host's process settings, each checked in a child process so that the
// test process keeps its own priority and dump settings.
#include "service/host/platform.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/process_privacy.h"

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

// Keys whose sequences begin with an Escape byte must not stop a console
// run; the Escape key itself must, wherever it sits in what is pending.
TEST(ScanForLoneEscape, OnlyTheEscapeKeyCounts) {
  using host::EscapeScan;
  struct Case {
    const char* name;
    std::string input;
    EscapeScan expected;
  };
  const Case cases[] = {
      {"nothing", "", EscapeScan::kNone},
      {"letters", "abc", EscapeScan::kNone},
      {"escape alone, nothing after yet", "\x1b", EscapeScan::kPending},
      {"arrow up", "\x1b[A", EscapeScan::kNone},
      {"F5", "\x1b[15~", EscapeScan::kNone},
      {"ctrl+arrow", "\x1b[1;5C", EscapeScan::kNone},
      {"F1 (SS3)", "\x1bOP", EscapeScan::kNone},
      {"alt+x", "\x1bx", EscapeScan::kNone},
      {"two arrows", "\x1b[A\x1b[B", EscapeScan::kNone},
      {"escape then arrow", "\x1b\x1b[A", EscapeScan::kLone},
      {"arrow then escape", "\x1b[A\x1b", EscapeScan::kPending},
      {"escape twice", "\x1b\x1b", EscapeScan::kLone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::ScanForLoneEscape(c.input), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace trova
