// The manager's operations without a model or a view, against the real
// peers (the Samba test DC, orvhsmd): each kind of outcome, the message the
// dialog shows for it (or its silence) and the cause a terminal gets, and
// that what was checked is what is stored.

#include "manager/core/manager_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/credential.h"
#include "common/settings.h"
#include "tests/manager/recording_view.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/samba.h"

namespace trova {
namespace {

using namespace testkit;

// Calls each operation directly and compares the returned outcome (result, message, explanation)
// with what is expected, then reads the settings back to see what was stored. In the two login
// tests the failing rows run first, because they expect the whole settings text to be empty, which
// no longer holds once a login has been applied. Later steps build on that applied login. The
// service test has no settings and counts calls on a fake instead.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One login tried and what it must end with.
struct LoginRow {
  const char* name;
  PeerLogin login;
  OperationResult result;
  std::optional<MessageId> message;
};

// Takes plain strings so that the rows can mix literals with values from the test peers; the
// operations themselves expect wide text.
PeerLogin Login(const std::string& address, const std::string& user, const std::string& password) {
  return PeerLogin{WidenText(address), WidenText(user), WidenText(password)};
}

TEST(ManagerOperationsTest, DirectoryOutcomes) {
  SambaFacts facts;
  ASSERT_TRUE(facts.ok()) << "no Samba facts at " << SambaFacts::Path();
  // The first path is the HSM's CA file. It may name nothing, since no directory operation here
  // depends on it.
  PanelBase base("/nonexistent/ca.pem", facts.Get("SAMBA_DC_CA_FILE"));
  const std::string host = facts.Get("SAMBA_DC_HOST");
  const std::string user = facts.Get("SAMBA_DC_USER");
  const std::string password = facts.Get("SAMBA_DC_USER_PASSWORD");
  // Each row spoils one part of an otherwise good login, so the result can only come from that
  // part: the password's value, its length (32 bytes is already too long) or a space in the
  // address.
  const LoginRow rows[] = {
      {"wrong password", Login(host, user, "errada"), OperationResult::kNoDomainController,
       MessageId::kNoDomainController},
      {"password of 32 bytes", Login(host, user, std::string(32, 'x')),
       OperationResult::kPasswordTooLong, MessageId::kAdPasswordTooLong},
      {"bad address", Login("dc exemplo", user, password), OperationResult::kBadAddress,
       MessageId::kBadDirectoryAddress},
  };
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    const OperationOutcome o =
        ApplyDirectorySettings(row.login, base.deployment(), base.settingsPath());
    EXPECT_EQ(o.result, row.result);
    EXPECT_EQ(o.message, row.message);
    EXPECT_FALSE(o.ok());
    // A refused login must leave no partial entry, not even the host or user. It also means that
    // the next row starts from empty settings.
    EXPECT_EQ(base.Settings(), "");
  }

  // Applied: the stored address is the one checked, not one typed later.
  const OperationOutcome applied =
      ApplyDirectorySettings(Login(host, user, password), base.deployment(), base.settingsPath());
  // Fatal, because the reads below and the later steps need a login that was really stored.
  ASSERT_TRUE(applied.ok()) << applied.Explain();
  EXPECT_EQ(applied.message, MessageId::kApplied);
  EXPECT_EQ(base.Read("activedirectory", "host"), host);
  EXPECT_EQ(base.Read("activedirectory", "usr"), user);
  // The password is stored protected under the deployment's key, so it is unprotected with that
  // same key before it is compared.
  EXPECT_EQ(UnprotectPassword(base.Read("activedirectory", "pwd"), base.deployment().passwordKey),
            password);

  // The deployment says StartTLS, but the LDAPS port speaks only LDAPS:
  // "host:636" is reached that way.
  ASSERT_EQ(base.deployment().directoryTls, DirectoryTls::kStartTls);
  const OperationOutcome ldaps = ApplyDirectorySettings(Login(host + ":636", user, password),
                                                        base.deployment(), base.settingsPath());
  ASSERT_TRUE(ldaps.ok()) << ldaps.Explain() << " " << ldaps.detail;
  // The port stays part of the stored host, and the new value replaces the bare host stored above.
  EXPECT_EQ(base.Read("activedirectory", "host"), host + ":636");

