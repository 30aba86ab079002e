// The service's group member query against the Samba AD test DC
// (scripts/samba-dc.sh): results, log lines, and the faults of the network,
// the settings and the directory.
#include "service/group/group_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "ldap/directory_session.h"
#include "service/group/member_range.h"
#include "service/log/run_mode.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"
#include "tests/support/samba.h"

namespace trova {
namespace {

// The stop request these tests hand down, as the host would.
std::atomic<bool> g_stop{false};
// The first function reads the flag and the second sets it, so the query and the test share one
// state. The flag is atomic because StopWhileWaitingForASilentController sets it from another
// thread.
StopRequest TestStop() {
  return {[] { return g_stop.load(); }, [] { g_stop = true; }};
}

using namespace testkit;

// Expected when no bound connection comes about: bad credentials, an unusable path, an unreachable
// controller, a CA that does not fit or a stop during the wait.
constexpr char kFirstBind[] = "Nao foi possivel conectar no Controlador de Dominio (DC)";
// Expected when the bind worked but the group's DN cannot be opened: a missing entry, an empty DN
// or text that is no DN.
constexpr char kSecondBind[] =
    "Nao foi possivel conectar com o caminho completo no Controlador de Dominio (DC)";
// Expected when the DN names an existing entry of another kind, such as a user or an OU.
constexpr char kNotGroup[] =
    "Nao foi possivel obter interface para comunicacao com o Grupo de pesquisa";
// Expected in two situations with different ends: a member that was deleted is skipped and the
// query succeeds, while a lost connection gives the same line and fails the query.
constexpr char kMemberUnreadable[] = "Nao foi possivel obter dados do usuario dentro do Grupo";

// Records as comparable, printable text: "logon|cn|id".
std::vector<std::string> Flat(const MemberList& members) {
  std::vector<std::string> out;
  for (const DirectoryMember& m : members) {
    out.push_back(m.logonName + "|" + m.commonName + "|" + m.hsmUserId);
  }
  return out;
}

// A port number from the facts file.
uint16_t Port(const std::string& text) {
  // std::stoi throws when the text does not start with a number, so a missing port ends the test
  // instead of becoming port 0.
  return static_cast<uint16_t>(std::stoi(text));
}

// Option -w0 turns off line wrapping. A wrapped value would break the LDIF records built below,
// where each value has to stay on its line.
std::string Base64(const std::string& bytes) {
  testkit::RunOptions options;
  options.input = bytes;
  return testkit::RunProcess({"base64", "-w0"}, options).out;
}

class GroupQueryTest : public ::testing::Test {
 protected:
  // The log is redirected first, so that everything later in the test lands in this test's own
  // base folder. The defaults set here describe a query that succeeds; each test then changes only
  // what it is about.
  void SetUp() override {
    base_.UseForServiceLog();
    ASSERT_TRUE(facts_.ok()) << "no Samba DC facts at " << SambaFacts::Path()
                             << " (scripts/samba-dc.sh start)";
    // This calls the fixture's own method, which hides the function of the same name in the
    // namespace and only stores the value in deployment_.
    SetCurrentDeployment(testkit::TestDeployment(facts_));
    g_stop = false;
    Configure(u"LDAP://" + WidenText(facts_.Get("SAMBA_DC_HOST")), facts_.Get("SAMBA_DC_USER"),
              facts_.Get("SAMBA_DC_USER_PASSWORD"), facts_.Get("SAMBA_DC_GROUP_DN"));
  }

  // The stop flag and the run mode are global to the process. Left set, they would make the next
  // test's query stop at once or write console lines it does not expect.
  void TearDown() override {
    g_stop = false;
    SetRunMode(RunMode::Service);
  }

  // Settings as the worker would hold them; all texts UTF-8 here.
  void Configure(const std::u16string& path, const std::string& user, const std::string& password,
                 const std::string& groupDn) {
    // The path, user and password are kept as UTF-16, but the group DN is kept in the narrow 8-bit
    // form, hence the two different conversions.
    SyncSettings& s = settings_;
    s.directoryPath = path;
    s.directoryUser = DecodeUtf8(user);
    s.directoryPassword = DecodeUtf8(password);
    s.groupDn = Utf8ToNarrow(groupDn);
  }

  // Changes the group alone; the path and credentials from the last Configure call stay in force.
  void SetGroup(const std::string& groupDn) { settings_.groupDn = Utf8ToNarrow(groupDn); }

  // The deployment the next queries use.
  void SetCurrentDeployment(const Deployment& d) { deployment_ = d; }

  // The port also selects the TLS mode: 636 means LDAPS and 389 StartTLS, whatever the deployment
  // says. The ports of proxies and listeners are normally none of the well-known ones, so there
  // the deployment's mode applies.
  std::u16string DcPath(int port) const {
    return u"LDAP://" + WidenText(facts_.Get("SAMBA_DC_HOST")) + u":" +
           WidenText(std::to_string(port));
  }

  // `cn` goes into the DN as it is, so a caller with special characters must escape them first, as
  // the line break test does with \0D\0A.
  std::string OuDn(const std::string& cn) const {
    return "CN=" + cn + "," + facts_.Get("SAMBA_DC_TEST_OU");
  }

  // A disabled user below the test OU; returns its DN.
  std::string AddUser(const std::string& cn, const std::string& logon) {
    std::string dn = OuDn(cn);
    // The double colon marks a base64 value in LDIF, so the DN may hold bytes that a plain LDIF
    // line cannot. The logon name is written as given.
    testkit::DirectoryModify(
        facts_, "dn:: " + Base64(dn) +
                    "\nchangetype: add\nobjectClass: user\nsAMAccountName: " + logon + "\n\n");
    // Recorded only after the directory accepted the change, so the cleanup list holds what was
    // really created.
    created_.push_back(dn);
    return dn;
  }

