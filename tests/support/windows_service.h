// trovasync.exe under the Windows service control manager for one test: the
// product's folder and deployment file below the machine's Program Files
// folder (a service does not inherit the test's environment, so that is
// where the program looks; TROVA_BASE_DIR is unset for the object's life so
// the test process looks there too), the built program copied with the
// libraries it loads into a test folder whose name has spaces, as Program
// Files has, and what tests ask the manager about the service trovasync.
//
// When the object goes, a service trovasync is stopped (its process ended
// if it does not stop), deleted, and the product's folder removed; only
// when Prepare made them, so a real installation is never touched.
// Test-only; for the thread that runs the test.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/windows_util.h"
#include "tests/support/files.h"

namespace trova::testkit {

// How long a service may take to reach a state.
inline constexpr std::chrono::seconds kServiceStateLimit{30};

struct ProgramRun {
  std::string out;  // standard output, CR LF read as LF
  int exitCode = -1;
};

// Runs `program` with one argument and reads what it prints.
ProgramRun RunProgram(const std::string& program, const std::string& argument);

// The service's status; all zero (and `*ok` false when given) when it
// cannot be read.
SERVICE_STATUS_PROCESS ServiceStatus(SC_HANDLE service, bool* ok = nullptr);
// Polls until the service reports `state`; false after kServiceStateLimit.
bool WaitForServiceState(SC_HANDLE service, DWORD state);

class TrovasyncUnderTest {
 public:
  enum class Prepared {
    kReady,
    kOccupied,  // a service trovasync or the product's folder is here already
    kFailed,    // see why()
  };

  TrovasyncUnderTest();
  ~TrovasyncUnderTest();
  TrovasyncUnderTest(const TrovasyncUnderTest&) = delete;
  TrovasyncUnderTest& operator=(const TrovasyncUnderTest&) = delete;

  // Makes the product's folder with its deployment file and copies the
  // built program `built` (a path CMake gave) with the DLLs beside it.
  Prepared Prepare(const std::string& built);
  const std::string& why() const { return why_; }

  // The copied program's full path, as the program itself reports it.
  const std::string& program() const { return program_; }
  // The machine's Program Files folder.
  const std::string& base() const { return base_; }
  SC_HANDLE manager() const { return manager_.get(); }
  // The service trovasync; a handle that is not ok() (GetLastError says
  // why) when it cannot be opened.
  win::ServiceHandle OpenOurService(DWORD access) const;
  // The manager drops a deleted service once it has stopped and the last
  // handle to it is closed; false when it is still there after
  // kServiceStateLimit.
  bool WaitUntilGone() const;

  // Holds the running service's process so that its end and exit code can
  // be seen; false (GetLastError says why) when it cannot be opened.
  bool KeepServiceProcess(SC_HANDLE service);
  // The kept process's exit code once it has ended; nullopt when none was
  // kept or it did not end within kServiceStateLimit.
  std::optional<DWORD> WaitForServiceProcess();

  // The service log's complete lines as "Label|message".
  std::vector<std::string> Log() const;

 private:
  ScopedEnv noBase_{"TROVA_BASE_DIR", std::nullopt};
  win::ServiceHandle manager_;
  std::string base_, vendorFolder_, caFile_, program_, why_;
  bool ownsProductFolder_ = false;
  TempDir programs_;
  win::Handle serviceProcess_;
};

}  // namespace trova::testkit