  // The listing with that account shows the stored choice.
  base.Write("activedirectory", "group", facts.Get("SAMBA_DC_GROUP_DN"));
  // Group and policy are written straight into the settings, so the listing is tested without
  // relying on ApplyGroupAndPolicy.
  base.Write("hsm", "removeusers", "block");
  const GroupListing listing =
      ListGroups(Login(host, user, password), base.deployment(), base.settingsPath());
  ASSERT_TRUE(listing.outcome.ok) << EncodeUtf8(listing.outcome.text);
  EXPECT_NE(std::find(listing.groups.begin(), listing.groups.end(),
                      WidenText(facts.Get("SAMBA_DC_GROUP_DN"))),
            listing.groups.end());
  // The stored group comes back in the same wide form as the listed names, so the two can be
  // matched directly.
  EXPECT_EQ(listing.storedGroup, WidenText(facts.Get("SAMBA_DC_GROUP_DN")));
  EXPECT_EQ(listing.storedPolicy, "block");

  // A CA file that cannot be read stops everything before any contact.
  Deployment noCa = base.deployment();
  noCa.directoryCaFile = "/nonexistent/ad-ca.pem";
  const OperationOutcome refused =
      ApplyDirectorySettings(Login(host, user, password), noCa, base.settingsPath());
  EXPECT_EQ(refused.result, OperationResult::kCaFileMissing);
  EXPECT_EQ(refused.file, "/nonexistent/ad-ca.pem");
  // The built message is optional, so its presence is asserted before the next line dereferences
  // it.
  ASSERT_TRUE(refused.BuildFor("s@e").has_value());
  EXPECT_TRUE(Has(EncodeUtf8(refused.BuildFor("s@e")->text), "/nonexistent/ad-ca.pem"));
}

TEST(ManagerOperationsTest, HsmOutcomesIncludingTheSilentOne) {
  SimulatedHsm hsm;
  ASSERT_TRUE(hsm.initialized());
  ASSERT_TRUE(hsm.StartOnPort(4433)) << hsm.Log();
  // Built after the simulator, whose CA file the deployment has to name.
  PanelBase base(hsm.caFile());
  EnsureHsmLibrary(base.deployment().hsmCaFile);
  // The two accounts differ only in bit 0x80: 0x8F here against 0x0F for semoper. That bit is what
  // separates a usable login from kNoOperator below.
  ASSERT_EQ(hsm.CreateUser("operador", "Oper-Senha-1", 0x80 | 0x0F), 0);
  ASSERT_EQ(hsm.CreateUser("semoper", "Sem-Oper-1", 0x0F), 0);
  const std::string address = hsm.address();
  // The limit differs from the directory's: here 17 characters is already too long, and the
  // message is the HSM's own.
  const LoginRow rows[] = {
      {"wrong password", Login(address, "operador", "errada"), OperationResult::kNoHsm,
       MessageId::kNoHsm},
      {"no Operator bit", Login(address, "semoper", "Sem-Oper-1"), OperationResult::kNoOperator,
       MessageId::kNoOperator},
      {"password of 17 characters", Login(address, "operador", std::string(17, 'x')),
       OperationResult::kPasswordTooLong, MessageId::kHsmPasswordTooLong},
      {"bad address", Login("hsm exemplo", "operador", "Oper-Senha-1"),
       OperationResult::kBadAddress, MessageId::kBadAddress},
  };
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    const OperationOutcome o = ProvisionHsm(row.login, base.deployment(), base.settingsPath());
    EXPECT_EQ(o.result, row.result);
    EXPECT_EQ(o.message, row.message);
    EXPECT_EQ(base.Settings(), "");
  }

  // The checked address is what is stored.
  const OperationOutcome applied = ProvisionHsm(Login(address, "operador", "Oper-Senha-1"),
                                                base.deployment(), base.settingsPath());
  ASSERT_TRUE(applied.ok()) << applied.Explain();
  EXPECT_EQ(base.Read("hsm", "host"), address);
  EXPECT_EQ(base.Read("hsm", "usr"), "operador");
  EXPECT_EQ(UnprotectPassword(base.Read("hsm", "pwd"), base.deployment().passwordKey),
            "Oper-Senha-1");