  // The members must exist before this call, because the directory checks that a `member` value
  // names an entry. Their DNs go in as base64 and may hold any bytes, but the group's own DN is
  // written plainly, so `cn` should stay simple ASCII.
  std::string AddGroup(const std::string& cn, const std::vector<std::string>& members) {
    std::string dn = OuDn(cn);
    std::string ldif = "dn: " + dn + "\nchangetype: add\nobjectClass: group\n";
    for (const std::string& m : members) ldif += "member:: " + Base64(m) + "\n";
    testkit::DirectoryModify(facts_, ldif + "\n");
    // Groups go to the front and users to the back, so DeleteCreated removes a group before the
    // users it refers to.
    created_.insert(created_.begin(), dn);
    return dn;
  }

  // Each deletion has its own try block, so one entry that is already gone does not leave the
  // others behind. Catching here also matters because the destructor calls this method, and an
  // exception leaving a destructor ends the process.
  void DeleteCreated() {
    for (const std::string& dn : created_) {
      try {
        testkit::DirectoryModify(facts_, "dn:: " + Base64(dn) + "\nchangetype: delete\n\n");
      } catch (const std::exception&) {
        // Already gone (a test deleted it).
      }
    }
    created_.clear();
  }

  // Runs even when an ASSERT ended the test early, and before the members are destroyed, so facts_
  // and created_ can still be used.
  ~GroupQueryTest() override { DeleteCreated(); }

  SambaFacts facts_;
  ProductBase base_;
  std::vector<std::string> created_;
  // What the service's context holds: one query for the test's life.
  Deployment deployment_;
  // deployment_ and settings_ are declared before query_ because members are constructed in that
  // order and query_ is built from both. The tests change the two afterwards and expect the next
  // query to use the new values.
  SyncSettings settings_;
  GroupQuery query_{deployment_, settings_};
};

// Members of HSM Users, as the test data of scripts/samba-dc.sh defines them;
// identifiers from md5sum, not from the code under test.
DirectoryMember ExpectedMemberOf(const std::string& dn) {
  struct Known {
    const char* rdn;
    const char* logon;
    const char* cn;  // Latin-1, the system's 8-bit form
  };
  // The comma at the end of each prefix makes it match the whole first RDN and not a longer name
  // that begins alike. The literals are split before "ez" because a hexadecimal escape takes every
  // hex digit that follows, and `e` is one.
  static const Known kKnown[] = {
      {"CN=Alice Martins,", "alice", "Alice Martins"},
      {"CN=Jos\xC3\xA9 N\xC3\xBA\xC3\xB1"
       "ez,",
       "jnunez",
       "Jos\xE9 N\xFA\xF1"
       "ez"},
      {"CN=Doe\\, Carol,", "cdoe", "Doe, Carol"},
  };
  for (const Known& k : kKnown) {
    if (dn.rfind(k.rdn, 0) == 0) return DirectoryMember{k.logon, k.cn, Md5SumId(k.logon)};
  }
  // An empty record and not an omission: the query keeps a place in its result for members that
  // are not users, so the expected list must do the same.
  return DirectoryMember{};  // the nested group, the contact, the computer
}

TEST_F(GroupQueryTest, HsmUsersInMemberOrderWithTheirLogLines) {
  SetRunMode(RunMode::Console);
  const std::vector<std::string> order =
      testkit::MemberValuesByLdapsearch(facts_, facts_.Get("SAMBA_DC_GROUP_DN"));
  // Six values, of which three are users. Both counts are checked before the query runs, so
  // changed test data shows up here and not as a fault of the query.
  ASSERT_EQ(order.size(), 6u);
  MemberList expected;
  for (const std::string& dn : order) expected.push_back(ExpectedMemberOf(dn));
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const DirectoryMember& m) { return !m.logonName.empty(); }),
            3);

  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_EQ(Flat(members), Flat(expected));

  std::vector<std::string> console;
  // Members that are not users also get a line, with both fields empty: "membros: [] []".
  for (const DirectoryMember& m : expected) {
    console.push_back("membros: [" + m.commonName + "] [" + m.logonName + "]");
  }
  EXPECT_EQ(base_.Messages("Console"), console);
  const std::string groupPath = "LDAP://127.0.0.1/" + facts_.Get("SAMBA_DC_GROUP_DN");
  // The logged number counts all six records, the three empty ones included, although the message
  // speaks of users.
  EXPECT_EQ(
      base_.Messages("Info"),
      (std::vector<std::string>{groupPath, "Quantidade de usuarios encontrados no Grupo: 6"}));
  EXPECT_TRUE(base_.Messages("Atencao").empty());

  // The group path is logged by the first query of the process only.
  MemberList again;
  ASSERT_TRUE(QueryGroupMembers(query_, again, TestStop()));
  EXPECT_EQ(Flat(again), Flat(expected));
  const auto info = base_.Messages("Info");
  EXPECT_EQ(std::count(info.begin(), info.end(), groupPath), 1);
}

// SetUp leaves the run mode alone and TearDown returns it to Service, so this query runs as the
// service would and must write no console lines.
TEST_F(GroupQueryTest, ConsoleLinesOnlyInConsoleMode) {
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_EQ(members.size(), 6u);
  EXPECT_TRUE(base_.Messages("Console").empty());
}

TEST_F(GroupQueryTest, EveryAccountFormAndTlsMode) {
  const std::string pw = facts_.Get("SAMBA_DC_USER_PASSWORD");
  struct Case {
    std::string account;
    DirectoryTls tls;
    std::u16string path;
  };
  const std::u16string plain = u"LDAP://127.0.0.1";
  // The bare name in two spellings, DOMAIN\name, name@domain and the DN are tried over StartTLS.
  // The later rows cover explicit ports, LDAPS and a host name in place of the address.
  const Case cases[] = {
      {"alice", DirectoryTls::kStartTls, plain},
      {"ALICE", DirectoryTls::kStartTls, plain},
      {"TEST\\alice", DirectoryTls::kStartTls, plain},
      {"alice@test.local", DirectoryTls::kStartTls, plain},
      {"Alice@TEST.LOCAL", DirectoryTls::kStartTls, plain},
      {facts_.Get("SAMBA_DC_USER_DN"), DirectoryTls::kStartTls, plain},
      {"alice", DirectoryTls::kStartTls, DcPath(389)},
      {"alice", DirectoryTls::kLdaps, plain},
      {"alice", DirectoryTls::kLdaps, DcPath(636)},
      {"TEST\\alice", DirectoryTls::kLdaps, u"LDAP://localhost"},
  };
  for (const Case& c : cases) {
    Deployment d = testkit::TestDeployment(facts_);
    d.directoryTls = c.tls;
    SetCurrentDeployment(d);
    Configure(c.path, c.account, pw, facts_.Get("SAMBA_DC_GROUP_DN"));
    MemberList members;
    EXPECT_TRUE(QueryGroupMembers(query_, members, TestStop()))
        << c.account << " " << EncodeUtf8(c.path);
    EXPECT_EQ(members.size(), 6u) << c.account;
  }
  EXPECT_TRUE(base_.Messages("Atencao").empty());
}

