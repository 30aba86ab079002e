// cycle_bench on Windows: the measuring part (cycle_phases.h) on peers and
// files that another program prepared. The Samba DC and the HSM simulator
// are Linux programs, so the Linux cycle_bench (`cycle_bench --wine DIR N`,
// see scripts/windows-bench.sh) makes the group, the simulator and the base
// folder, and runs this program under wine with TROVA_BASE_DIR naming that
// folder. The directory floor is the Linux ldapsearch timed there (given
// here, one figure per cycle; no ldapsearch runs on Windows) plus
// orvtool.exe list-users, the Windows tool, timed here after each cycle as
// master (password in the environment variable BENCH_PW). The peak memory
// is this process's peak working set.
//
//   cycle_bench.exe N --ldapsearch-seconds FIRST SECOND
#include <winsock2.h>
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/engine/cycle_phases.h"
#include "common/deployment.h"
#include "common/settings.h"
#include "common/windows_util.h"
#include "hsmsession/hsm_session.h"
#include "tests/support/windows_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The folder of this program, where orvtool.exe lies too.
std::wstring ProgramFolder() {
  wchar_t self[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// One `orvtool.exe list-users` as master, seconds.
double TimeOrvtoolList() {
  trova::HsmSettings login;
  trova::LoadHsmSettings(login);
  const std::wstring command = L"\"" + ProgramFolder() + L"orvtool.exe\" --host " +
                               trova::win::WideFromUtf8(login.host) + L" --port " +
                               std::to_wstring(trova::kHsmPort) + L" --ca \"" +
                               trova::win::WideFromNarrow(trova::CurrentDeployment().hsmCaFile) +
                               L"\" --user master --password-env BENCH_PW list-users";
  const auto t = Clock::now();
  const trova::testkit::WindowsRun run = trova::testkit::RunWindowsProgram(command, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
  if (run.exitCode != 0) std::fprintf(stderr, "cycle_bench: orvtool failed: %s\n", run.out.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[2]) != "--ldapsearch-seconds") {
    std::fprintf(stderr, "uso: cycle_bench.exe N --ldapsearch-seconds PRIMEIRO SEGUNDO\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const double search[] = {std::atof(argv[3]), std::atof(argv[4])};
  int cycle = 0;
  const int code = trova::bench::RunCycleBench(n, [&search, &cycle] {
    const double searched = search[std::min(cycle++, 1)];
    return trova::bench::DirectoryFloor{searched, TimeOrvtoolList()};
  });
  if (code != 0) return code;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
    std::printf("peak working set (cycle_bench.exe): %.1f MB\n",
                static_cast<double>(memory.PeakWorkingSetSize) / (1024.0 * 1024.0));
  }
  std::fflush(stdout);
  return 0;
}
