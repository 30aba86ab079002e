// The manager's domain-controller check and group listing against the Samba
// AD test DC: results and the exact texts of the message boxes.
#include "manager/directory/directory_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "common/deployment.h"
#include "common/text.h"
#include "tests/support/net.h"
#include "tests/support/samba.h"

namespace trova {
namespace {

using testkit::SambaFacts;
using testkit::SilentListener;

// Each failure in CheckFailuresShowTheOneMessage, from a wrong password to an unreachable address,
// must give this caption and text, so the message box does not tell the causes apart.
const std::u16string kCheckCaption = u"Acesso ao Controlador de Domínio";
const std::u16string kCheckText =
    u"Não foi possível conectar no Controlador de Domínio (DC).\n\nVerifique se todos os campos "
    u"estão preenchidos corretamente.\n\n";

// `numberAndCode` arrives already formatted as the message number, a dash and the code in
// hexadecimal, such as "3-31". The e-mail address comes from the deployment, so a test must pass
// the address that was current when the listing ran.
std::u16string ListText(const std::string& numberAndCode, const std::string& email) {
  return u"Nao foi possivel listar os Grupos do AD.\n\nCódigo do erro [" +
         WidenText(numberAndCode) +
         u"].\n\nEm caso de atendimento de Suporte envie um e-mail para " + WidenText(email) +
         u".\n\n";
}

class DirectoryAccessTest : public ::testing::Test {
 protected:
  // The facts are asserted first, so without a running DC the test stops here with the expected
  // path. The limit of 5 seconds bounds the cases that must fail.
  void SetUp() override {
    ASSERT_TRUE(facts_.ok()) << "no Samba DC facts at " << SambaFacts::Path();
    SetCurrentDeployment(testkit::TestDeployment(facts_, 5));
    user_ = WidenText(facts_.Get("SAMBA_DC_USER"));
    password_ = WidenText(facts_.Get("SAMBA_DC_USER_PASSWORD"));
  }
  // The current deployment outlives the test object, so a default one is put back and a page size
  // or TLS mode set by one test does not reach the next.
  void TearDown() override { SetCurrentDeployment(Deployment{}); }

  // The group DNs of the domain by ldapsearch (paged), UTF-8.
  std::vector<std::string> GroupsByLdapsearch() const {
    // The paged results control asks for 200 entries at a time without prompting, so a server
    // limit on one answer does not shorten the reference list. The attribute "1.1" asks for no
    // attributes, which leaves the DNs.
    return testkit::LdapsearchValues(facts_,
                                     {"-E", "pr=200/noprompt", "-b", facts_.Get("SAMBA_DC_BASE_DN"),
                                      "(objectClass=group)", "1.1"},
                                     "dn");
  }

  SambaFacts facts_;
  std::u16string user_, password_;
};

TEST_F(DirectoryAccessTest, CheckBindsWithEveryAccountForm) {
  // The four forms are the bare logon name, DOMAIN\name, name@domain and the full DN.
  for (const std::string& account :
       {std::string("alice"), std::string("TEST\\alice"), std::string("alice@test.local"),
        facts_.Get("SAMBA_DC_USER_DN")}) {
    DirectoryOutcome out = CheckDomainController(u"127.0.0.1", DecodeUtf8(account), password_);
    EXPECT_TRUE(out.ok) << account;
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.caption.empty());
    EXPECT_TRUE(out.text.empty());
  }
}

TEST_F(DirectoryAccessTest, CheckFailuresShowTheOneMessage) {
  int closedPort = 0;
  {
    // The listener takes a free port and gives it up at the end of this block, which leaves a port
    // number on which nothing listens.
    SilentListener gone;
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    std::u16string address, user, password;
  };
  // The empty password needs its own case because an LDAP simple bind with a name and no password
  // is an unauthenticated bind, which a server may answer with success.
  const Case cases[] = {
      {"wrong password", u"127.0.0.1", user_, password_ + u"x"},
      {"unknown account", u"127.0.0.1", u"nobody", password_},
      {"empty password", u"127.0.0.1", user_, u""},
      {"empty user", u"127.0.0.1", u"", password_},
      {"0.0.0.0", u"0.0.0.0", user_, password_},
      {"closed port", u"127.0.0.1:" + WidenText(std::to_string(closedPort)), user_, password_},
      {"nobody there", u"127.0.0.2", user_, password_},
      {"empty address", u"", user_, password_},
      {"not an address", u"127.0.0.1/DC=x", user_, password_},
  };
  for (const Case& c : cases) {
    DirectoryOutcome out = CheckDomainController(c.address, c.user, c.password);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.code, -1) << c.name;
    EXPECT_EQ(out.caption, kCheckCaption) << c.name;
    EXPECT_EQ(out.text, kCheckText) << c.name;
  }
}