TEST_F(GroupQueryTest, EmptyGroupGivesAnEmptyList) {
  SetGroup(facts_.Get("SAMBA_DC_EMPTY_GROUP_DN"));
  MemberList members;
  // An empty group is a success with no members and still gets its count line, which sets it apart
  // from a group that could not be read.
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(base_.Messages("Info").back(), "Quantidade de usuarios encontrados no Grupo: 0");
}

TEST_F(GroupQueryTest, BigGroupWholeWithAnyStepAndWindow) {
  const std::string big = facts_.Get("SAMBA_DC_BIG_GROUP_DN");
  const size_t size = std::stoul(facts_.Get("SAMBA_DC_BIG_GROUP_SIZE"));
  ASSERT_EQ(size, 2000u);
  // The member order as the directory gives it, and the names it implies.
  std::vector<std::string> expectedLogons;
  for (const std::string& dn : testkit::MemberValuesByLdapsearch(facts_, big)) {
    // Cuts the name out of the first RDN. In "CN=bulk0001,..." the comma is at position 11, so 8
    // characters from position 3 give "bulk0001". This works because these names hold no escaped
    // comma.
    expectedLogons.push_back(AsciiLower(dn.substr(3, dn.find(',') - 3)));
  }
  ASSERT_EQ(expectedLogons.size(), size);

  struct Case {
    int step;
    int window;
  };
  // The steps lie around the size of 2000. Step 500 divides it evenly, 7 leaves a last window of 5
  // values, 1999 leaves one value, 2000 fills one window exactly, and 2001 and 100000 ask for more
  // than there is. The second number runs from 1 to 1024, the largest value the deployment file
  // accepts.
  const Case cases[] = {{1500, 32}, {500, 32},    {7, 64},     {1999, 1},
                        {2000, 8},  {2001, 1024}, {100000, 32}};
  SetGroup(big);
  for (const Case& c : cases) {
    Deployment d = testkit::TestDeployment(facts_);
    d.directoryRangeStep = c.step;
    d.directoryReadWindow = c.window;
    SetCurrentDeployment(d);
    MemberList members;
    ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop())) << "step " << c.step;
    std::vector<std::string> logons;
    for (const DirectoryMember& m : members) logons.push_back(m.logonName);
    // Compares vectors and not sets, so members read in parallel or in several windows must still
    // come out in the directory's order.
    EXPECT_EQ(logons, expectedLogons) << "step " << c.step << " window " << c.window;
  }
  // Every name from bulk0001 to bulk2000, once.
  std::set<std::string> unique(expectedLogons.begin(), expectedLogons.end());
  EXPECT_EQ(unique.size(), size);
  // The numbers are padded with zeros, so string order is number order and the two ends of the set
  // are the lowest and highest number. With 2000 different names between them, none is missing.
  EXPECT_EQ(*unique.begin(), "bulk0001");
  EXPECT_EQ(*unique.rbegin(), "bulk2000");

  // Identifiers checked against md5sum for a sample.
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  // Takes the first two members, the middle one and the last. Md5SumId starts an outside program
  // for each call, so checking all 2000 would be slow.
  for (size_t i : {size_t{0}, size_t{1}, size / 2, size - 1}) {
    EXPECT_EQ(members[i].hsmUserId, Md5SumId(members[i].logonName)) << members[i].logonName;
    EXPECT_EQ(members[i].commonName, members[i].logonName);  // cn bulkNNNN
  }
  EXPECT_TRUE(base_.Messages("Atencao").empty());
}

TEST_F(GroupQueryTest, SettingsAndDirectoryFaults) {
  const std::string pw = facts_.Get("SAMBA_DC_USER_PASSWORD");
  const std::string user = facts_.Get("SAMBA_DC_USER");
  const std::string group = facts_.Get("SAMBA_DC_GROUP_DN");
  const std::u16string dc = u"LDAP://127.0.0.1";
  int closedPort = 0;
  {
    SilentListener gone;  // a port that was just free and is closed again
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    std::u16string path;
    std::string user, password, group, caFile;
    const char* message;
  };
  const std::string ca = facts_.Get("SAMBA_DC_CA_FILE");
  // A CA of its own that signed nothing the DC holds.
  const std::string otherCa = base_.path() + "/other-ca.pem";
  std::string made;
  // Makes a self-signed certificate that is well formed, so its case fails because the DC's
  // certificate does not chain to it and not because the file cannot be read.
  ASSERT_EQ(testkit::RunCommand(
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=other test CA", "-keyout", base_.path() + "/other-ca.key", "-out", otherCa},
                {}, &made),
            0)
      << made;
  // The rows follow the stages of a query. Connection and credential faults come first and end at
  // the first bind, then group DNs that cannot be opened, then entries that exist but are no
  // groups.
  const Case cases[] = {
      {"wrong password", dc, user, pw + "x", group, ca, kFirstBind},
      {"unknown account", dc, "nobody", pw, group, ca, kFirstBind},
      {"unknown domain account", dc, "OTHER\\alice", pw, group, ca, kFirstBind},
      {"empty password", dc, user, "", group, ca, kFirstBind},
      {"empty path", u"", user, pw, group, ca, kFirstBind},
      {"closed port", DcPath(closedPort), user, pw, group, ca, kFirstBind},
      {"nobody on that address", u"LDAP://127.0.0.2", user, pw, group, ca, kFirstBind},
      {"CA that did not sign", dc, user, pw, group, otherCa, kFirstBind},
      {"no CA file", dc, user, pw, group, "", kFirstBind},
      {"group missing", dc, user, pw, "CN=No Such Group," + facts_.Get("SAMBA_DC_TEST_OU"), ca,
       kSecondBind},
      {"empty group", dc, user, pw, "", ca, kSecondBind},
      {"not a DN", dc, user, pw, "not a dn", ca, kSecondBind},
      {"a user, not a group", dc, user, pw, facts_.Get("SAMBA_DC_USER_DN"), ca, kNotGroup},
      {"an OU, not a group", dc, user, pw, facts_.Get("SAMBA_DC_TEST_OU"), ca, kNotGroup},
  };
  for (const Case& c : cases) {
    // Each case gets a log of its own. With a shared one, the check for exactly one warning would
    // also find the lines of earlier cases.
    ProductBase log;
    log.UseForServiceLog();
    Deployment d = testkit::TestDeployment(facts_, 5);
    d.directoryCaFile = c.caFile;
    SetCurrentDeployment(d);
    Configure(c.path, c.user, c.password, c.group);
    MemberList members;
    EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop())) << c.name;
    EXPECT_TRUE(members.empty()) << c.name;
    EXPECT_EQ(log.Messages("Atencao"), std::vector<std::string>{c.message}) << c.name;
    // An Info line may appear before the fault, but no count of members may, since a count would
    // report a failed read as a finished one.
    for (const std::string& line : log.Messages("Info")) {
      EXPECT_EQ(line.find("Quantidade"), std::string::npos) << c.name;
    }
  }
}

