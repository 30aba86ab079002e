#include "tests/e2e/wine_session.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace trova::testkit {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

WineSession& TheWine() {
  static WineSession wine;
  return wine;
}

int RunWineTool(const std::vector<std::string>& argv, std::string* output, const Env& extra) {
  TempDir dir;
  Env env = TheWine().env;
  env.insert(extra.begin(), extra.end());
  Child tool(argv, env, dir / "output");
  const int code = tool.Wait(kStartLimit);
  *output = ReadBytes(dir / "output").value_or("");
  return code;
}

void StartWine(const std::string& program) {
  WineSession& wine = TheWine();
  wine.bin = EnvOr("TROVA_WINDOWS_BIN", "");
  if (wine.bin.empty()) {
    wine.problem = "TROVA_WINDOWS_BIN is not set: these tests run the Windows build's " + program +
                   " under wine; run them through scripts/windows-test.sh, which builds it and "
                   "names its folder";
    return;
  }
  if (!std::filesystem::is_regular_file(wine.bin + "/" + program)) {
    wine.problem = "no " + program + " in TROVA_WINDOWS_BIN=" + wine.bin;
    return;
  }
  const std::string prefix =
      EnvOr("WINEPREFIX", std::filesystem::path(wine.bin).parent_path().string() + "/wine-prefix");
  if (!std::filesystem::is_regular_file(prefix + "/system.reg")) {
    wine.problem = "no wine prefix at " + prefix + " (scripts/windows-test.sh makes it)";
    return;
  }
  wine.env = {{"WINEPREFIX", prefix},
              {"WINEDEBUG", EnvOr("WINEDEBUG", "-all")},
              {"WINEDLLOVERRIDES", EnvOr("WINEDLLOVERRIDES", "mscoree,mshtml=")}};
  // `wineserver -p30` starts a server that outlives each program by 30 s
  // (so it stays warm between runs, yet ends even if this process is
  // killed) and ends with 0, or ends with 2 when one already serves the
  // prefix.
  std::string out;
  const int started = RunWineTool({"wineserver", "-p30"}, &out);
  if (started != 0 && started != 2) {
    wine.problem = "wineserver -p ended with " + std::to_string(started) + ": " + out;
    return;
  }
  wine.ownServer = started == 0;
  // The first program of a new server starts wine's own background
  // processes; they detach from it, so this run pays for them, not a test.
  if (wine.ownServer) RunWineTool({"wine", "cmd", "/c", "exit"}, &out);
}

void EndWine() {
  WineSession& wine = TheWine();
  if (!wine.ownServer) return;
  std::string out;
  RunWineTool({"wineserver", "-k"}, &out);
  RunWineTool({"wineserver", "-w"}, &out);
  wine.ownServer = false;
}

}  // namespace trova::testkit