TEST_F(DirectoryAccessTest, ListingGivesEveryGroupWithAnyPageSize) {
  const std::vector<std::string> reference = GroupsByLdapsearch();
  // Groups outside the test OU belong to the domain itself and never change.
  auto stable = [](const std::vector<std::string>& dns) {
    // A set drops the order, which may differ between ldapsearch and the listing. Groups in the
    // test OU are left out because other tests add and delete groups there while they run.
    std::set<std::string> out;
    for (const std::string& dn : dns) {
      if (dn.find("OU=Sync Test,") == std::string::npos) out.insert(dn);
    }
    return out;
  };
  // Guards the comparisons below: two empty sets would be equal and prove nothing.
  ASSERT_GT(stable(reference).size(), 20u);
  // Size 1 forces a new page after each group and so exercises the paging cookie most, while 1000
  // may bring the whole list in few pages. The result must not depend on the size.
  for (int pageSize : {1, 5, 500, 1000}) {
    Deployment d = testkit::TestDeployment(facts_, 30);
    d.directoryPageSize = pageSize;
    SetCurrentDeployment(d);
    std::vector<std::u16string> groups;
    DirectoryOutcome out = ListDirectoryGroups(u"127.0.0.1", user_, password_, groups);
    ASSERT_TRUE(out.ok) << pageSize;
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.messageNumber, 0);
    std::vector<std::string> utf8;
    for (const std::u16string& g : groups) utf8.push_back(EncodeUtf8(g));
    EXPECT_EQ(stable(utf8), stable(reference)) << "page size " << pageSize;
    // The comparison of sets above cannot see a group that was returned twice, for example at a
    // page border; comparing the set's size with the vector's can.
    EXPECT_EQ(std::set<std::string>(utf8.begin(), utf8.end()).size(), utf8.size())
        << "duplicates with page size " << pageSize;
    for (const char* key : {"SAMBA_DC_GROUP_DN", "SAMBA_DC_NESTED_GROUP_DN",
                            "SAMBA_DC_EMPTY_GROUP_DN", "SAMBA_DC_BIG_GROUP_DN"}) {
      EXPECT_NE(std::find(utf8.begin(), utf8.end(), facts_.Get(key)), utf8.end()) << key;
    }
    // A name with letters beyond ASCII comes as the directory spells it.
    const std::u16string accented =
        u"CN=Segurança da Informação," + DecodeUtf8(facts_.Get("SAMBA_DC_TEST_OU"));
    EXPECT_NE(std::find(groups.begin(), groups.end(), accented), groups.end());
  }
}

TEST_F(DirectoryAccessTest, ListingWithLdaps) {
  Deployment d = testkit::TestDeployment(facts_, 30);
  d.directoryTls = DirectoryTls::kLdaps;
  SetCurrentDeployment(d);
  std::vector<std::u16string> groups;
  DirectoryOutcome out = ListDirectoryGroups(u"127.0.0.1", u"TEST\\alice", password_, groups);
  ASSERT_TRUE(out.ok);
  EXPECT_NE(std::find(groups.begin(), groups.end(), DecodeUtf8(facts_.Get("SAMBA_DC_GROUP_DN"))),
            groups.end());
}

TEST_F(DirectoryAccessTest, ListingBindFailuresGiveNumberThree) {
  int closedPort = 0;
  {
    SilentListener gone;
    closedPort = gone.port();
  }
  // This listener must stay alive through the loop below: it accepts the connection and never
  // answers, so its case ends by the time limit and not by a refused connection.
  SilentListener silent;
  struct Case {
    const char* name;
    std::u16string address, password;
    int code;
    const char* shown;  // number and code as the message shows them
  };
  // The shown code is not always the returned one in hexadecimal. The rejected password returns
  // -49 and shows 31, which is 49 in hexadecimal, while -9, -1 and -5 show as 32-bit two's
  // complement: -9 becomes fffffff7.
  const Case cases[] = {
      {"wrong password", u"127.0.0.1", password_ + u"x", -49, "3-31"},
      {"empty password", u"127.0.0.1", u"", -9, "3-fffffff7"},
      {"closed port", u"127.0.0.1:" + WidenText(std::to_string(closedPort)), password_, -1,
       "3-ffffffff"},
      {"silent controller", u"127.0.0.1:" + WidenText(std::to_string(silent.port())), password_, -5,
       "3-fffffffb"},
  };
  // One second keeps the silent controller's case short; it has to wait out the whole limit.
  Deployment d = testkit::TestDeployment(facts_, 1);
  SetCurrentDeployment(d);
  for (const Case& c : cases) {
    std::vector<std::u16string> groups;
    DirectoryOutcome out = ListDirectoryGroups(c.address, user_, c.password, groups);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.messageNumber, 3) << c.name;
    EXPECT_EQ(out.caption, u"Atenção") << c.name;
    EXPECT_EQ(out.text, ListText(c.shown, d.supportEmail)) << c.name;
    EXPECT_TRUE(groups.empty()) << c.name;
  }
}

TEST_F(DirectoryAccessTest, ListingMessageKeepsToItsBuffer) {
  Deployment d = testkit::TestDeployment(facts_, 5);
  // The address alone has 2012 characters, so the complete message cannot fit and must be cut at
  // 1023 UTF-16 units.
  d.supportEmail = std::string(2000, 'e') + "@example.com";
  SetCurrentDeployment(d);
  std::vector<std::u16string> groups;
  DirectoryOutcome out = ListDirectoryGroups(u"127.0.0.1", user_, u"wrong", groups);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text.size(), 1023u);
  // The first 300 units hold the 121 units of text before the address and the first 179 letters of
  // the address, so the cut must leave the beginning as it was.
  EXPECT_EQ(out.text.substr(0, 300), ListText("3-31", d.supportEmail).substr(0, 300));
}

}  // namespace
}  // namespace trova
