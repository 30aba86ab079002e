// The directory rules that need no domain controller: identifiers, the
// windows of a ranged member read, what counts as a user, the directory path
// and the bind name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/deployment.h"
#include "common/text.h"
#include "ldap/directory_session.h"
#include "service/group/hsm_user_id.h"
#include "service/group/member_range.h"
#include "tests/support/files.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using testkit::ProductBase;

// Expected values computed outside this code: `printf %s <name> | md5sum`.
TEST(DeriveHsmUserId, MatchesMd5OfTheBytes) {
  struct Case {
    std::string logon;
    std::string id;
  };
  const Case cases[] = {
      {"abc", "A00150983cd24fb"},          // 900150983cd24fb0d6963f7d28e17f72
      {"", "A41d8cd98f00b20"},             // d41d8cd98f00b204e9800998ecf8427e
      {"alice", "A384e2b2184bcbf"},        // 6384e2b2184bcbf58eccf10ca7a6563c
      {"bob.silva", "A890ad41e9da3f8"},    // 8890ad41e9da3f870182c2ca4afa5377
      {"jos\xE9", "Adec29fd9c181de"},      // Latin-1 bytes: 4dec29fd...
      {"jos\xC3\xA9", "Aa5e9b272e3e1f9"},  // UTF-8 bytes of the same name: 1a5e9b27...
      {"ALICE", "A6b818304a439f9"},        // no case folding inside: b6b81830...
  };
  ProductBase base;
  base.UseForServiceLog();
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveHsmUserId(c.logon), c.id) << c.logon;
  }
  // A digest that succeeds writes nothing to the log.
  EXPECT_TRUE(base.LogText().empty());
}

TEST(DeriveHsmUserId, AlwaysTheManagedForm) {
  for (const std::string logon : {"x", "user.with.a.long.name", "\x01\xFF", "cdoe"}) {
    const std::string id = DeriveHsmUserId(logon);
    ASSERT_EQ(id.size(), kHsmUserIdLength);
    EXPECT_EQ(id[0], 'A');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  }
}

// Two people whose names narrow to the same bytes must never share an HSM
// account: the name that one byte per character cannot hold gets no
// identifier (and a warning), the other keeps exactly the identifier it
// always had.
TEST(IdentifyLogon, NamesBeyondOneByteGetNoIdentifier) {
  struct Case {
    std::string sam;  // UTF-8, as the directory gives it
    std::string logon;
    std::string id;
    bool warned;
  };
  const Case cases[] = {
      {"\xC5\x81ukasz", "aukasz", "", true},  // Łukasz: U+0141 narrows to 0x41
      {"aukasz", "aukasz", "A56b7138a99385e", false},
      {"Aukasz", "aukasz", "A56b7138a99385e", false},        // ASCII case folds as before
      {"Jos\xC3\xA9", "jos\xE9", "Adec29fd9c181de", false},  // é fits one byte
      {"\xE5\xBC\xA0wei", "\x20wei", "", true},              // 张 (U+5F20)
  };
  for (const Case& c : cases) {
    ProductBase base;
    base.UseForServiceLog();
    LogonIdentity who = IdentifyLogon(c.sam);
    EXPECT_EQ(who.logonName, c.logon) << c.sam;
    EXPECT_EQ(who.hsmUserId, c.id) << c.sam;
    const std::vector<std::string> warnings = base.Messages("Atencao");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u) << c.sam;
      EXPECT_NE(warnings[0].find("[?"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << c.sam;
    }
  }
}

LdapEntry EntryWith(std::string name, size_t count) {
  LdapEntry e;
  e.dn = "CN=G";
  e.attributes.push_back({"objectClass", {"top", "group"}});
  if (!name.empty()) {
    LdapAttribute a{std::move(name), {}};
    for (size_t i = 0; i < count; ++i) a.values.push_back("CN=u" + std::to_string(i));
    e.attributes.push_back(std::move(a));
  }
  return e;
}

