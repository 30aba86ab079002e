// End to end on Windows: the manager's Win32 dialog, the MinGW build, under
// wine against the Samba AD test DC and orvhsmd. trova_panel_driver.exe
// opens the real dialog in a world whose deployment file the Linux tools
// wrote (its paths named through wine's drive Z:), types into the real
// edits, picks entries of the real lists and clicks the Apply buttons; its
// report says which boxes the dialog showed and what its lists held. These
// tests then ask the peers what the Apply did: the settings file read by
// the product's own loaders, the domain's groups by ldapsearch, the HSM's
// accounts and the operator's grant through the HSM library.
//
// Passwords reach the driver through its environment, never its command
// line. Without TROVA_WINDOWS_BIN (scripts/windows-test.sh sets it) every
// test fails and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/credential.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/text.h"
#include "manager/core/messages.h"
#include "manager/core/panel_model.h"
#include "tests/e2e/wine_session.h"
#include "tests/support/files.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/samba.h"
#include "tests/support/world.h"

namespace trova::testkit {
namespace {

using namespace std::chrono_literals;

// A message box as the driver reported it.
struct Box {
  std::string icon, caption, text, detail;
};

// What one run of the driver reported.
struct DriverReport {
  int exitCode = -1;
  std::string raw;  // the report as written, for failure messages
  double seconds = 0;
  // The boxes shown after each step, in the order of the steps; boxes
  // shown while the dialog opened are under "open".
  std::vector<std::pair<std::string, std::vector<Box>>> steps;
  std::vector<std::string> groups;
  std::string selectedGroup;
  int selectedPolicy = -2;
  std::map<std::string, std::string> fields;
  std::string flags;  // "<ad> <hsm> <group>"
  bool ended = false;

  std::vector<Box> BoxesOf(const std::string& step) const {
    for (const auto& [name, boxes] : steps) {
      if (name == step) return boxes;
    }
    return {};
  }
  std::vector<Box> AllBoxes() const {
    std::vector<Box> all;
    for (const auto& step : steps) all.insert(all.end(), step.second.begin(), step.second.end());
    return all;
  }
};

std::vector<std::string> SplitReportLine(const std::string& line) {
  std::vector<std::string> items(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      items.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char c = line[++i];
      items.back() += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      items.back() += line[i];
    }
  }
  return items;
}

DriverReport ParseReport(const std::string& raw) {
  DriverReport report;
  report.raw = raw;
  report.steps.push_back({"open", {}});
  std::istringstream lines(raw);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> items = SplitReportLine(line);
    const std::string& kind = items[0];
    const auto item = [&items](size_t i) { return i < items.size() ? items[i] : std::string(); };
    if (kind == "step") {
      report.steps.push_back({item(1), {}});
    } else if (kind == "box") {
      report.steps.back().second.push_back(Box{item(1), item(2), item(3), item(4)});
    } else if (kind == "group") {
      report.groups.push_back(item(1));
    } else if (kind == "selected-group") {
      report.selectedGroup = item(1);
    } else if (kind == "selected-policy") {
      report.selectedPolicy = std::stoi(item(1));
    } else if (kind == "field") {
      report.fields[item(1)] = item(2);
    } else if (kind == "flags") {
      report.flags = item(1) + " " + item(2) + " " + item(3);
    } else if (kind == "end") {
      report.ended = true;
    }
  }
  return report;
}

std::string Describe(const DriverReport& report) {
  return "exit " + std::to_string(report.exitCode) + "\n--- report\n" + report.raw;
}

// A run that ended with its report and showed exactly one message box, on
// `step`.
::testing::AssertionResult OneBoxOn(const DriverReport& r, const std::string& step) {
  if (r.exitCode != 0 || !r.ended) return ::testing::AssertionFailure() << Describe(r);
  if (r.AllBoxes().size() != 1 || r.BoxesOf(step).size() != 1) {
    return ::testing::AssertionFailure() << "not one box, on " << step << ": " << Describe(r);
  }
  return ::testing::AssertionSuccess();
}

