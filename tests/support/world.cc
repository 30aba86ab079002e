/*
 * Builds a complete test environment from the Samba DC's facts, an HSM simulator, a deployment
 * file and the HSM accounts, then runs trovasync against it. The constructor goes through these
 * steps in order and stops at the first failure with the reason in why_; ready_ is set only at the
 * end. A test then calls Configure, starts the service or RunOneCycle, and compares the log with
 * the HSM's state. The programs run as child processes that find their files through
 * TROVA_BASE_DIR, while the HSM queries log in from the test process itself.
 */
#include "tests/support/world.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "orvclient/orvclient.h"
#include "tests/support/product_base.h"
#include "tests/support/wait.h"

namespace trova::testkit {
namespace {

// Data callback for OrvReadFile: it adds each piece to the std::string that ReadObject passes as
// the context, so an object may arrive in several calls.
int32_t Append(const uint8_t* bytes, uint32_t count, void* context, int32_t) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
  return 0;
}

// Grant word the manager gives the operator on the integration account.
uint32_t GrantWord(uint32_t current) {
  // Clears bit 0x400 and the low four bits, then sets the low four; other bits survive. 0 becomes
  // 0xF, and 0x4F5 becomes 0xFF.
  return (current & ~0x40Fu) | 0xFu;
}

}  // namespace

World::World(ProgramPaths paths) : paths_(paths) {
  if (!facts_.ok()) {
    why_ = "no Samba DC facts at " + SambaFacts::Path();
    return;
  }
  directory_ = std::make_unique<Directory>(facts_);
  if (!hsm_.initialized() || !hsm_.StartOnPort(4433)) {
    why_ = "orvhsmd did not start: " + hsm_.Log();
    return;
  }
  OrvInitialize(0);
  OrvSetTrustFile(hsm_.caFile().c_str());

  std::filesystem::create_directories(productFolder() + "/data");
  std::string output;
  // The CA paths are written in the form the service reads, which differs from this process's form
  // when the service runs under wine. The file is then loaded here too, because the steps below
  // need its integration password.
  int rc = RunCommand(
      {TROVA_SCRIPTS_DIR "/make-deployment.sh", "--directory-ca",
       ForProgram(facts_.Get("SAMBA_DC_CA_FILE")), "--hsm-ca", ForProgram(hsm_.caFile()),
       "--support-email", "suporte@example.com.br", "--support-messenger", "orvane.suporte"},
      {{"TROVA_BASE_DIR", base()}}, &output);
  DeploymentError error;
  if (rc != 0 || !LoadDeploymentFile(productFolder() + "/deployment.ini", &deployment_, &error)) {
    why_ = "deployment file: " + output + error.ForLog();
    return;
  }

  // The operator, then the integration account and its grant, as the
  // manager's HSM check prepares them.
  if (hsm_.CreateUser(kOperator, kOperatorPassword, 0xFF) != ORV_OK) {
    why_ = "cannot create the operator";
    return;
  }
  OrvSession s = nullptr;
  if (hsm_.Open(kOperator, kOperatorPassword, &s) != ORV_OK) {
    why_ = "operator cannot log in";
    return;
  }
  UserRecord account{};
  // The record starts zeroed and the copy stops one byte short of the field, so the name stays
  // terminated.
  std::strncpy(account.name, "IntegracaoAD", sizeof account.name - 1);
  // Copies exactly eight bytes without a terminator, so the integration password must have at
  // least that many.
  std::memcpy(account.password, deployment_.integrationPassword.data(), 8);
  account.permissions = 0x4F;
  int32_t created = OrvCreateUser(s, account);
  // The session closes before the result is checked, so the failure path does not leave it open.
  OrvCloseSession(&s, 0);
  if (created != ORV_OK) {
    why_ = "cannot create IntegracaoAD: " + std::to_string(created);
    return;
  }
  // The grant on the integration account is given from that account's own session and names the
  // operator, so the account must exist and accept its password first.
  if (hsm_.Open("IntegracaoAD", deployment_.integrationPassword, &s) != ORV_OK) {
    why_ = "IntegracaoAD cannot log in";
    return;
  }
  uint32_t word = 0;
  OrvGetUserAcl(s, kOperator, &word);
  UserRecord grant{};
  std::strncpy(grant.name, kOperator, sizeof grant.name - 1);
  grant.permissions = GrantWord(word);
  int32_t granted = OrvSetUserParam(s, ORV_PARAM_GRANT, &grant, sizeof grant, 0);
  OrvCloseSession(&s, 0);
  if (granted != ORV_OK) {
    why_ = "grant refused: " + std::to_string(granted);
    return;
  }
  // Reached only when each step above succeeded.
  ready_ = true;
}

