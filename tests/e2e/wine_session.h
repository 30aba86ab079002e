// Wine for the Linux-side tests that run the Windows build's programs: the
// program folder from TROVA_WINDOWS_BIN, the prefix from WINEPREFIX
// (scripts/windows-test.sh sets both), the variables every wine run gets,
// and one persistent wine server for a whole suite: a server already
// serving the prefix (the script's) is used, else the suite starts one and
// ends it, with every wine process of the prefix, when it is done.
//
// Test-only; one suite at a time per process (not thread-safe).
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace trova::testkit {

struct WineSession {
  std::string bin;         // the Windows build's program folder
  Env env;                 // WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES
  std::string problem;     // why wine cannot be used; empty when it can
  bool ownServer = false;  // the suite started the wine server and ends it
};

WineSession& TheWine();

// Checks TROVA_WINDOWS_BIN (it must hold `program`, "trovasync.exe" say)
// and the prefix, and makes sure a wine server serves the prefix; sets
// TheWine().problem when something is missing.
void StartWine(const std::string& program);
// Ends the wine server when StartWine started it.
void EndWine();

// Runs a wine tool to its end; its exit code, its output in `output`. The
// output goes to a file, not to a pipe: the background processes it may
// start (the server, wine's own services) would hold a pipe open long after
// the tool has ended. `extra` adds variables to the wine run's own.
int RunWineTool(const std::vector<std::string>& argv, std::string* output, const Env& extra = {});

}  // namespace trova::testkit
