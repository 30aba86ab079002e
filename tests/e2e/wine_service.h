// trovasync.exe as a service of the wine prefix's service control manager,
// with an end-to-end world's settings, for one test. A service the manager
// starts does not inherit the test's environment, so it finds its files as
// on Windows: in the product folder below the registry's ProgramFilesDir
// ("C:\Program Files", the prefix's drive_c/Program Files). The world must
// name its paths through drive Z: (its deployment file's CA paths are then
// Windows paths already).
//
// Prepare moves whatever stands at the prefix's "Program Files/Orvane
// Networks" aside (into the prefix's root, where no Windows program looks),
// places the world's deployment and settings files in the product folder
// (0600, the privacy wine shows as owner-only), with an empty data folder,
// and copies trovasync.exe with the DLLs beside it into a folder whose name
// has a blank. The object's end, whatever the test's outcome, stops the
// service (ending its process when it does not stop), removes it, removes
// the folder it placed and puts back what it moved aside, so the other
// tests of the prefix (the installer's, the service tests) find it as they
// left it. A run that died midway left its aside folder behind: the next
// Prepare puts it back first. A service trovasync that was installed before
// is never touched: Prepare refuses.
//
// Needs StartWine to have succeeded. Test-only; for the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/world.h"

namespace trova::testkit {

class WineService {
 public:
  explicit WineService(World& world);
  ~WineService();
  WineService(const WineService&) = delete;
  WineService& operator=(const WineService&) = delete;

  // False when the prefix cannot be prepared; why() says why.
  bool Prepare();
  const std::string& why() const { return why_; }

  // The copied program's path as Windows names it (drive Z:).
  const std::string& program() const { return program_; }
  // The prefix's product folder and the service log in it (Linux paths).
  const std::string& productFolder() const { return productFolder_; }
  std::string logPath() const { return productFolder_ + "/data/trovasync.log"; }

  // Runs the copied program with one switch (-i, -d); its exit code, what
  // it printed in *output.
  int RunProgram(const std::string& flag, std::string* output);
  // Runs `sc <verb> trovasync`; its exit code, its output in *output.
  int Sc(const std::string& verb, std::string* output);
  // The state `sc query` shows ("RUNNING", "STOPPED", ...); "" when the
  // manager knows no service trovasync, "?" when the answer has no state.
  std::string State();
  // Polls State() until it is `state`; false at the deadline.
  bool WaitForState(const std::string& state, std::chrono::seconds limit);

  // The service log's complete lines as "Label|message".
  std::vector<std::string> Log() const;
  // Polls the log until `done(lines)` holds; false at the deadline.
  bool WaitForLog(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::seconds limit) const;

 private:
  void PutBack();

  World& world_;
  ScopedEnv noBase_{"TROVA_BASE_DIR", std::nullopt};
  std::string vendorFolder_, productFolder_, aside_, program_, why_;
  bool owns_ = false;
  TempDir programs_;
};

}  // namespace trova::testkit