// The box the manager's message table gives for `id`, as the driver
// reports one.
Box Expected(MessageId id, const Deployment& deployment) {
  static const std::map<MessageIcon, std::string> kIcons = {
      {MessageIcon::kInformation, "information"},
      {MessageIcon::kQuestion, "question"},
      {MessageIcon::kWarning, "warning"},
      {MessageIcon::kError, "error"}};
  const Message m = BuildMessage(id, deployment.supportEmail);
  return Box{kIcons.at(m.icon), EncodeUtf8(m.caption), EncodeUtf8(m.text), ""};
}

// Icon, caption and text word for word (the detail is checked apart).
void ExpectBox(const Box& seen, const Box& expected, const std::string& where) {
  EXPECT_EQ(seen.icon, expected.icon) << where;
  EXPECT_EQ(seen.caption, expected.caption) << where;
  EXPECT_EQ(seen.text, expected.text) << where;
}

int32_t Give(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* bytes = static_cast<std::string*>(context);
  const size_t n = std::min<size_t>(*count, bytes->size());
  std::memcpy(dest, bytes->data(), n);
  bytes->erase(0, n);
  *count = static_cast<uint32_t>(n);
  *last = bytes->empty() ? 1 : 0;
  return 0;
}

class WindowsPanelE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartWine("trova_panel_driver.exe"); }
  static void TearDownTestSuite() { EndWine(); }

  void SetUp() override {
    if (!TheWine().problem.empty()) GTEST_FAIL() << TheWine().problem;
    if (!world_.ready()) GTEST_FAIL() << world_.why();
    // The product's loaders read the settings file as the service would.
    SetCurrentDeployment(world_.deployment());
    tag_ = UniqueTag();
  }
  void TearDown() override { SetCurrentDeployment(Deployment{}); }

  // Runs the driver with `steps`; `secrets` are given to it as environment
  // variables (the steps name them).
  DriverReport Drive(const std::vector<std::string>& steps,
                     const std::map<std::string, std::string>& secrets = {}) {
    Env env = TheWine().env;
    env["TROVA_BASE_DIR"] = world_.ForProgram(world_.base());
    for (const auto& [name, value] : secrets) env[name] = value;
    std::vector<std::string> argv = {"wine", TheWine().bin + "/trova_panel_driver.exe"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    Child driver(argv, env, dir / "report");
    const int code = driver.Wait(300s);
    DriverReport report = ParseReport(ReadBytes(dir / "report").value_or(""));
    report.exitCode = code;
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ figures  ] driver run " << report.seconds << " s (" << steps.size()
              << " steps)\n";
    return report;
  }

  std::string Settings() const { return ReadBytes(world_.settingsPath()).value_or(""); }
  std::string Setting(const std::string& section, const std::string& key) const {
    std::string value;
    if (!ReadIniValue(world_.settingsPath(), section, key, &value).ok()) return "";
    return value;
  }
  // The domain's groups by ldapsearch (paged), whatever the manager's code
  // does.
  std::vector<std::string> DomainGroups() const {
    SambaFacts& facts = const_cast<World&>(world_).facts();
    return LdapsearchValues(facts,
                            {"-E", "pr=200/noprompt", "-b", facts.Get("SAMBA_DC_BASE_DN"),
                             "(objectClass=group)", "1.1"},
                            "dn");
  }

  World world_{ProgramPaths::kWineDriveZ};
  ScopedEnv base_{"TROVA_BASE_DIR", world_.base()};
  std::string tag_;
};