TEST(ReadMemberWindow, WindowsAsAsked) {
  struct Case {
    const char* attribute;  // empty: no member attribute in the answer
    size_t values;
    int64_t first;
    bool valid, last;
    int64_t next;
  };
  const Case cases[] = {
      {"member;range=0-1499", 1500, 0, true, false, 1500},
      {"member;range=1500-*", 500, 1500, true, true, 0},
      {"MEMBER;Range=0-*", 3, 0, true, true, 0},           // names are case-blind
      {"member;range=0-999", 1000, 0, true, false, 1000},  // server limit below the step
      {"member", 2000, 0, true, true, 0},                  // whole list at once
      {"", 0, 0, true, true, 0},                           // empty group
      {"member;range=2000-*", 0, 2000, true, true, 0},     // nothing left, marked last
      {"", 0, 1500, false, false, 0},                      // list shrank under the reader
      {"member", 10, 1500, false, false, 0},               // whole list answering a later window
      {"member;range=0-1499", 1499, 0, false, false, 0},   // a value missing
      {"member;range=10-*", 5, 0, false, false, 0},        // not the window asked for
      {"member;range=0-x", 1, 0, false, false, 0},
      {"member;range=5-4", 0, 5, false, false, 0},
      {"member;range=-*", 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    LdapEntry e = EntryWith(c.attribute, c.values);
    MemberWindow w = ReadMemberWindow(e, c.first);
    EXPECT_EQ(w.valid, c.valid) << c.attribute << " @" << c.first;
    if (!c.valid) continue;
    EXPECT_EQ(w.last, c.last) << c.attribute;
    if (!c.last) {
      EXPECT_EQ(w.next, c.next) << c.attribute;
    }
    EXPECT_EQ(w.values == nullptr ? 0 : w.values->size(), c.values) << c.attribute;
  }
  EXPECT_EQ(MemberWindowAttribute(1500, 500), "member;range=1500-1999");
}

TEST(ReadMemberWindow, NoWindowHoldsMoreThanWasAskedFor) {
  struct Case {
    const char* attribute;
    size_t values;
    int64_t first;
    int step;
    bool valid;
  };
  const Case cases[] = {
      {"member;range=1500-*", 500, 1500, 500, true},   // the closing window, full
      {"member;range=1500-*", 3, 1500, 500, true},     // the closing window, short
      {"member;range=1500-*", 501, 1500, 500, false},  // more than the window asked for
      {"member;range=10-*", 6, 10, 5, false},          // values from past the window
      {"member;range=0-1499", 1500, 0, 1000, false},   // a window wider than asked
      {"member;range=0-999", 1000, 0, 1000, true},
      {"member;range=1500-*", 501, 1500, 0, true},  // step not known: not checked
  };
  for (const Case& c : cases) {
    LdapEntry e = EntryWith(c.attribute, c.values);
    EXPECT_EQ(ReadMemberWindow(e, c.first, c.step).valid, c.valid)
        << c.attribute << " with " << c.values << " values, step " << c.step;
  }
}

TEST(IsDirectoryUser, UsersOnly) {
  struct Case {
    std::vector<std::string> classes;
    bool user;
  };
  const Case cases[] = {
      {{"top", "person", "organizationalPerson", "user"}, true},
      {{"top", "person", "organizationalPerson", "user", "inetOrgPerson"}, true},
      {{"TOP", "USER"}, true},
      {{"top", "person", "organizationalPerson", "user", "computer"}, false},
      {{"top", "group"}, false},
      {{"top", "person", "organizationalPerson", "contact"}, false},
      {{"top", "foreignSecurityPrincipal"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDirectoryUser(c.classes), c.user);
}

TEST(ParseDirectoryPath, AcceptedAndRefused) {
  struct Case {
    std::u16string path;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {u"LDAP://127.0.0.1", true, "127.0.0.1", 0},
      {u"ldap://dc1.test.local", true, "dc1.test.local", 0},
      {u"LDAP://127.0.0.1:3890", true, "127.0.0.1", 3890},
      {u"LDAP://[::1]:636", true, "::1", 636},
      {u"LDAP://[fe80::1]", true, "fe80::1", 0},
      {u"LDAP://", false, "", 0},
      {u"", false, "", 0},
      {u"127.0.0.1", false, "", 0},
      {u"LDAPS://127.0.0.1", false, "", 0},
      {u"LDAP://127.0.0.1:0", false, "", 0},
      {u"LDAP://127.0.0.1:65536", false, "", 0},
      {u"LDAP://127.0.0.1:", false, "", 0},
      {u"LDAP://127.0.0.1/DC=test,DC=local", false, "", 0},
      {u"LDAP://a b", false, "", 0},
      {u"LDAP://host ldap://evil", false, "", 0},
      {u"LDAP://host,evil", false, "", 0},
      {u"LDAP://[::1", false, "", 0},
      {u"LDAP://h\u00e9st", false, "", 0},
  };
  for (const Case& c : cases) {
    LdapEndpoint e;
    EXPECT_EQ(ParseDirectoryPath(c.path, &e), c.ok) << EncodeUtf8(c.path);
    if (c.ok) {
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.port, c.port);
    }
  }
}

// The well-known ports decide the TLS mode; any other port, or none, keeps
// the deployment's.
TEST(TlsModeFor, WellKnownPortsDecide) {
  struct Case {
    int port;
    DirectoryTls deployment;
    DirectoryTls used;
  };
  const Case cases[] = {
      {0, DirectoryTls::kStartTls, DirectoryTls::kStartTls},
      {0, DirectoryTls::kLdaps, DirectoryTls::kLdaps},
      {636, DirectoryTls::kStartTls, DirectoryTls::kLdaps},
      {3269, DirectoryTls::kStartTls, DirectoryTls::kLdaps},
      {389, DirectoryTls::kLdaps, DirectoryTls::kStartTls},
      {3268, DirectoryTls::kLdaps, DirectoryTls::kStartTls},
      {10389, DirectoryTls::kLdaps, DirectoryTls::kLdaps},
      {10636, DirectoryTls::kStartTls, DirectoryTls::kStartTls},
  };
  for (const Case& c : cases) {
    LdapEndpoint e;
    e.host = "dc1.test.local";
    e.port = c.port;
    EXPECT_EQ(TlsModeFor(e, c.deployment), c.used) << c.port;
  }
}

TEST(BindNameFor, BareNamesGetTheDomain) {
  struct Case {
    std::string account;
    std::string bindName;
  };
  const std::string nc = "DC=test,DC=local";
  const Case cases[] = {
      {"alice", "alice@test.local"},
      {"Alice.Martins", "Alice.Martins@test.local"},
      {"TEST\\alice", "TEST\\alice"},
      {"alice@test.local", "alice@test.local"},
      {"CN=Alice Martins,OU=Sync Test,DC=test,DC=local",
       "CN=Alice Martins,OU=Sync Test,DC=test,DC=local"},
  };
  for (const Case& c : cases) EXPECT_EQ(BindNameFor(c.account, nc), c.bindName);
  EXPECT_EQ(DomainOfNamingContext("DC=corp,DC=example,DC=com"), "corp.example.com");
  EXPECT_EQ(DomainOfNamingContext("dc=Test, dc=Local"), "Test.Local");
  EXPECT_EQ(DomainOfNamingContext("OU=x\\,DC=y,DC=z"), "z");
  EXPECT_EQ(DomainOfNamingContext("O=nothing"), "");
}

}  // namespace
}  // namespace trova

