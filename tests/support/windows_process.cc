/*
 * Turns build paths into Windows form and runs a program to its end with its output captured in
 * temporary files. Files take the output without a reader, so the child cannot block on a full
 * pipe while this thread waits for it. The run is reported through WindowsRun, whether or not the
 * program started.
 */
#include "tests/support/windows_process.h"

#include <windows.h>

#include "common/windows_util.h"
#include "tests/support/files.h"

namespace trova::testkit {

std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = win::WideFromUtf8(path);
  // "/build/app.exe" becomes "Z:\build\app.exe", while "C:/build/app.exe" has a drive already and
  // only gets its slashes turned.
  if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

WindowsRun RunWindowsProgram(std::wstring commandLine, bool mergeErrors) {
  WindowsRun run;
  TempDir dir;
  // The child can write to these files only if the handles are inheritable and CreateProcessW is
  // told to pass them on.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  auto create = [&](const std::string& path) {
    return win::Handle(CreateFileW(win::WideFromNarrow(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  win::Handle out = create(dir / "out");
  win::Handle err = mergeErrors ? win::Handle() : create(dir / "err");
  // A run that never started says why, so the test that compares its output shows it.
  auto failed = [&run](const char* call) {
    run.out = std::string(call) + " failed: " + std::to_string(GetLastError());
    return run;
  };
  if (!out.ok() || (!mergeErrors && !err.ok())) return failed("CreateFileW");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = mergeErrors ? out.get() : err.get();
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the by-value string and its mutable
  // data().
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return failed("CreateProcessW");
  }
  win::Handle child(process.hProcess);
  win::Handle thread(process.hThread);
  // A program that hangs fails its test instead of holding the run.
  if (WaitForSingleObject(child.get(), 60000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 99);
    // TerminateProcess only starts the ending; this wait makes sure the exit code read below is
    // final.
    WaitForSingleObject(child.get(), INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  run.exitCode = static_cast<int>(code);
  out.Reset();
  err.Reset();
  run.out = ReadBytes(dir / "out").value_or("");
  if (!mergeErrors) run.err = ReadBytes(dir / "err").value_or("");
  return run;
}

}  // namespace trova::testkit