// Apply AD typed into the dialog: the typed account is checked against the
// DC before anything is written. A refused check shows the DC message and
// writes nothing; a good one writes the three keys (the password protected,
// as the loaders read it), shows the applied message, and the group list
// is then filled from that DC with each of the domain's groups once.
TEST_F(WindowsPanelE2E, ApplyAdChecksTheAccountAgainstTheDcThenListsItsGroups) {
  SambaFacts& facts = world_.facts();
  const std::string added = world_.directory().AddGroup("e2ep " + tag_ + " Grupo", {});
  const std::string user = facts.Get("SAMBA_DC_USER");
  const std::string password = facts.Get("SAMBA_DC_USER_PASSWORD");
  const std::string refused = "conta ou senha recusada (código LDAP 49";
  struct Case {
    const char* name;
    std::string host, user, password;
    bool applied;
    std::string detail;  // what the failure's detail starts with
  };
  const Case cases[] = {
      {"wrong password", facts.Get("SAMBA_DC_HOST"), user, "errada", false, refused},
      {"unknown account", facts.Get("SAMBA_DC_HOST"), "ninguem", password, false, refused},
      {"no DC at that address", "127.0.0.2", user, password, false,
       "conexão recusada por 127.0.0.2:389"},
      {"the DC's account", facts.Get("SAMBA_DC_HOST"), user, password, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Settings();
    const DriverReport r = Drive({"type:ad-host=" + c.host, "type:ad-user=" + c.user,
                                  "secret:ad-password=TROVA_TEST_AD_PASSWORD", "click:apply-ad"},
                                 {{"TROVA_TEST_AD_PASSWORD", c.password}});
    // Nothing stored yet, so the opening listed nothing and said nothing.
    ASSERT_TRUE(OneBoxOn(r, "click:apply-ad"));
    const std::vector<Box> boxes = r.BoxesOf("click:apply-ad");
    // Typing the user and password marked the area; the Apply's result
    // keeps it marked either way (a refused check changes no flag).
    EXPECT_EQ(r.flags, "1 0 0");
    EXPECT_EQ(r.fields.at("ad-host"), c.host);
    if (!c.applied) {
      ExpectBox(boxes[0], Expected(MessageId::kNoDomainController, world_.deployment()), c.name);
      EXPECT_EQ(boxes[0].detail.rfind(c.detail, 0), 0u) << boxes[0].detail;
      EXPECT_EQ(Settings(), before);
      EXPECT_TRUE(r.groups.empty()) << Describe(r);
      continue;
    }
    ExpectBox(boxes[0], Expected(MessageId::kApplied, world_.deployment()), c.name);
    EXPECT_EQ(Setting("activedirectory", "host"), c.host);
    EXPECT_EQ(Setting("activedirectory", "usr"), user);
    EXPECT_NE(Setting("activedirectory", "pwd"), password);  // stored protected
    std::u16string loadedUser, loadedPassword;
    LoadDirectoryCredentials(&loadedUser, &loadedPassword);
    EXPECT_EQ(EncodeUtf8(loadedUser), user);
    EXPECT_EQ(EncodeUtf8(loadedPassword), password);
    EXPECT_EQ(UnprotectPassword(Setting("activedirectory", "pwd"), world_.deployment().passwordKey),
              password);
    EXPECT_EQ(Setting("activedirectory", "group"), "");
    // The list holds the domain's groups, each once, the one just added too.
    const std::vector<std::string> domain = DomainGroups();
    EXPECT_EQ(std::set<std::string>(r.groups.begin(), r.groups.end()).size(), r.groups.size());
    EXPECT_EQ(std::multiset<std::string>(r.groups.begin(), r.groups.end()),
              std::multiset<std::string>(domain.begin(), domain.end()));
    EXPECT_EQ(std::count(r.groups.begin(), r.groups.end(), added), 1);
    // No group is stored, so none is selected; the policy follows the
    // missing removeusers ("no").
    EXPECT_EQ(r.selectedGroup, "");
    EXPECT_EQ(r.selectedPolicy, 1);
  }
}

// Apply group on the list the dialog filled from the stored DC account:
// the chosen group and policy are stored; without a chosen group the
// policy is stored and the no-group message shown; with no DC stored there
// is no list and no policy, and nothing is written.
TEST_F(WindowsPanelE2E, ApplyGroupStoresTheChosenGroupAndPolicy) {
  Directory& d = world_.directory();
  const std::string first = d.AddGroup("e2ep " + tag_ + " Alfa", {});
  const std::string second = d.AddGroup("e2ep " + tag_ + " Beta", {});
  struct Case {
    const char* name;
    bool storeDc;
    std::string storedGroup;  // "" for none
    std::vector<std::string> steps;
    MessageId message;
    std::string group;   // the stored group afterwards
    std::string policy;  // the stored removeusers afterwards
    std::string flags;
  };
  const Case cases[] = {
      {"group and policy chosen",
       true,
       first,
       {"choose:group=" + second, "choose:policy=2", "click:apply-group"},
       MessageId::kApplied,
       second,
       "yes",
       "0 1 1"},
      {"policy only",
       true,
       "",
       {"choose:policy=0", "click:apply-group"},
       MessageId::kNoGroup,
       "",
       "block",
       "0 1 0"},
      {"no DC stored", false, "", {"click:apply-group"}, MessageId::kNotApplied, "", "", "0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(world_.settingsPath());
    if (c.storeDc) {
      world_.Set("activedirectory", "host", world_.facts().Get("SAMBA_DC_HOST"));
      world_.Set("activedirectory", "usr", world_.facts().Get("SAMBA_DC_USER"));
      world_.SetPassword("activedirectory", world_.facts().Get("SAMBA_DC_USER_PASSWORD"));
    }
    if (!c.storedGroup.empty()) world_.Set("activedirectory", "group", c.storedGroup);
    const DriverReport r = Drive(c.steps);
    ASSERT_TRUE(OneBoxOn(r, "click:apply-group"));
    const std::vector<Box> boxes = r.BoxesOf("click:apply-group");
    ExpectBox(boxes[0], Expected(c.message, world_.deployment()), c.name);
    EXPECT_EQ(Setting("activedirectory", "group"), c.group);
    EXPECT_EQ(Setting("hsm", "removeusers"), c.policy);
    EXPECT_EQ(r.flags, c.flags);
    if (c.storeDc) {
      EXPECT_EQ(std::count(r.groups.begin(), r.groups.end(), first), 1);
      EXPECT_EQ(std::count(r.groups.begin(), r.groups.end(), second), 1);
    } else {
      EXPECT_TRUE(r.groups.empty());
      EXPECT_EQ(r.selectedPolicy, -1);
      EXPECT_EQ(Settings(), "");
    }
  }
  // The stored group and policy are what the next opening selects.
  world_.Set("activedirectory", "host", world_.facts().Get("SAMBA_DC_HOST"));
  world_.Set("activedirectory", "usr", world_.facts().Get("SAMBA_DC_USER"));
  world_.SetPassword("activedirectory", world_.facts().Get("SAMBA_DC_USER_PASSWORD"));
  world_.Set("activedirectory", "group", second);
  world_.Set("hsm", "removeusers", "yes");
  const DriverReport reopened = Drive({});
  ASSERT_EQ(reopened.exitCode, 0) << Describe(reopened);
  EXPECT_EQ(reopened.selectedGroup, second);
  EXPECT_EQ(reopened.selectedPolicy, 2);
  EXPECT_TRUE(reopened.AllBoxes().empty()) << Describe(reopened);
}

// Apply HSM typed into the dialog against a fresh orvhsmd on the HSM's
// port, whose CA the deployment names: refusals show their message and
// leave the settings file and the HSM as they were; the operator's check
// creates the integration account, grants the operator its objects and
// writes the HSM section; a second Apply finds the account and succeeds
// again.
TEST_F(WindowsPanelE2E, ApplyHsmMakesTheIntegrationAccountAndItsGrant) {
  SimulatedHsm hsm;
  ASSERT_TRUE(hsm.initialized());
  ASSERT_TRUE(hsm.StartOnPort(4433)) << hsm.Log();
  ASSERT_TRUE(WriteIniValue(world_.productFolder() + "/deployment.ini", "deployment", "hsmcafile",
                            world_.ForProgram(hsm.caFile()))
                  .ok());
  OrvSetTrustFile(hsm.caFile().c_str());
  ASSERT_EQ(hsm.CreateUser(kOperator, kOperatorPassword, 0x80 | 0x0F), 0);
  ASSERT_EQ(hsm.CreateUser("auditor", "Audi-Senha-1", 0x0F), 0);
  const std::string integration = world_.deployment().integrationPassword;
  const auto integrationExists = [&] {
    return hsm.Dump().find("\"IntegracaoAD\"") != std::string::npos;
  };
  // The grant lets the operator keep the service's state in the
  // integration account's space.
  int written = 0;
  const auto operatorWritesState = [&] {
    OrvSetTrustFile(hsm.caFile().c_str());
    OrvSession s = nullptr;
    if (hsm.Open(kOperator, kOperatorPassword, &s) != 0) return false;
    std::string bytes = "estado\r\n";
    const std::string object = "IntegracaoAD/e2e" + std::to_string(++written);
    const int32_t rc =
        OrvWriteFile(s, object.c_str(), static_cast<uint32_t>(bytes.size()), Give, &bytes);
    OrvCloseSession(&s, 0);
    return rc == 0;
  };
  struct Case {
    const char* name;
    std::string host, user, password;
    MessageId message;
    std::string detail;  // what the failure's detail starts with ("" for none)
  };
  const Case cases[] = {
      {"wrong password", hsm.address(), kOperator, "errada", MessageId::kNoHsm,
       std::string("login de ") + kOperator + ": conta ou senha recusada pelo HSM/Brivet"},
      {"unknown user", hsm.address(), "ninguem", kOperatorPassword, MessageId::kNoHsm,
       "login de ninguem: conta ou senha recusada pelo HSM/Brivet"},
      {"no HSM there", "127.77.0.1", kOperator, kOperatorPassword, MessageId::kNoHsm,
       std::string("login de ") + kOperator + ": conexão recusada por 127.77.0.1:4433"},
      {"not an operator", hsm.address(), "auditor", "Audi-Senha-1", MessageId::kNoOperator,
       "as permissões de auditor (0xF) não incluem a de Operador (0x80)"},
      {"password of 17 characters", hsm.address(), kOperator, "Senha-de-17-cars!",
       MessageId::kHsmPasswordTooLong, ""},
      {"the operator", hsm.address(), kOperator, kOperatorPassword, MessageId::kApplied, ""},
      {"the operator again", hsm.address(), kOperator, kOperatorPassword, MessageId::kApplied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool applied = c.message == MessageId::kApplied;
    const std::string before = Settings();
    const DriverReport r = Drive({"type:hsm-host=" + c.host, "type:hsm-user=" + c.user,
                                  "secret:hsm-password=TROVA_TEST_HSM_PASSWORD", "click:apply-hsm"},
                                 {{"TROVA_TEST_HSM_PASSWORD", c.password}});
    ASSERT_TRUE(OneBoxOn(r, "click:apply-hsm"));
    const std::vector<Box> boxes = r.BoxesOf("click:apply-hsm");
    ExpectBox(boxes[0], Expected(c.message, world_.deployment()), c.name);
    EXPECT_EQ(boxes[0].detail.rfind(c.detail, 0), 0u) << boxes[0].detail;
    EXPECT_EQ(r.flags, "0 1 0");  // typed, and kept by a success or a refusal
    if (!applied) {
      EXPECT_EQ(Settings(), before);
      // Only the operator's own check makes the account.
      EXPECT_FALSE(integrationExists()) << hsm.Dump();
      EXPECT_FALSE(operatorWritesState());
      continue;
    }
    EXPECT_EQ(Setting("hsm", "host"), c.host);
    EXPECT_EQ(Setting("hsm", "usr"), c.user);
    EXPECT_NE(Setting("hsm", "pwd"), c.password);  // stored protected
    HsmSettings loaded;
    ASSERT_TRUE(LoadHsmSettings(loaded));
    EXPECT_EQ(loaded.host, c.host);
    EXPECT_EQ(loaded.user, c.user);
    EXPECT_EQ(loaded.password, c.password);
    EXPECT_EQ(Setting("activedirectory", "usr"), "");
    EXPECT_TRUE(integrationExists()) << hsm.Dump();
    // The account logs in with the deployment's password and has the
    // permissions the manager gives it.
    OrvSession s = nullptr;
    ASSERT_EQ(hsm.Open("IntegracaoAD", integration, &s), 0);
    OrvCloseSession(&s, 0);
    ASSERT_EQ(hsm.Open(kOperator, kOperatorPassword, &s), 0);
    uint32_t acl = 0;
    EXPECT_EQ(OrvGetUserAcl(s, "IntegracaoAD", &acl), 0);
    EXPECT_EQ(acl, 0x4Fu);
    OrvCloseSession(&s, 0);
    EXPECT_TRUE(operatorWritesState());
  }
}

}  // namespace
}  // namespace trova::testkit
