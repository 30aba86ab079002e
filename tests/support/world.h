// The end-to-end test world: the shared Samba AD domain controller (test
// data of scripts/samba-dc.sh), a private orvhsmd on its own loopback address
// and the service's port 4433 with an operator and the integration account
// prepared as the manager prepares them, a private base folder with the
// deployment file (scripts/make-deployment.sh) and the settings file
// (trovaconf), and trovasync -c runs as child processes. The world can be
// made for the Windows program under wine: the paths it hands the program
// (the CA files in the deployment file, the base folder) are then named
// through wine's drive Z:, which shows the Unix root.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/deployment.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/samba.h"

namespace trova::testkit {

inline constexpr char kOperator[] = "operador";
inline constexpr char kOperatorPassword[] = "Oper-Senha-123";

// How the service program under test names this machine's files.
enum class ProgramPaths {
  kNative,      // as they are (the Linux program)
  kWineDriveZ,  // "Z:\..." (the Windows program under wine)
};

class World {
 public:
  explicit World(ProgramPaths paths = ProgramPaths::kNative);
  ~World();

  bool ready() const { return ready_; }
  std::string why() const { return why_; }

  SambaFacts& facts() { return facts_; }
  Directory& directory() { return *directory_; }
  SimulatedHsm& hsm() { return hsm_; }
  const Deployment& deployment() const { return deployment_; }
  const std::string& base() const { return base_.path(); }
  std::string productFolder() const;
  std::string logPath() const;
  std::string settingsPath() const;
  // A path of this machine as the service program names it.
  std::string ForProgram(const std::string& path) const;

  // Writes one setting through trovaconf; passwords through set-password.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void SetPassword(const std::string& section, const std::string& plain);
  // Points the service at `groupDn` with the default settings and `policy`.
  void Configure(const std::string& groupDn, const std::string& policy,
                 const std::string& frequency = "");

  // trovasync -c as a child process.
  std::unique_ptr<Child> StartService();
  // Waits until the log holds `count` lines equal to "Label|message" (or,
  // with prefix=true, starting with it); false at the deadline.
  bool WaitForLine(const std::string& line, int count = 1,
                   std::chrono::seconds limit = std::chrono::seconds(90), bool prefix = false);
  std::vector<std::string> Lines() const;
  // Lines of the current run only (after the last "Info|Log iniciado").
  std::vector<std::string> RunLines() const;
  // Empties the log between runs.
  void ClearLog();
  // Runs one whole cycle: start, wait for the reconciliation's separator (or
  // `until`), stop with SIGTERM, wait for the end. Returns the run's lines.
  std::vector<std::string> RunOneCycle(const std::string& until = "");

  // HSM views (as the operator / master / integration account).
  std::map<std::string, bool> HsmUsers();  // name -> blocked
  std::optional<uint32_t> Acl(const std::string& user);
  int32_t Block(const std::string& user, bool block);
  int32_t LoginAs(const std::string& user, const std::string& password);
  // Raw bytes of an object of IntegracaoAD; nullopt when it does not exist.
  std::optional<std::string> ReadObject(const std::string& name);

 private:
  // A session on this world's simulator. The client library trusts one CA
  // file per process, so it is pointed at this simulator's first: another
  // world in the same process may have pointed it at its own.
  int32_t OpenSession(const std::string& user, const std::string& password, OrvSession* s);

  ProgramPaths paths_;
  bool ready_ = false;
  std::string why_;
  SambaFacts facts_;
  std::unique_ptr<Directory> directory_;
  SimulatedHsm hsm_;
  TempDir base_;
  Deployment deployment_;
};

}  // namespace trova::testkit
