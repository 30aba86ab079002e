/*
 * Installs a copy of the built program's files for one test and cleans up the service and the
 * folders afterwards. Prepare first checks that nothing of the product is on the machine, then
 * claims ownership and creates the folders; the destructor acts only on that claim. Tests register
 * and start the service themselves through manager() and program(). State changes in the service
 * manager are not immediate, so the waits for them share PollFor and its time limit.
 */
#include "tests/support/windows_service.h"

#include <filesystem>
#include <thread>

#include "common/folder.h"
#include "common/text.h"
#include "service/host/install.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"
#include "tests/support/windows_process.h"

namespace trova::testkit {
namespace {

using namespace std::chrono_literals;

std::wstring ServiceNameW() {
  return win::WideFromUtf8(kServiceName);
}

// The full path as the program itself reports it (GetModuleFileNameW).
std::string FullPath(const std::string& path) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(win::WideFromNarrow(path).c_str(), MAX_PATH, full, nullptr);
  return win::NarrowFromWide(std::wstring(full, length));
}

// Tries `done` at once and then about every 50 ms. A state reached during the last sleep before
// the deadline is not looked at again.
template <typename Done>
bool PollFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kServiceStateLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::string& argument) {
  // Only the program is quoted, so an argument with spaces reaches it as several arguments.
  const WindowsRun run = RunWindowsProgram(L"\"" + win::WideFromNarrow(program) + L"\" " +
                                           win::WideFromNarrow(argument));
  ProgramRun result;
  result.exitCode = run.exitCode;
  // Every CR is dropped, not just one before LF: "a\r\nb\r\n" becomes "a\nb\n".
  for (char c : run.out) {
    if (c != '\r') result.out += c;
  }
  return result;
}

SERVICE_STATUS_PROCESS ServiceStatus(SC_HANDLE service, bool* ok) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const bool read = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                         reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
  // A failed query leaves no partly filled fields behind, so callers that pass no `ok` see process
  // id 0.
  if (!read) status = SERVICE_STATUS_PROCESS{};
  if (ok != nullptr) *ok = read;
  return status;
}

bool WaitForServiceState(SC_HANDLE service, DWORD state) {
  return PollFor([&] {
    bool ok = false;
    // `ok` stands on the right of && because it is set by the call on the left; without it, a
    // failed read would pass for a match if `state` were 0.
    return ServiceStatus(service, &ok).dwCurrentState == state && ok;
  });
}

TrovasyncUnderTest::TrovasyncUnderTest()
    : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}

TrovasyncUnderTest::Prepared TrovasyncUnderTest::Prepare(const std::string& built) {
  if (!manager_.ok()) {
    why_ = "OpenSCManager: " + std::to_string(GetLastError());
    return Prepared::kFailed;
  }
  base_ = NarrowText(ResolveProgramFilesFolder());
  vendorFolder_ = base_ + "\\Orvane Networks";
  caFile_ = base_ + "\\ca.pem";
  // All three are checked before anything is created. Returning here leaves ownsProductFolder_
  // false, so the destructor touches neither the service nor the files found.
  if (OpenOurService(SERVICE_QUERY_STATUS).ok() || std::filesystem::exists(vendorFolder_) ||
      std::filesystem::exists(caFile_)) {
    why_ = "trovasync or its folder is on this machine already and is left alone";
    return Prepared::kOccupied;
  }
  // Set before the first folder is made, so a failure further down still gets its partial work
  // removed.
  ownsProductFolder_ = true;
  MakeProductFolders(base_, true);
  WriteDeploymentFile(base_);
  const std::string folder = programs_ / "Programa de teste";
  std::filesystem::create_directories(folder);
  program_ = FullPath(folder + "\\trovasync.exe");
  const std::filesystem::path source(WindowsPath(built));
  // TRUE makes the copy fail rather than replace an existing file.
  if (!CopyFileW(source.c_str(), win::WideFromNarrow(program_).c_str(), TRUE)) {
    why_ = "CopyFile: " + std::to_string(GetLastError());
    return Prepared::kFailed;
  }
  // With the libraries it loads from its own folder (orvclient.dll).
  for (const auto& entry : std::filesystem::directory_iterator(source.parent_path())) {
    if (entry.path().extension() == ".dll") {
      std::filesystem::copy_file(entry.path(),
                                 std::filesystem::path(folder) / entry.path().filename());
    }
  }
  return Prepared::kReady;
}

// The order matters: stop the service, delete it, close the handle, wait for the manager and the
// process, and only then remove the files, since Windows does not normally delete files a running
// process holds open.
TrovasyncUnderTest::~TrovasyncUnderTest() {
  if (!ownsProductFolder_) return;
  win::ServiceHandle service = OpenOurService(SERVICE_ALL_ACCESS);
  if (service.ok()) {
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    // A service that does not stop (the case failed) must not outlive
    // the test.
    if (!WaitForServiceState(service.get(), SERVICE_STOPPED)) {
      const DWORD pid = ServiceStatus(service.get()).dwProcessId;
      // A process kept by KeepServiceProcess is used as it is; otherwise the id from the manager
      // is opened, where 0 means there is no process.
      if (!serviceProcess_.ok() && pid != 0) {
        serviceProcess_ = win::Handle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
      }
      if (serviceProcess_.ok()) TerminateProcess(serviceProcess_.get(), 1);
    }
    DeleteService(service.get());
  }
  // This handle would itself keep the deleted service in the manager, and WaitUntilGone would run
  // to its limit.
  service.Reset();
  WaitUntilGone();
  WaitForServiceProcess();
  // Removal errors go into this code because an exception must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(vendorFolder_, ignored);
  std::filesystem::remove(caFile_, ignored);
}

win::ServiceHandle TrovasyncUnderTest::OpenOurService(DWORD access) const {
  return win::ServiceHandle(OpenServiceW(manager_.get(), ServiceNameW().c_str(), access));
}

bool TrovasyncUnderTest::WaitUntilGone() const {
  return PollFor([&] {
    // A failed open alone proves nothing, as it may also mean denied access; only this error code
    // says that the service is gone.
    return !OpenOurService(SERVICE_QUERY_STATUS).ok() &&
           GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  });
}

bool TrovasyncUnderTest::KeepServiceProcess(SC_HANDLE service) {
  const DWORD pid = ServiceStatus(service).dwProcessId;
  // Call this while the service runs: a stopped one reports process id 0, which cannot be opened.
  // The handle keeps the exit code readable after the process has ended.
  serviceProcess_ = win::Handle(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
  return serviceProcess_.ok();
}

std::optional<DWORD> TrovasyncUnderTest::WaitForServiceProcess() {
  if (!serviceProcess_.ok()) return std::nullopt;
  const DWORD limit = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kServiceStateLimit).count());
  // On a timeout the handle is kept, so a later call can wait again and the destructor can still
  // end the process.
  if (WaitForSingleObject(serviceProcess_.get(), limit) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(serviceProcess_.get(), &code);
  // The handle is given up once the code is read, so a second call returns nullopt.
  serviceProcess_.Reset();
  return code;
}

std::vector<std::string> TrovasyncUnderTest::Log() const {
  return LogMessages(LogPathBelow(base_));
}

}  // namespace trova::testkit