TEST_F(GroupQueryTest, EmptyPasswordNeverReachesTheNetwork) {
  SilentListener dc;
  Configure(DcPath(dc.port()), facts_.Get("SAMBA_DC_USER"), "", facts_.Get("SAMBA_DC_GROUP_DN"));
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  // No accepted connection shows that the refusal happens locally. Sent to a server, a bind with a
  // name and no password could be answered with success and pass for a login.
  EXPECT_EQ(dc.accepted(), 0);
  EXPECT_EQ(base_.Messages("Atencao"), std::vector<std::string>{kFirstBind});
}

// A CA file in a folder that others can write could be swapped for one that
// vouches for their own server: the query refuses it with an error line that
// names the part at fault, and the bound connection itself refuses it too;
// the controller is never contacted.
TEST_F(GroupQueryTest, CaFileOthersCouldSwapNeverReachesTheNetwork) {
  SilentListener dc;
  const std::string open = base_.path() + "/aberta";
  std::filesystem::create_directory(open);
  // Sets mode 0777 explicitly, so the result does not depend on the umask and matches the
  // "permissao 0777" expected in the log line.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const std::string ca = open + "/ca.pem";
  // The copy holds the right CA, so the permission of the folder is the only reason left for a
  // refusal.
  std::filesystem::copy_file(facts_.Get("SAMBA_DC_CA_FILE"), ca);
  Deployment d = testkit::TestDeployment(facts_, 5);
  d.directoryCaFile = ca;
  SetCurrentDeployment(d);
  Configure(DcPath(dc.port()), facts_.Get("SAMBA_DC_USER"), facts_.Get("SAMBA_DC_USER_PASSWORD"),
            facts_.Get("SAMBA_DC_GROUP_DN"));
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_EQ(base_.Messages("Erro"),
            std::vector<std::string>{"O arquivo da CA do Controlador de Dominio (DC) " + ca +
                                     " foi recusado: outros usuarios podem alterar " + open +
                                     " (permissao 0777)"});
  EXPECT_EQ(base_.Messages("Atencao"), std::vector<std::string>{kFirstBind});

  std::unique_ptr<LdapConnection> connection;
  // Calls the layer below the query directly, to show that it makes the check on its own and does
  // not depend on the query having done so before.
  const LdapStatus status = OpenBoundConnection(
      DirectoryConnectOptions({"127.0.0.1", dc.port()}, d, nullptr), facts_.Get("SAMBA_DC_USER"),
      facts_.Get("SAMBA_DC_USER_PASSWORD"), &connection);
  EXPECT_EQ(status.outcome, LdapOutcome::kLocalError);
  EXPECT_NE(status.detail.find(open), std::string::npos) << status.detail;
  EXPECT_EQ(connection, nullptr);
  // Counts both attempts, the query's and the direct one. It comes last for that reason.
  EXPECT_EQ(dc.accepted(), 0);
}

TEST_F(GroupQueryTest, SilentControllerEndsTheStepAtTheTimeLimit) {
  for (DirectoryTls tls : {DirectoryTls::kStartTls, DirectoryTls::kLdaps}) {
    ProductBase log;
    log.UseForServiceLog();
    SilentListener dc;
    // The listener never answers, so the query waits out the whole limit in both rounds; one
    // second keeps that short.
    Deployment d = testkit::TestDeployment(facts_, 1);
    d.directoryTls = tls;
    SetCurrentDeployment(d);
    const std::string pw = facts_.Get("SAMBA_DC_USER_PASSWORD");
    Configure(DcPath(dc.port()), facts_.Get("SAMBA_DC_USER_DN"), pw,
              facts_.Get("SAMBA_DC_GROUP_DN"));
    MemberList members;
    EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
    // Exactly one connection: the query did reach the controller, and it does not try again after
    // the limit.
    EXPECT_EQ(dc.accepted(), 1);
    EXPECT_EQ(log.Messages("Atencao"), std::vector<std::string>{kFirstBind});
    const std::string seen = dc.Received();
    // The password must not be sent before TLS stands, even when the controller leaves the request
    // unanswered.
    EXPECT_EQ(seen.find(pw), std::string::npos);
    if (tls == DirectoryTls::kStartTls) {
      // The StartTLS request, and nothing after it while unanswered.
      EXPECT_NE(seen.find("1.3.6.1.4.1.1466.20037"), std::string::npos);
    } else {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], '\x16');  // a TLS handshake record
    }
  }
}

