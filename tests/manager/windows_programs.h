// Programs of the Windows build run from a Windows test: their paths as
// Windows paths, a run with standard output and error kept apart, and the
// deployment file they accept.
// Test-only; for the thread that runs the test.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/windows_util.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova::testkit {

// A path CMake gave (a Unix path when cross-built) as a Windows path that
// holds from any current folder: wine shows the Unix root as drive Z:.
inline std::wstring WindowsPath(const std::string& path) {
  std::wstring wide = win::WideFromUtf8(path);
  if (!wide.empty() && wide[0] == L'/') wide = L"Z:" + wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (words without blanks), standard output and
// error into files; a program that hangs is ended after a minute.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ProgramRun run;
  testkit::TempDir dir;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  auto create = [&](const std::string& path) {
    return win::Handle(CreateFileW(win::WideFromNarrow(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  win::Handle out = create(dir / "out");
  win::Handle err = create(dir / "err");
  if (!out.ok() || !err.ok()) return run;
  std::wstring command = L"\"" + WindowsPath(program) + L"\"";
  for (const std::string& arg : args) command += L" " + win::WideFromUtf8(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return run;
  }
  win::Handle child(process.hProcess);
  win::Handle thread(process.hThread);
  if (WaitForSingleObject(child.get(), 60000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 99);
    WaitForSingleObject(child.get(), INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  run.exitCode = static_cast<int>(code);
  out.Reset();
  err.Reset();
  run.out = testkit::ReadBytes(dir / "out").value_or("");
  run.err = testkit::ReadBytes(dir / "err").value_or("");
  return run;
}

// The deployment file of `base` (WriteDeploymentFile's values), private as
// the programs make their own files: a file the test writes itself is
// readable by all under wine, and the programs refuse it.
inline bool WritePrivateDeployment(const ProductBase& base) {
  base.WriteDeployment();
  const std::string path = ProductFolder(base.path()) + "/deployment.ini";
  return WriteFileAtomically(path, ReadBytes(path).value_or(""), FileAccess::kPrivate).ok();
}

}  // namespace trova::testkit