  // IntegracaoAD exists with another password than the deployment's now
  // names: the dialog says nothing, a terminal is told why, nothing is
  // written.
  const std::string before = base.Settings();
  Deployment otherPassword = base.deployment();
  otherPassword.integrationPassword = "Outra-01";
  const OperationOutcome silent =
      ProvisionHsm(Login(address, "operador", "Oper-Senha-1"), otherPassword, base.settingsPath());
  EXPECT_EQ(silent.result, OperationResult::kIntegrationLoginFailed);
  EXPECT_FALSE(silent.message.has_value());
  EXPECT_FALSE(silent.BuildFor("s@e").has_value());
  EXPECT_TRUE(Has(silent.Explain(), "IntegracaoAD")) << silent.Explain();
  EXPECT_EQ(base.Settings(), before);
}

TEST(ManagerOperationsTest, GroupAndPolicyOutcomes) {
  PanelBase base;
  // 3 characters of "CN=" plus 252 of 'g' make 255, one byte each once narrowed: the longest name
  // accepted. One more 'x' gives the refused 256.
  const std::u16string longest = u"CN=" + std::u16string(252, u'g');
  struct Row {
    const char* name;
    std::optional<std::u16string> group;
    std::string policy;
    OperationResult result;
    std::optional<MessageId> message;
    // The settings carry over from row to row, so the rows that expect empty values must stay
    // ahead of those that store something.
    std::string storedPolicy;  // after the call
    std::string storedGroup;
  };
  // The "no group" row is a partial success: the policy "block" is stored although the result is
  // kNoGroup. A missing policy or an overlong name stores neither value.
  const Row rows[] = {
      {"no policy", u"CN=G", "", OperationResult::kNoPolicy, MessageId::kNotApplied, "", ""},
      {"name of 256 bytes", longest + u"x", "yes", OperationResult::kNotApplied,
       MessageId::kNotApplied, "", ""},
      {"no group", std::nullopt, "block", OperationResult::kNoGroup, MessageId::kNoGroup, "block",
       ""},
      {"name of 255 bytes", longest, "yes", OperationResult::kApplied, MessageId::kApplied, "yes",
       NarrowText(longest)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OperationOutcome o = ApplyGroupAndPolicy(row.group, row.policy, base.settingsPath());
    EXPECT_EQ(o.result, row.result);
    EXPECT_EQ(o.message, row.message);
    EXPECT_EQ(base.Read("hsm", "removeusers"), row.storedPolicy);
    EXPECT_EQ(base.Read("activedirectory", "group"), row.storedGroup);
  }
  const OperationOutcome tooLong = ApplyGroupAndPolicy(longest + u"x", "no", base.settingsPath());
  EXPECT_TRUE(Has(tooLong.Explain(), "no máximo 255")) << tooLong.Explain();
}

// A successful request carries no message, and neither does the undefined state; only a refusal
// has one, different for start and stop.
TEST(ManagerOperationsTest, ServiceChangesActOnlyFromStoppedOrRunning) {
  struct Row {
    ServiceState state;
    int error;
    OperationResult result;
    std::optional<MessageId> message;
    // Calls made, not successes: a refused start still counts as 1.
    int starts, stops;
  };
  const Row rows[] = {
      {ServiceState::kStopped, 0, OperationResult::kServiceStartRequested, std::nullopt, 1, 0},
      {ServiceState::kRunning, 0, OperationResult::kServiceStopRequested, std::nullopt, 0, 1},
      {ServiceState::kUndefined, 0, OperationResult::kServiceUndefined, std::nullopt, 0, 0},
      {ServiceState::kStopped, 0x2a, OperationResult::kServiceRefused, MessageId::kStartRefused, 1,
       0},
      {ServiceState::kRunning, 5, OperationResult::kServiceRefused, MessageId::kStopRefused, 0, 1},
  };
  for (const Row& row : rows) {
    // A new fake for each row, so the counters start from zero.
    FakeServiceManager services;
    // Both directions get the same error, so the counters, not the error, show which call was
    // made.
    services.startError = services.stopError = row.error;
    const OperationOutcome o = ChangeServiceFrom(services, row.state);
    EXPECT_EQ(o.result, row.result);
    EXPECT_EQ(o.message, row.message);
    EXPECT_EQ(services.starts, row.starts);
    EXPECT_EQ(services.stops, row.stops);
    if (row.error != 0) {
      EXPECT_EQ(o.code, static_cast<uint32_t>(row.error));
      // The explanation gives the code in decimal: 0x2a must appear as "código 42".
      EXPECT_TRUE(Has(o.Explain(), "código " + std::to_string(row.error))) << o.Explain();
    }
  }
}

}  // namespace
}  // namespace trova