TEST_F(GroupQueryTest, StopWhileWaitingForASilentController) {
  SilentListener dc;
  // With a limit of 600 seconds, only the stop request can end the query within the time of a
  // normal test run.
  SetCurrentDeployment(testkit::TestDeployment(facts_, 600));
  Configure(DcPath(dc.port()), facts_.Get("SAMBA_DC_USER_DN"), "secret",
            facts_.Get("SAMBA_DC_GROUP_DN"));
  // The flag is set only after a connection was accepted, so the stop falls into the wait for an
  // answer and not before the connection. The loop has no limit of its own: the join below needs
  // the query to reach the listener.
  std::thread stopper([&dc] {
    while (dc.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_stop = true;
  });
  MemberList members;
  EXPECT_FALSE(
      QueryGroupMembers(query_, members, TestStop()));  // returns long before the 600 s limit
  stopper.join();
  // A stop during the wait is logged as a failed connection, unlike a stop that was set before the
  // query began, which logs nothing.
  EXPECT_EQ(base_.Messages("Atencao"), std::vector<std::string>{kFirstBind});
}

TEST_F(GroupQueryTest, PasswordOnlyInsideTls) {
  // Through a proxy that sees every byte the client sends to the real DC.
  TcpProxy proxy("127.0.0.1", Port(facts_.Get("SAMBA_DC_LDAP_PORT")), /*record=*/true);
  Configure(DcPath(proxy.port()), facts_.Get("SAMBA_DC_USER"), facts_.Get("SAMBA_DC_USER_PASSWORD"),
            facts_.Get("SAMBA_DC_GROUP_DN"));
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_EQ(members.size(), 6u);
  const std::string sent = proxy.ClientBytes();
  // The StartTLS request travels in clear text, so finding its OID proves that the proxy recorded
  // the connection. Without this, the two checks below would also pass on an empty recording.
  EXPECT_NE(sent.find("1.3.6.1.4.1.1466.20037"), std::string::npos);
  EXPECT_EQ(sent.find(facts_.Get("SAMBA_DC_USER_PASSWORD")), std::string::npos);
  // The bare name "alice" is completed to this form for the bind, so its absence shows that the
  // account name, too, went only through TLS.
  EXPECT_EQ(sent.find("alice@test.local"), std::string::npos);
}

TEST_F(GroupQueryTest, StopRequestAlreadySetDoesNothing) {
  g_stop = true;
  MemberList members;
  // The flag is looked at before any work, so not even the line with the group path is written.
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_TRUE(base_.LogText().empty());
}

// Raises the stop flag from inside the walk, right after the member with the given number was
// appended. This makes the moment of the stop exact, which a second thread could not do.
class StopAfter : public GroupWalkObserver {
 public:
  explicit StopAfter(size_t n) : n_(n) {}
  void MemberAppended(size_t count) override {
    if (count == n_) g_stop = true;
  }

 private:
  size_t n_;
};

TEST_F(GroupQueryTest, StopDuringTheWalkKeepsTheMembersReadSoFar) {
  SetGroup(facts_.Get("SAMBA_DC_BIG_GROUP_DN"));
  StopAfter observer(3);
  query_.observer = &observer;
  MemberList members;
  // A stop during the walk counts as success and keeps what was read, whereas a stop before or
  // during the connection returns false.
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  // Exactly three: the flag set for the third member must be seen before a fourth is appended,
  // even if more answers have already arrived.
  ASSERT_EQ(members.size(), 3u);
  const std::vector<std::string> order =
      testkit::MemberValuesByLdapsearch(facts_, facts_.Get("SAMBA_DC_BIG_GROUP_DN"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i].logonName, AsciiLower(order[i].substr(3, order[i].find(',') - 3)));
  }
  // Three of the group's members are no count of the group: none is logged.
  for (const std::string& line : base_.Messages("Info")) {
    EXPECT_EQ(line.rfind("Quantidade de usuarios encontrados no Grupo", 0), std::string::npos)
        << line;
  }
  EXPECT_TRUE(base_.Messages("Atencao").empty());
}

// Cuts the proxy's connections once the given number of members was appended. It holds a
// reference, so the proxy must live longer than the observer.
class CutAfter : public GroupWalkObserver {
 public:
  CutAfter(TcpProxy& proxy, size_t n) : proxy_(proxy), n_(n) {}
  void MemberAppended(size_t count) override {
    if (count == n_) proxy_.CutAll();
  }

 private:
  TcpProxy& proxy_;
  size_t n_;
};

TEST_F(GroupQueryTest, ControllerGoneInTheMiddleOfTheWalkFailsTheQuery) {
  for (DirectoryTls tls : {DirectoryTls::kStartTls, DirectoryTls::kLdaps}) {
    ProductBase log;
    log.UseForServiceLog();
    Deployment d = testkit::TestDeployment(facts_);
    d.directoryTls = tls;
    SetCurrentDeployment(d);
    // The proxy forwards bytes without knowing TLS, so its target must be the DC port that speaks
    // the tested mode: the LDAPS port for kLdaps, the plain one for StartTLS.
    TcpProxy proxy("127.0.0.1",
                   Port(facts_.Get(tls == DirectoryTls::kLdaps ? "SAMBA_DC_LDAPS_PORT"
                                                               : "SAMBA_DC_LDAP_PORT")));
    Configure(DcPath(proxy.port()), facts_.Get("SAMBA_DC_USER"),
              facts_.Get("SAMBA_DC_USER_PASSWORD"), facts_.Get("SAMBA_DC_BIG_GROUP_DN"));
    CutAfter observer(proxy, 100);
    query_.observer = &observer;
    MemberList members;
    EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
    // The cut comes at member 100, but answers that were already received may still be appended,
    // so the size has a range. The partial list stays in `members`; the return value alone tells
    // the caller that it is incomplete.
    EXPECT_GE(members.size(), 100u);
    EXPECT_LT(members.size(), 2000u);
    EXPECT_EQ(log.Messages("Atencao"), std::vector<std::string>{kMemberUnreadable});
    // The observer is local to this round of the loop while query_ lives on, so the pointer is
    // cleared before it would dangle.
    query_.observer = nullptr;
  }
}