namespace trova {
namespace {

// The optional directory keys of the deployment file.
class DirectoryDeploymentKeys : public ::testing::Test {
 protected:
  // Loads a valid file with `extra` lines added to its section.
  bool Load(const std::string& extra, Deployment* d, DeploymentError* e) {
    const std::string path = dir_ / "deployment.ini";
    testkit::WriteBytes(path,
                        "[deployment]\r\npasswordkey=00112233445566778899AABBCCDDEEFF\r\n"
                        "integrationpassword=Ab3dE6g8\r\ninitialpasswordchar=#\r\n"
                        "initialpasswordswap=4,9\r\nsupportemail=suporte@example.com\r\n"
                        "supportmessenger=\r\ndirectorycafile=/etc/trova/ad-ca.pem\r\n"
                        "hsmcafile=/etc/trova/hsm-ca.pem\r\n" +
                            extra,
                        0600);
    return LoadDeploymentFile(path, d, e);
  }

  testkit::TempDir dir_;
};

TEST_F(DirectoryDeploymentKeys, DefaultsWhenAbsent) {
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(Load("", &d, &e)) << e.ForLog();
  EXPECT_EQ(d.directoryTls, DirectoryTls::kStartTls);
  EXPECT_EQ(d.directoryTimeoutSeconds, 30);
  EXPECT_EQ(d.directoryRangeStep, 1500);
  EXPECT_EQ(d.directoryPageSize, 500);
  EXPECT_EQ(d.directoryReadWindow, 32);
}

TEST_F(DirectoryDeploymentKeys, ValuesAndBounds) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"directorytls=ldaps", true},
      {"directorytls=LDAPS", true},
      {"directorytls=starttls", true},
      {"directorytls=none", false},
      {"directorytls=", false},
      {"directorytimeoutseconds=1", true},
      {"directorytimeoutseconds=3600", true},
      {"directorytimeoutseconds=0", false},
      {"directorytimeoutseconds=3601", false},
      {"directorytimeoutseconds=5s", false},
      {"directoryrangestep=1", true},
      {"directoryrangestep=0", false},
      {"directoryrangestep=-5", false},
      {"directorypagesize=1000", true},
      {"directorypagesize=100001", false},
      {"directoryreadwindow=1024", true},
      {"directoryreadwindow=1025", false},
      {"directoryreadwindow=", false},
  };
  for (const Case& c : cases) {
    Deployment d;
    DeploymentError e;
    EXPECT_EQ(Load(c.line + "\r\n", &d, &e), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(e.problem, DeploymentProblem::kKeyMalformed) << c.line;
      EXPECT_EQ(e.key, c.line.substr(0, c.line.find('='))) << c.line;
    }
  }
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(
      Load("directorytls=ldaps\r\ndirectorytimeoutseconds=7\r\ndirectoryrangestep=500\r\n"
           "directorypagesize=50\r\ndirectoryreadwindow=4\r\n",
           &d, &e));
  EXPECT_EQ(d.directoryTls, DirectoryTls::kLdaps);
  EXPECT_EQ(d.directoryTimeoutSeconds, 7);
  EXPECT_EQ(d.directoryRangeStep, 500);
  EXPECT_EQ(d.directoryPageSize, 50);
  EXPECT_EQ(d.directoryReadWindow, 4);
}

}  // namespace
}  // namespace trova
