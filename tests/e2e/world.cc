/*
 * Builds a disposable test environment around a Samba directory and a local HSM server, runs the
 * service program in it and reads back what it did. The World constructor works in a fixed order
 * (facts, HSM server, deployment file, accounts, grant) and leaves a reason in why_ at the step
 * that fails. A test then changes the directory through LDIF, writes settings through trovaconf
 * and runs the service, which is pointed at the same base folder by TROVA_BASE_DIR. Results come
 * back by two routes: the log parsed into "Label|message" strings, and the HSM queried directly.
 */
#include "tests/e2e/world.h"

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

namespace trova::testing {
namespace {

// A file that cannot be opened reads as an empty string, so Lines() gives an empty list while the
// log does not exist yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FactsPath() {
  const char* dir = std::getenv("SAMBA_DC_DIR");
  return std::string(dir != nullptr && *dir ? dir : "/tmp/trova-samba-dc") + "/facts.env";
}

// ReadObject passes its result string as the context; appending lets an object that arrives in
// several pieces come out whole.
int32_t Append(const uint8_t* bytes, uint32_t count, void* context, int32_t) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
  return 0;
}

// Grant word the manager gives the operator on the integration account.
uint32_t GrantWord(uint32_t current) { return (current & ~0x40Fu) | 0xFu; }

}  // namespace