class DeleteOnList : public GroupWalkObserver {
 public:
  DeleteOnList(const SambaFacts& facts, std::string dn) : facts_(facts), dn_(std::move(dn)) {}
  // Runs when the list of DNs has been read but the members have not. Deleting one at this moment
  // gives the query a DN whose entry no longer exists.
  void MemberListRead(const std::vector<std::string>& dns) override {
    listed_ = dns.size();
    testkit::DirectoryModify(facts_, "dn: " + dn_ + "\nchangetype: delete\n\n");
  }
  size_t listed_ = 0;

 private:
  const SambaFacts& facts_;
  std::string dn_;
};

TEST_F(GroupQueryTest, MemberThatNoLongerExistsIsSkipped) {
  const std::string tag = testkit::UniqueTag();
  const std::string a = AddUser("Vai " + tag, "Vai" + tag);
  const std::string b = AddUser("Some " + tag, "Some" + tag);
  const std::string c = AddUser("Fica " + tag, "Fica" + tag);
  // The users are created first because the group's `member` values must name existing entries.
  SetGroup(AddGroup("Grupo " + tag, {a, b, c}));
  DeleteOnList observer(facts_, b);
  query_.observer = &observer;
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  // Proves that the deleted user was still in the list that the query read. Otherwise a list of
  // two would pass without the skip ever happening.
  EXPECT_EQ(observer.listed_, 3u);
  std::vector<std::string> names;
  for (const DirectoryMember& m : members) names.push_back(m.logonName);
  // The directory need not return `member` values in the order they were added, so the names are
  // sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{AsciiLower("Fica" + tag), AsciiLower("Vai" + tag)}));
  EXPECT_EQ(base_.Messages("Atencao"), std::vector<std::string>{kMemberUnreadable});
  // The count is that of the records kept, 2, and not that of the 3 DNs listed.
  EXPECT_EQ(base_.Messages("Info").back(), "Quantidade de usuarios encontrados no Grupo: 2");
}

TEST_F(GroupQueryTest, LineBreaksInValuesAreKeptAndEscapedInTheLog) {
  SetRunMode(RunMode::Console);
  const std::string tag = testkit::UniqueTag();
  const std::string cn = "Linha\r\nQuebrada " + tag;
  // The backslash pairs reach the directory as \0D\0A, the DN's escape for the bytes CR and LF.
  // The stored cn then holds the real line break, which is what `cn` above expects.
  const std::string dn = AddUser("Linha\\0D\\0AQuebrada " + tag, "Quebra" + tag);
  SetGroup(AddGroup("Quebras " + tag, {dn}));
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].commonName, cn);
  EXPECT_EQ(members[0].logonName, AsciiLower("Quebra" + tag));
  EXPECT_EQ(members[0].hsmUserId, Md5SumId(AsciiLower("Quebra" + tag)));
  // The log shows the two bytes as the text \x0D\x0A, so a value from the directory cannot begin a
  // new log line and pass for a separate message.
  EXPECT_EQ(base_.Messages("Console"),
            std::vector<std::string>{"membros: [Linha\\x0D\\x0AQuebrada " + tag + "] [" +
                                     AsciiLower("Quebra" + tag) + "]"});
}

TEST_F(GroupQueryTest, LogonNamesAreLowerCasedAsciiOnlyInBothModes) {
  const std::string tag = testkit::UniqueTag();
  // sAMAccountName with upper-case ASCII and a non-ASCII capital (Ç, U+00C7).
  const std::string logon =
      "\xC3\x87"
      "ESAR.X" +
      tag;
  const std::string dn = AddUser("Cesar " + tag, logon);
  SetGroup(AddGroup("Caixa " + tag, {dn}));
  for (RunMode mode : {RunMode::Service, RunMode::Console}) {
    SetRunMode(mode);
    MemberList members;
    ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
    ASSERT_EQ(members.size(), 1u);
    // The result is in the 8-bit form: Ç is the one byte C7 and not the UTF-8 pair C3 87. The
    // identifier is the digest of these bytes, so both another encoding and a lower-cased Ç would
    // change it.
    const std::string expected =
        "\xC7"
        "esar.x" +
        AsciiLower(tag);  // Ç stays upper case
    EXPECT_EQ(members[0].logonName, expected);
    EXPECT_EQ(members[0].hsmUserId, Md5SumId(expected));
  }
}

// The logon name of a Big Group member's DN ("CN=bulkNNNN,...").
std::string BulkLogon(const std::string& dn) {
  return AsciiLower(dn.substr(3, dn.find(',') - 3));
}

// Takes one member out of a group once, after the given window of the first
// read of the list, and puts it back when the test ends (other tests read
// the same group).
class RemoveAfterWindow : public GroupWalkObserver {
 public:
  // `after` is the number of the window, counted from 1 within one read, after which the member
  // leaves.
  RemoveAfterWindow(const SambaFacts& facts, std::string group, std::string member, int64_t after)
      : directory_(facts), group_(std::move(group)), member_(std::move(member)), after_(after) {}
  ~RemoveAfterWindow() override { Restore(); }
  void MemberWindowRead(int64_t windows) override {
    // Counts over all reads and is never reset, so the test can tell how many windows were read in
    // total.
    ++windowsSeen_;
    // The window number starts again at 1 when the list is read again. Without removed_, the
    // second read would reach the same number and remove the member once more.
    if (removed_ || windows != after_) return;
    directory_.RemoveMember(group_, member_);
    // Set only after the removal went through, so Restore adds back only a member that was really
    // taken out.
    removed_ = true;
  }
  // May be called more than once: the tests call it early to check the group afterwards, and the
  // destructor then finds nothing left to do.
  void Restore() {
    if (!removed_) return;
    directory_.AddMember(group_, member_);
    removed_ = false;
  }
  bool removed() const { return removed_; }
  int64_t windowsSeen_ = 0;

 private:
  testkit::Directory directory_;
  std::string group_;
  std::string member_;
  int64_t after_;
  bool removed_ = false;
};