World::~World() {
  hsm_.Stop();
}

std::string World::productFolder() const {
  return ProductFolder(base());
}
std::string World::logPath() const {
  return LogPathBelow(base());
}
std::string World::settingsPath() const {
  return productFolder() + "/trovasync.ini";
}

std::string World::ForProgram(const std::string& path) const {
  if (paths_ == ProgramPaths::kNative) return path;
  // "/tmp/a/ca.pem" becomes "Z:\tmp\a\ca.pem"; the path must be absolute for the drive prefix to
  // make sense.
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

void World::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::string output;
  int rc = RunCommand({TROVACONF_PATH, "set", section, key, value}, {{"TROVA_BASE_DIR", base()}},
                      &output);
  if (rc != 0) throw std::runtime_error("trovaconf set failed: " + output);
}

void World::SetPassword(const std::string& section, const std::string& plain) {
  std::string output;
  // The command line carries the name of the variable and the password itself travels in the
  // child's environment, so it does not show among the arguments.
  int rc = RunCommand({TROVACONF_PATH, "set-password", section, "--password-env", "TROVA_SECRET"},
                      {{"TROVA_BASE_DIR", base()}, {"TROVA_SECRET", plain}}, &output);
  if (rc != 0) throw std::runtime_error("trovaconf set-password failed: " + output);
}

void World::Configure(const std::string& groupDn, const std::string& policy,
                      const std::string& frequency) {
  Set("activedirectory", "usr", facts_.Get("SAMBA_DC_USER"));
  SetPassword("activedirectory", facts_.Get("SAMBA_DC_USER_PASSWORD"));
  Set("activedirectory", "host", facts_.Get("SAMBA_DC_HOST"));
  Set("activedirectory", "group", groupDn);
  // An empty frequency leaves the key unwritten, so a value set earlier stays in force.
  if (!frequency.empty()) Set("activedirectory", "updatefrequencyinminutes", frequency);
  Set("hsm", "usr", kOperator);
  SetPassword("hsm", kOperatorPassword);
  Set("hsm", "host", hsm_.address());
  Set("hsm", "removeusers", policy);
}

std::unique_ptr<Child> World::StartService() {
  return std::make_unique<Child>(std::vector<std::string>{TROVASYNC_PATH, "-c"},
                                 Env{{"TROVA_BASE_DIR", base()}}, base() + "/trovasync.out");
}

std::vector<std::string> World::Lines() const {
  return LogMessages(logPath());
}

std::vector<std::string> World::RunLines() const {
  std::vector<std::string> all = Lines();
  auto it = std::find(all.rbegin(), all.rend(), "Info|Log iniciado");
  if (it == all.rend()) return all;
  // base() of a reverse iterator points one past the element found, so prev is needed to include
  // the marker itself.
  return std::vector<std::string>(std::prev(it.base()), all.end());
}

void World::ClearLog() {
  // Removing a log that does not exist is not an error, so this also works before the first run.
  std::filesystem::remove(logPath());
}