SambaFacts::SambaFacts() {
  std::istringstream in(ReadText(FactsPath()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Only the first '=' splits, so a value that is itself a DN stays whole: "K=OU=x,DC=y" stores
    // "OU=x,DC=y" under "K". A repeated key keeps its last value.
    if (eq != std::string::npos) kv_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// A missing key and a key with an empty value both give "", so callers cannot tell them apart
// here.
std::string SambaFacts::Get(const std::string& key) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? std::string() : it->second;
}

Directory::Directory(const SambaFacts& facts) : facts_(facts) {}

// Eight hex digits: five from the process id, one from the call counter, two random. Process 4242
// (0x1092) on its first call with random byte 0x3c gives "0109213c".
std::string Directory::UniqueTag() {
  static int counter = 0;
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05x%x%02x", static_cast<unsigned>(getpid()) & 0xFFFFF,
                ++counter & 0xF, rd() & 0xFF);
  return buf;
}

void Directory::Modify(const std::string& ldif) {
  std::string file = TempFileName();
  {
    // The inner scope closes the stream, which flushes the text to disk before ldapmodify opens
    // the file.
    std::ofstream out(file, std::ios::binary);
    out << ldif;
  }
  std::string output;
  int rc = RunCommand({"/usr/bin/ldapmodify", "-H", facts_.Get("SAMBA_DC_LDAPI_URL"), "-x", "-D",
                       facts_.Get("SAMBA_DC_ADMIN_USER"), "-w",
                       facts_.Get("SAMBA_DC_ADMIN_PASSWORD"), "-f", file},
                      {}, &output);
  ::unlink(file.c_str());
  // The temporary file is already gone by now, so a failure leaves none behind. Throwing here
  // means the helpers built on Modify return only when the directory took the change.
  if (rc != 0) throw std::runtime_error("ldapmodify failed: " + output + "\n" + ldif);
}

TestUser Directory::AddUser(const std::string& cn, const std::string& logon) {
  TestUser u;
  u.cn = cn;
  u.logon = logon;
  u.dn = "CN=" + cn + "," + facts_.Get("SAMBA_DC_TEST_OU");
  // Computed from the logon alone, without asking the directory or the HSM, so a test can compare
  // it with what the service creates.
  u.hsmId = IndependentHsmId(logon);
  Modify("dn: " + u.dn + "\nchangetype: add\nobjectClass: user\nsAMAccountName: " + logon +
         "\n\n");
  return u;
}

std::string Directory::AddGroup(const std::string& cn, const std::vector<std::string>& memberDns) {
  std::string dn = "CN=" + cn + "," + facts_.Get("SAMBA_DC_TEST_OU");
  std::string ldif = "dn: " + dn + "\nchangetype: add\nobjectClass: group\n";
  // An empty member list adds no member lines, and the group is created without members.
  for (const auto& m : memberDns) ldif += "member: " + m + "\n";
  Modify(ldif + "\n");
  return dn;
}

void Directory::AddMember(const std::string& groupDn, const std::string& memberDn) {
  // The "-" ends the one modification and the blank line ends the LDIF record.
  Modify("dn: " + groupDn + "\nchangetype: modify\nadd: member\nmember: " + memberDn + "\n-\n\n");
}

void Directory::RemoveMember(const std::string& groupDn, const std::string& memberDn) {
  Modify("dn: " + groupDn + "\nchangetype: modify\ndelete: member\nmember: " + memberDn +
         "\n-\n\n");
}

void Directory::Delete(const std::string& dn) { Modify("dn: " + dn + "\nchangetype: delete\n\n"); }

// Lowercases ASCII letters only, takes the MD5 in hex, drops its first digit and puts "A" before
// the next 14. For "abc" the digest 900150983cd24fb0... gives "A00150983cd24fb", 15 characters.
std::string IndependentHsmId(const std::string& logon) {
  std::string lower = logon;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string file = TempFileName();
  {
    std::ofstream out(file, std::ios::binary);
    out << lower;
  }
  std::string output;
  RunCommand({"/usr/bin/openssl", "dgst", "-md5", "-r", file}, {}, &output);
  ::unlink(file.c_str());
  // An MD5 in hex has 32 digits, and -r prints it at the start of the line; shorter output means
  // there is no digest to cut.
  if (output.size() < 32) return "";
  return "A" + output.substr(1, 14);
}

World::World() {
  if (!facts_.ok()) {
    why_ = "no Samba DC facts at " + FactsPath();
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
  int rc = RunCommand({SCRIPTS_DIR "/make-deployment.sh", "--directory-ca",
                       facts_.Get("SAMBA_DC_CA_FILE"), "--hsm-ca", hsm_.caFile(),
                       "--support-email", "suporte@example.com.br", "--support-messenger",
                       "orvane.suporte"},
                      {{"TROVA_BASE_DIR", base()}}, &output);
  DeploymentError error;
  // The file is loaded only when the script ended with 0. It fills deployment_, whose integration
  // password the account steps below need, so this has to come before them.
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
  std::strncpy(account.name, "IntegracaoAD", sizeof account.name - 1);
  // Copies exactly eight bytes, so the deployment's password must have at least that many.
  std::memcpy(account.password, deployment_.integrationPassword.data(), 8);
  account.permissions = 0x4F;
  int32_t created = OrvCreateUser(s, account);
  // Closed before the result is checked, so the error return leaves no session open; the same
  // variable then serves the next login.
  OrvCloseSession(&s, 0);
  if (created != ORV_OK) {
    why_ = "cannot create IntegracaoAD: " + std::to_string(created);
    return;
  }
  // From here the session belongs to the integration account, not the operator: the account itself
  // grants the operator access.
  if (hsm_.Open("IntegracaoAD", deployment_.integrationPassword, &s) != ORV_OK) {
    why_ = "IntegracaoAD cannot log in";
    return;
  }
  uint32_t word = 0;
  OrvGetUserAcl(s, kOperator, &word);
  UserRecord grant{};
  std::strncpy(grant.name, kOperator, sizeof grant.name - 1);
  // Clears bit 0x400, sets the low four bits and keeps the rest: 0x4F0 becomes 0xFF, and 0 becomes
  // 0xF.
  grant.permissions = GrantWord(word);
  int32_t granted = OrvSetUserParam(s, ORV_PARAM_GRANT, &grant, sizeof grant, 0);
  OrvCloseSession(&s, 0);
  if (granted != ORV_OK) {
    why_ = "grant refused: " + std::to_string(granted);
    return;
  }
  // Reached only when each step above succeeded; the early returns leave why_ set instead.
  ready_ = true;
}

World::~World() { hsm_.Stop(); }

std::string World::productFolder() const { return base() + "/Orvane Networks/HSM Orvane"; }
std::string World::logPath() const { return productFolder() + "/data/trovasync.log"; }
std::string World::settingsPath() const { return productFolder() + "/trovasync.ini"; }

void World::Set(const std::string& section, const std::string& key, const std::string& value) {
  std::string output;
  int rc = RunCommand({TROVACONF_PATH, "set", section, key, value}, {{"TROVA_BASE_DIR", base()}},
                      &output);
  if (rc != 0) throw std::runtime_error("trovaconf set failed: " + output);
}

void World::SetPassword(const std::string& section, const std::string& plain) {
  std::string output;
  // The command line carries only the variable's name; the password itself travels in the child's
  // environment.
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
  // An empty frequency writes nothing, so whatever the settings file holds for it stays in force.
  if (!frequency.empty()) Set("activedirectory", "updatefrequencyinminutes", frequency);
  Set("hsm", "usr", kOperator);
  SetPassword("hsm", kOperatorPassword);
  Set("hsm", "host", hsm_.address());
  Set("hsm", "removeusers", policy);
}

std::unique_ptr<Child> World::StartService() {
  return std::make_unique<Child>(std::vector<std::string>{TROVASYNC_PATH, "-c"},
                                 Env{{"TROVA_BASE_DIR", base()}},
                                 base() + "/trovasync.out");
}

// Turns "... [1a2b] [Info] Log iniciado" into "Info|Log iniciado". A complete line of another
// shape is kept as "?|" plus its text, so unexpected output stays visible to a test.
std::vector<std::string> World::Lines() const {
  std::vector<std::string> out;
  const std::string bytes = ReadText(logPath());
  static const std::regex kLine(
      R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[(Erro|Atencao|Info|Console)\] (.*)$)");
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = bytes.substr(pos, end - pos);
    std::smatch m;
    out.push_back(std::regex_match(line, m, kLine) ? m[1].str() + "|" + m[2].str() : "?|" + line);
    pos = end + 2;
  }
  return out;
}

std::vector<std::string> World::RunLines() const {
  std::vector<std::string> all = Lines();
  auto it = std::find(all.rbegin(), all.rend(), "Info|Log iniciado");
  if (it == all.rend()) return all;
  return std::vector<std::string>(std::prev(it.base()), all.end());
}

// Removing a file that does not exist is no error, so this also works before the first run.
void World::ClearLog() { std::filesystem::remove(logPath()); }

bool World::WaitForLine(const std::string& line, int count, std::chrono::seconds limit,
                        bool prefix) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int seen = 0;
    // Counts over the whole log at each poll, so matches written before the call count too; clear
    // the log first to wait for new ones.
    for (const auto& l : Lines()) {
      if (prefix ? l.rfind(line, 0) == 0 : l == line) ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> World::RunOneCycle(const std::string& until) {
  // Without this, the end line of an earlier cycle would satisfy the wait at once.
  ClearLog();
  auto child = StartService();
  const std::string end = until.empty() ? "Console|" + std::string(71, '-') : until;
  bool seen = WaitForLine(end);
  child->Signal(SIGTERM);
  int rc = child->Wait(std::chrono::seconds(120));
  // Checked only after the service has been signalled and waited for, so a missed line does not
  // leave it running. The lines returned include what it logged while stopping.
  if (!seen) throw std::runtime_error("cycle did not reach: " + end);
  if (rc != 0) throw std::runtime_error("trovasync ended with " + std::to_string(rc));
  return Lines();
}

std::map<std::string, bool> World::HsmUsers() {
  std::map<std::string, bool> users;
  std::string dump = hsm_.Dump();
  // Matches the keys in exactly this order; an entry such as {"name": "ANA", "acl": 15, "blocked":
  // true} sets users["ANA"] to true, meaning blocked.
  static const std::regex kUser(R"re(\{"name":\s*"([^"]*)",\s*"acl":\s*\d+,\s*"blocked":\s*(true|false)\})re");
  for (std::sregex_iterator it(dump.begin(), dump.end(), kUser), end; it != end; ++it) {
    users[(*it)[1].str()] = (*it)[2].str() == "true";
  }
  return users;
}

// No value means the operator's login or the query failed; a word of 0 is a real answer.
std::optional<uint32_t> World::Acl(const std::string& user) {
  OrvSession s = nullptr;
  if (hsm_.Open(kOperator, kOperatorPassword, &s) != ORV_OK) return std::nullopt;
  uint32_t word = 0;
  int32_t rc = OrvGetUserAcl(s, user.c_str(), &word);
  OrvCloseSession(&s, 0);
  if (rc != ORV_OK) return std::nullopt;
  return word;
}

int32_t World::Block(const std::string& user, bool block) {
  OrvSession s = nullptr;
  int32_t rc = hsm_.Open(kOperator, kOperatorPassword, &s);
  if (rc != ORV_OK) return rc;
  // The name goes as bytes with an explicit length, without its terminator. A failed login returns
  // through the same code as a refused change.
  rc = OrvSetUserParam(s, block ? ORV_PARAM_BLOCK : ORV_PARAM_UNBLOCK, user.data(),
                       static_cast<uint32_t>(user.size()), 0);
  OrvCloseSession(&s, 0);
  return rc;
}

int32_t World::LoginAs(const std::string& user, const std::string& password) {
  OrvSession s = nullptr;
  int32_t rc = hsm_.Open(user, password, &s);
  if (rc == ORV_OK) OrvCloseSession(&s, 0);
  return rc;
}

std::optional<std::string> World::ReadObject(const std::string& name) {
  OrvSession s = nullptr;
  if (hsm_.Open("IntegracaoAD", deployment_.integrationPassword, &s) != ORV_OK) {
    return std::nullopt;
  }
  std::string bytes;
  int32_t rc = OrvReadFile(s, name.c_str(), Append, &bytes);
  OrvCloseSession(&s, 0);
  // Bytes received before a failure are dropped; an object that is empty but readable gives an
  // empty string, not nullopt.
  if (rc != ORV_OK) return std::nullopt;
  return bytes;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// To check order, pass the previous hit plus one as `from`. Test for npos first, because npos + 1
// wraps to 0 and would search from the top again.
size_t FindLine(const std::vector<std::string>& lines, const std::string& line, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

}  // namespace trova::testing