// The `member` windows of a group read one search after the other, with the
// window rules of the query and no look at the group's change counter: what
// the query read before it compared the counter.
std::vector<std::string> WindowsWithoutTheCounter(LdapConnection& connection,
                                                  const std::string& groupDn, int step,
                                                  GroupWalkObserver& observer) {
  std::vector<std::string> dns;
  int64_t first = 0;
  // There is no upper limit on the windows. The loop ends when a window is marked as the last or
  // when one cannot be read or does not fit, which throws.
  for (int64_t windows = 1;; ++windows) {
    LdapSearchRequest request;
    request.base = groupDn;
    request.attributes = {MemberWindowAttribute(first, step)};
    LdapSearchReply reply = connection.Search(request);
    if (!reply.status.ok() || reply.entries.empty()) throw std::runtime_error("window failed");
    MemberWindow window = ReadMemberWindow(reply.entries.front(), first, step);
    if (!window.valid) throw std::runtime_error("window does not fit");
    // A window may be valid and carry no value list, as for an empty group, so the pointer is
    // checked first.
    if (window.values != nullptr)
      dns.insert(dns.end(), window.values->begin(), window.values->end());
    // Called after the window's values were stored and before the next search, so a change made by
    // the observer affects the following windows only.
    observer.MemberWindowRead(windows);
    if (window.last) return dns;
    first = window.next;
  }
}

TEST_F(GroupQueryTest, MemberRemovedDuringTheReadIsNotMistakenForOthers) {
  const std::string big = facts_.Get("SAMBA_DC_BIG_GROUP_DN");
  const std::vector<std::string> order = testkit::MemberValuesByLdapsearch(facts_, big);
  ASSERT_EQ(order.size(), 2000u);
  // With 5 values to a window, the third asks for positions 10 to 14, and the list is long enough
  // to change in the middle of the read.
  constexpr int kStep = 5;
  Deployment d = testkit::TestDeployment(facts_);
  d.directoryRangeStep = kStep;
  SetCurrentDeployment(d);
  SetGroup(big);
  // Member 3 leaves after the second window (values 0-9): the third window
  // then starts one value later, at what was member 11, and member 10, who
  // never left, falls between two windows.
  const std::string leaver = order[3];
  const std::string stayer = order[10];

  {
    // The fault, with the windows read as they were before the counter.
    LdapEndpoint endpoint;
    ASSERT_TRUE(ParseDirectoryPath(settings_.directoryPath, &endpoint));
    std::unique_ptr<LdapConnection> connection;
    // The stop function always returns false, since this part of the test is not about stopping.
    ASSERT_TRUE(OpenBoundConnection(DirectoryConnectOptions(endpoint, d, [] { return false; }),
                                    facts_.Get("SAMBA_DC_USER"),
                                    facts_.Get("SAMBA_DC_USER_PASSWORD"), &connection)
                    .ok());
    RemoveAfterWindow observer(facts_, big, leaver, 2);
    const std::vector<std::string> read =
        WindowsWithoutTheCounter(*connection, big, kStep, observer);
    ASSERT_TRUE(observer.removed());
    const std::vector<std::string> now = testkit::MemberValuesByLdapsearch(facts_, big);
    EXPECT_EQ(now.size(), 1999u);
    EXPECT_NE(std::find(now.begin(), now.end(), stayer), now.end()) << "still a member";
    EXPECT_EQ(std::find(read.begin(), read.end(), stayer), read.end())
        << "the unchecked read should have missed " << stayer;
    // Neither the old group nor the new one: the leaver (read before it
    // left) is there, the stayer is not.
    EXPECT_NE(std::find(read.begin(), read.end(), leaver), read.end());
    // Ten values were read before the removal and 1989 after it, 1999 in all. That equals the size
    // of the group as it is now, so a check of the count alone would not reveal the missing
    // member.
    EXPECT_EQ(read.size(), 1999u);
    // The second half needs the complete group again; the observer's destructor would run at the
    // end of the block as well, but the call shows where the state changes back.
    observer.Restore();
  }
  // The positions 3 and 10 chosen above must still name the same members, so the order is checked
  // too and not just the size.
  ASSERT_EQ(testkit::MemberValuesByLdapsearch(facts_, big), order);

  // The query: the counter moved, the list is read again, and the result is
  // the group as it is after the removal, the stayer included.
  RemoveAfterWindow observer(facts_, big, leaver, 2);
  query_.observer = &observer;
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  query_.observer = nullptr;
  ASSERT_TRUE(observer.removed());
  std::vector<std::string> expected;
  for (const std::string& dn : order) {
    if (dn != leaver) expected.push_back(BulkLogon(dn));
  }
  std::vector<std::string> logons;
  for (const DirectoryMember& m : members) logons.push_back(m.logonName);
  EXPECT_EQ(logons, expected);
  EXPECT_NE(std::find(logons.begin(), logons.end(), BulkLogon(stayer)), logons.end());
  // Two reads of the list: the first ended when its third window showed the
  // counter moved, the second read all 1999 values.
  EXPECT_EQ(observer.windowsSeen_, 2 + (1999 + kStep - 1) / kStep);
  EXPECT_TRUE(base_.Logged(
      "Info|O Grupo foi alterado durante a leitura dos membros. Lendo os membros novamente "
      "(tentativa 2 de 3)"));
  EXPECT_TRUE(base_.Messages("Atencao").empty());
  EXPECT_EQ(base_.Messages("Info").back(), "Quantidade de usuarios encontrados no Grupo: 1999");
  // Restored here and not left to the destructor, because the next line checks that the group is
  // as other tests expect it.
  observer.Restore();
  EXPECT_EQ(testkit::MemberValuesByLdapsearch(facts_, big), order);
}

// Adds or removes one member at the first window of every read of the list,
// so that no read ever holds still.
class ChangeOnEveryRead : public GroupWalkObserver {
 public:
  ChangeOnEveryRead(const SambaFacts& facts, std::string group, std::string member)
      : directory_(facts), group_(std::move(group)), member_(std::move(member)) {}
  void MemberWindowRead(int64_t windows) override {
    // Acts on the first window only, so there is exactly one change for each read and reads_
    // equals the number of attempts.
    if (windows != 1) return;
    ++reads_;
    if (in_) {
      directory_.RemoveMember(group_, member_);
    } else {
      directory_.AddMember(group_, member_);
    }
    // Adding and removing in turn keeps each change valid: the directory would refuse to add a
    // present member or remove an absent one. The member must therefore be outside the group at
    // the start.
    in_ = !in_;
  }
  int reads_ = 0;