bool World::WaitForLine(const std::string& line, int count, std::chrono::seconds limit,
                        bool prefix) {
  return WaitUntil(
      [&] {
        int seen = 0;
        // Each poll counts over the whole log, lines from before the call included. To wait for a
        // new occurrence, clear the log first or raise `count`.
        for (const auto& l : Lines()) {
          if (prefix ? l.rfind(line, 0) == 0 : l == line) ++seen;
        }
        return seen >= count;
      },
      limit);
}

std::vector<std::string> World::RunOneCycle(const std::string& until) {
  ClearLog();
  auto child = StartService();
  // Without `until`, a console line of 71 dashes marks the end of the cycle.
  const std::string end = until.empty() ? "Console|" + std::string(71, '-') : until;
  bool seen = WaitForLine(end);
  // The service is stopped and waited for before either result is judged, so a missing line does
  // not throw while the child still runs.
  child->Signal(SIGTERM);
  int rc = child->Wait(std::chrono::seconds(120));
  if (!seen) throw std::runtime_error("cycle did not reach: " + end);
  if (rc != 0) throw std::runtime_error("trovasync ended with " + std::to_string(rc));
  return Lines();
}

int32_t World::OpenSession(const std::string& user, const std::string& password, OrvSession* s) {
  // The trust file is named again before each login, so a test that pointed the client library
  // elsewhere does not affect this one.
  OrvSetTrustFile(hsm_.caFile().c_str());
  return hsm_.Open(user, password, s);
}

std::map<std::string, bool> World::HsmUsers() {
  std::map<std::string, bool> users;
  std::string dump = hsm_.Dump();
  // Matches name, acl and blocked in exactly this order; an entry of another shape is left out
  // without an error. The map's value is true for a blocked user.
  static const std::regex kUser(
      R"re(\{"name":\s*"([^"]*)",\s*"acl":\s*\d+,\s*"blocked":\s*(true|false)\})re");
  for (std::sregex_iterator it(dump.begin(), dump.end(), kUser), end; it != end; ++it) {
    users[(*it)[1].str()] = (*it)[2].str() == "true";
  }
  return users;
}

std::optional<uint32_t> World::Acl(const std::string& user) {
  OrvSession s = nullptr;
  // A failed operator login and a failed query both give nullopt, so the result alone does not
  // tell them apart.
  if (OpenSession(kOperator, kOperatorPassword, &s) != ORV_OK) return std::nullopt;
  uint32_t word = 0;
  int32_t rc = OrvGetUserAcl(s, user.c_str(), &word);
  OrvCloseSession(&s, 0);
  if (rc != ORV_OK) return std::nullopt;
  return word;
}

int32_t World::Block(const std::string& user, bool block) {
  OrvSession s = nullptr;
  int32_t rc = OpenSession(kOperator, kOperatorPassword, &s);
  if (rc != ORV_OK) return rc;
  // The name goes with its length, without counting a terminator.
  rc = OrvSetUserParam(s, block ? ORV_PARAM_BLOCK : ORV_PARAM_UNBLOCK, user.data(),
                       static_cast<uint32_t>(user.size()), 0);
  OrvCloseSession(&s, 0);
  return rc;
}

int32_t World::LoginAs(const std::string& user, const std::string& password) {
  OrvSession s = nullptr;
  int32_t rc = OpenSession(user, password, &s);
  // A successful login is closed at once, since only the result code matters here.
  if (rc == ORV_OK) OrvCloseSession(&s, 0);
  return rc;
}

std::optional<std::string> World::ReadObject(const std::string& name) {
  OrvSession s = nullptr;
  if (OpenSession("IntegracaoAD", deployment_.integrationPassword, &s) != ORV_OK) {
    return std::nullopt;
  }
  std::string bytes;
  int32_t rc = OrvReadFile(s, name.c_str(), Append, &bytes);
  OrvCloseSession(&s, 0);
  // Pieces received before a failure are discarded, so a returned string comes from a read that
  // succeeded; an empty one is still a result.
  if (rc != ORV_OK) return std::nullopt;
  return bytes;
}

}  // namespace trova::testkit