 private:
  testkit::Directory directory_;
  std::string group_;
  std::string member_;
  bool in_ = false;
};

TEST_F(GroupQueryTest, GroupThatNeverHoldsStillFailsTheQuery) {
  const std::string tag = testkit::UniqueTag();
  const std::string a = AddUser("Um " + tag, "Um" + tag);
  const std::string b = AddUser("Dois " + tag, "Dois" + tag);
  const std::string c = AddUser("Tres " + tag, "Tres" + tag);
  const std::string moving = AddUser("Vaivem " + tag, "Vaivem" + tag);
  SetGroup(AddGroup("Agitado " + tag, {a, b, c}));
  Deployment d = testkit::TestDeployment(facts_);
  // One value to a window makes the three members take several windows, so the change after the
  // first one falls inside the read and not after its end.
  d.directoryRangeStep = 1;
  SetCurrentDeployment(d);
  // The DN is built again from the same name that AddGroup used above; the two must stay the same.
  ChangeOnEveryRead observer(facts_, OuDn("Agitado " + tag), moving);
  query_.observer = &observer;
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  query_.observer = nullptr;
  // Unlike a connection lost during the walk, this failure leaves nothing behind: the members are
  // not read before the list of DNs is consistent.
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(observer.reads_, kGroupReadAttempts);
  EXPECT_EQ(base_.Messages("Atencao"),
            std::vector<std::string>{"O Grupo foi alterado durante a leitura dos membros e a "
                                     "leitura nao ficou consistente apos 3 tentativas"});
  std::vector<std::string> rereads;
  for (const std::string& m : base_.Messages("Info")) {
    // Picks out the notices about a new read. There are two for three attempts, since the first
    // attempt has none and the failure of the third is a warning.
    if (m.rfind("O Grupo foi alterado", 0) == 0) rereads.push_back(m);
  }
  EXPECT_EQ(rereads,
            (std::vector<std::string>{
                "O Grupo foi alterado durante a leitura dos membros. Lendo os membros novamente "
                "(tentativa 2 de 3)",
                "O Grupo foi alterado durante a leitura dos membros. Lendo os membros novamente "
                "(tentativa 3 de 3)"}));
  EXPECT_EQ(base_.Messages("Info").back(), rereads.back());  // no count line

  // Held still, the same group reads whole (the moving member is in it now,
  // after three changes).
  MemberList still;
  ASSERT_TRUE(QueryGroupMembers(query_, still, TestStop()));
  EXPECT_EQ(still.size(), 4u);
}

TEST_F(GroupQueryTest, LogonBeyondLatin1GetsNoIdentifierAndCollidesWithNobody) {
  const std::string tag = testkit::UniqueTag();
  // "Łukasz" (U+0141) narrowed byte by byte would be "Aukasz", lower-cased
  // the identifier of "aukasz".
  const std::string polish = AddUser("Lukasz " + tag, "\xC5\x81ukasz");
  const std::string latin = AddUser("Aukasz " + tag, "aukasz");
  SetGroup(AddGroup("Homonimos " + tag, {polish, latin}));
  MemberList members;
  ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
  ASSERT_EQ(members.size(), 2u);
  // Sorts by common name because the order of the `member` values is not fixed; "Aukasz" then
  // comes before "Lukasz" and the checks below can use positions.
  std::sort(members.begin(), members.end(), [](const DirectoryMember& x, const DirectoryMember& y) {
    return x.commonName < y.commonName;
  });
  EXPECT_EQ(members[0].commonName, "Aukasz " + tag);
  EXPECT_EQ(members[0].logonName, "aukasz");
  EXPECT_EQ(members[0].hsmUserId, "A56b7138a99385e");
  // The line above pins the identifier to a fixed value and this one to md5sum, so a mistake
  // common to the code and its expected value would show.
  EXPECT_EQ(members[0].hsmUserId, Md5SumId("aukasz"));
  EXPECT_EQ(members[1].commonName, "Lukasz " + tag);
  // The user stays in the list, with an empty identifier, so code that uses the list has to expect
  // records without one.
  EXPECT_TRUE(members[1].hsmUserId.empty());
  // The question mark stands for the character that does not fit in one byte. Exactly one warning
  // shows that the second user, whose name fits, raised none.
  EXPECT_EQ(base_.Messages("Atencao"),
            std::vector<std::string>{"O logon do usuario do AD tem caracteres que nao cabem no "
                                     "identificador do HSM/Brivet e o usuario nao serah criado: "
                                     "[?ukasz]"});
}
}  // namespace
}  // namespace trova

namespace trova {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  // Listing the folder opens a descriptor that is counted as well. It is the same one extra in
  // each call, so comparing two results is still exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(GroupQueryTest, EveryConnectionIsClosed) {
  MemberList warmUp;
  // The first query may open descriptors that the libraries keep for the life of the process.
  // Counting after it keeps those from looking like a leak.
  ASSERT_TRUE(QueryGroupMembers(query_, warmUp, TestStop()));
  const size_t before = OpenDescriptors();
  for (DirectoryTls tls : {DirectoryTls::kStartTls, DirectoryTls::kLdaps}) {
    Deployment d = testkit::TestDeployment(facts_);
    d.directoryTls = tls;
    SetCurrentDeployment(d);
    for (int i = 0; i < 3; ++i) {
      MemberList members;
      ASSERT_TRUE(QueryGroupMembers(query_, members, TestStop()));
    }
    // A refused bind leaves by another path than a successful query, so it is tried in each TLS
    // mode too. The password is put back afterwards for the next round.
    settings_.directoryPassword = u"wrong";
    MemberList none;
    EXPECT_FALSE(QueryGroupMembers(query_, none, TestStop()));
    settings_.directoryPassword = DecodeUtf8(facts_.Get("SAMBA_DC_USER_PASSWORD"));
  }
  // Equality is stricter than needed for one query but makes a single leaked connection among the
  // eight queries visible.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace trova
