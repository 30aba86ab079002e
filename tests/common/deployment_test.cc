/*
 * Checks how a deployment file is loaded, which values and file properties are refused, and how
 * the initial password rule changes a text. Most loader tests follow one path: With alters one
 * line of ValidLines, Render turns the lines into INI text, WriteBytes stores it with a chosen
 * mode, and LoadDeploymentFile fills either a Deployment or a DeploymentError. Because the rest of
 * the file stays valid and private, a refusal can be put down to the one thing changed. The error
 * is judged by its problem, its key and its two texts, one for the log and one for the console.
 * The process-wide deployment is state that outlives a test, so the test that sets it also resets
 * it.
 */
#include "common/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using namespace testkit;

using Lines = std::vector<std::pair<std::string, std::string>>;

// The keys a file must have, each with an accepted value. The optional removalthreshold and
// removalpercent are left out, so the plain file also exercises their defaults.
Lines ValidLines() {
  return {
      {"passwordkey", "00112233445566778899AABBCCDDEEFF"},
      {"integrationpassword", "Ab3dE6g8"},
      {"initialpasswordchar", "#"},
      {"initialpasswordswap", "4,9"},
      {"supportemail", "suporte@example.com"},
      {"supportmessenger", "orvane.suporte"},
      {"directorycafile", "/etc/trova/ad-ca.pem"},
      {"hsmcafile", "/etc/trova/hsm-ca.pem"},
  };
}

// Writes the values without quoting or trimming, so that odd spaces, quotes and bytes of a test
// case reach the loader as they stand.
std::string Render(const Lines& lines) {
  std::string out = "[deployment]\r\n";
  for (const auto& [k, v] : lines) out += k + "=" + v + "\r\n";
  return out;
}

// The valid lines with `key` replaced, left out (nullopt) or, for an
// optional key that they lack, added.
Lines With(const std::string& key, const std::optional<std::string>& value) {
  // Three outcomes: With("passwordkey", nullopt) gives seven lines, With("passwordkey", "") keeps
  // eight with one value empty, and With("removalpercent", "25") appends a ninth.
  Lines lines;
  bool found = false;
  for (auto& [k, v] : ValidLines()) {
    if (k != key) {
      lines.emplace_back(k, v);
    } else if (value) {
      lines.emplace_back(k, *value);
    }
    // Set even when the line is being left out; otherwise a replaced key would be appended a
    // second time below.
    found = found || k == key;
  }
  if (!found && value) lines.emplace_back(key, *value);
  return lines;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder and writes
// its own file. dir_ must stay declared before path_, whose initializer uses it.
class DeploymentTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "deployment.ini";
};

// The baseline of the other tests: if the unchanged lines did not load, their refusals would prove
// nothing.
TEST_F(DeploymentTest, ValidFileIsRead) {
  WriteBytes(path_, Render(ValidLines()), 0600);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(path_, &d, &e)) << e.ForLog();
  // Two hex digits make one byte, in the order written: "00" is the first byte and "FF" the
  // sixteenth.
  const PasswordKey key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(d.passwordKey, key);
  EXPECT_EQ(d.integrationPassword, "Ab3dE6g8");
  EXPECT_EQ(d.initialPassword.fixedChar, '#');
  EXPECT_EQ(d.initialPassword.firstPosition, 4);
  EXPECT_EQ(d.initialPassword.secondPosition, 9);
  EXPECT_EQ(d.supportEmail, "suporte@example.com");
  EXPECT_EQ(d.supportMessenger, "orvane.suporte");
  EXPECT_EQ(d.directoryCaFile, "/etc/trova/ad-ca.pem");
  EXPECT_EQ(d.hsmCaFile, "/etc/trova/hsm-ca.pem");
  EXPECT_EQ(d.SupportContact(), "'suporte@example.com' 'orvane.suporte'");
}

TEST_F(DeploymentTest, AcceptedVariants) {
  // What the loader tolerates: hex digits in either case, spaces and double quotes around a value,
  // spaces around the comma, the larger position first, and an empty messenger. The messenger's
  // key must still be present, as the table of refusals below shows.
  const std::pair<std::string, std::string> cases[] = {
      {"passwordkey", "00112233445566778899aabbccddeeff"},  // lower case
      {"passwordkey", " \"00112233445566778899AABBCCDDEEFF\" "},
      {"initialpasswordswap", "15,2"},
      {"initialpasswordswap", " 2 , 15 "},
      {"supportmessenger", ""},
      {"initialpasswordchar", "~"},
  };
  for (const auto& [key, value] : cases) {
    WriteBytes(path_, Render(With(key, value)), 0600);
    Deployment d;
    DeploymentError e;
    EXPECT_TRUE(LoadDeploymentFile(path_, &d, &e)) << key << "=" << value << ": " << e.ForLog();
  }
  // Loaded once more to look at the values: with an empty messenger the contact holds the e-mail
  // alone, without an empty pair of quotes.
  WriteBytes(path_, Render(With("supportmessenger", "")), 0600);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(d.SupportContact(), "'suporte@example.com'");
  EXPECT_EQ(d.removalThreshold, 500);  // absent: the default guard
  EXPECT_EQ(d.removalPercent, 50);

  struct Bound {
    const char* key;
    const char* text;
    int value;
    // A pointer to member, so that one loop can check either field.
    int Deployment::*member;
  };
  // Both ends of each range are accepted: 0 to 1000000 for the threshold and 0 to 100 for the
  // percentage. The first refused neighbours, -1, 1000001 and 101, are in the table of refusals.
  const Bound bounds[] = {
      {"removalthreshold", "0", 0, &Deployment::removalThreshold},
      {"removalthreshold", "1000000", 1000000, &Deployment::removalThreshold},
      {"removalpercent", "0", 0, &Deployment::removalPercent},
      {"removalpercent", "100", 100, &Deployment::removalPercent},
      {"removalpercent", "25", 25, &Deployment::removalPercent},
  };
  for (const Bound& b : bounds) {
    WriteBytes(path_, Render(With(b.key, std::string(b.text))), 0600);
    // Must stop on failure: a failed load leaves d as it was, so the next line would compare the
    // value of the case before.
    ASSERT_TRUE(LoadDeploymentFile(path_, &d, &e)) << b.key << "=" << b.text << ": " << e.ForLog();
    EXPECT_EQ(d.*b.member, b.value) << b.key << "=" << b.text;
  }
}

// A value out of an optional key's range is refused, not clamped, and the
// message says which values the key takes.
TEST_F(DeploymentTest, OutOfRangeValueNamesWhatTheKeyAccepts) {
  // 150 is a well-formed number, so only the upper limit of 100 can refuse it.
  WriteBytes(path_, Render(With("removalpercent", std::string("150"))), 0600);
  Deployment d;
  DeploymentError e;
  ASSERT_FALSE(LoadDeploymentFile(path_, &d, &e));
  // The log text is plain ASCII without accents or a final period; the console text is UTF-8 with
  // both, where \xC3\xA1 is the a with an acute accent.
  EXPECT_EQ(e.ForLog(), "Valor invalido da chave 'removalpercent' no arquivo de implantacao " +
                            path_ + ". Valores aceitos: inteiro de 0 a 100");
  EXPECT_EQ(
      e.ForConsole(),
      "Valor inv\xC3\xA1lido da chave 'removalpercent' no arquivo de implanta\xC3\xA7\xC3\xA3o " +
          path_ + ". Valores aceitos: inteiro de 0 a 100.");
}

TEST_F(DeploymentTest, MalformedOrMissingValuesAreRefusedNamingFileAndKey) {
  struct Case {
    const char* key;
    std::optional<std::string> value;  // nullopt: the key is left out
    DeploymentProblem problem;
  };
  // Several bad keys are 32 characters long, such as the ones with "0x", "-", a space or a final
  // G, so a length check alone would let them through. The two swap positions must differ and lie
  // in 2 to 15, hence 4,4 and 1,9 and 4,16 are refused; 99999999999 does not fit a 32-bit int.
  // "\xE9" is a single byte but not ASCII. The password literal holding it is split because a hex
  // escape would otherwise swallow the 6 that follows.
  const Case cases[] = {
      {"passwordkey", std::nullopt, DeploymentProblem::kKeyMissing},
      {"passwordkey", "", DeploymentProblem::kKeyMalformed},
      {"passwordkey", "00112233445566778899AABBCCDDEE", DeploymentProblem::kKeyMalformed},  // short
      {"passwordkey", "00112233445566778899AABBCCDDEEFF00", DeploymentProblem::kKeyMalformed},
      {"passwordkey", "00112233445566778899AABBCCDDEEFG", DeploymentProblem::kKeyMalformed},
      {"passwordkey", "0x112233445566778899AABBCCDDEEFF", DeploymentProblem::kKeyMalformed},
      {"passwordkey", "-0112233445566778899AABBCCDDEEFF", DeploymentProblem::kKeyMalformed},
      {"passwordkey", "00112233 445566778899AABBCCDDEEF", DeploymentProblem::kKeyMalformed},
      {"integrationpassword", std::nullopt, DeploymentProblem::kKeyMissing},
      {"integrationpassword", "Ab3dE6g", DeploymentProblem::kKeyMalformed},
      {"integrationpassword", "Ab3dE6g8X", DeploymentProblem::kKeyMalformed},
      {"integrationpassword", "", DeploymentProblem::kKeyMalformed},
      {"integrationpassword", "Ab3 E6g8", DeploymentProblem::kKeyMalformed},
      {"integrationpassword",
       "Ab3d\xE9"
       "6g8",
       DeploymentProblem::kKeyMalformed},
      {"initialpasswordchar", std::nullopt, DeploymentProblem::kKeyMissing},
      {"initialpasswordchar", "", DeploymentProblem::kKeyMalformed},
      {"initialpasswordchar", "ab", DeploymentProblem::kKeyMalformed},
      {"initialpasswordchar", "\xE9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", std::nullopt, DeploymentProblem::kKeyMissing},
      {"initialpasswordswap", "", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4,4", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "1,9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4,16", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "0,9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "-4,9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "+4,9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4,9,10", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4;9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "a,b", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4,", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", ",9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "4x,9", DeploymentProblem::kKeyMalformed},
      {"initialpasswordswap", "99999999999,9", DeploymentProblem::kKeyMalformed},
      {"supportemail", std::nullopt, DeploymentProblem::kKeyMissing},
      {"supportemail", "", DeploymentProblem::kKeyMalformed},
      {"supportmessenger", std::nullopt, DeploymentProblem::kKeyMissing},
      {"directorycafile", std::nullopt, DeploymentProblem::kKeyMissing},
      {"directorycafile", "", DeploymentProblem::kKeyMalformed},
      {"hsmcafile", std::nullopt, DeploymentProblem::kKeyMissing},
      {"hsmcafile", "", DeploymentProblem::kKeyMalformed},
      {"removalthreshold", "", DeploymentProblem::kKeyMalformed},
      {"removalthreshold", "-1", DeploymentProblem::kKeyMalformed},
      {"removalthreshold", "1000001", DeploymentProblem::kKeyMalformed},
      {"removalthreshold", "50x", DeploymentProblem::kKeyMalformed},
      {"removalpercent", "", DeploymentProblem::kKeyMalformed},
      {"removalpercent", "-1", DeploymentProblem::kKeyMalformed},
      {"removalpercent", "101", DeploymentProblem::kKeyMalformed},
      {"removalpercent", "50%", DeploymentProblem::kKeyMalformed},
      {"removalpercent", "12.5", DeploymentProblem::kKeyMalformed},
  };
  for (const auto& c : cases) {
    // Keeps an absent key and an empty value apart in the failure output; they are different
    // problems, kKeyMissing and kKeyMalformed.
    const std::string label = std::string(c.key) + "=" + c.value.value_or("<absent>");
    WriteBytes(path_, Render(With(c.key, c.value)), 0600);
    Deployment d;
    // A marker that a partly read file would overwrite: in most cases the e-mail in the file is
    // valid, so a loader that stored values as it went could replace it before or after meeting
    // the bad key.
    d.supportEmail = "untouched";
    DeploymentError e;
    ASSERT_FALSE(LoadDeploymentFile(path_, &d, &e)) << label;
    EXPECT_EQ(e.problem, c.problem) << label;
    EXPECT_EQ(e.key, c.key) << label;
    EXPECT_EQ(e.file, path_) << label;
    EXPECT_EQ(d.supportEmail, "untouched") << label;  // nothing taken over on failure
    for (const std::string& text : {e.ForLog(), e.ForConsole()}) {
      EXPECT_NE(text.find(path_), std::string::npos) << text;
      // Looks for the key with its single quotes, so that the bare word elsewhere in the text is
      // not enough.
      EXPECT_NE(text.find(std::string("'") + c.key + "'"), std::string::npos) << text;
    }
  }
}

// No file is written here. An absent file has a problem and a message of its own, apart from one
// that exists but cannot be read.
TEST_F(DeploymentTest, MissingFile) {
  Deployment d;
  DeploymentError e;
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kMissing);
  EXPECT_EQ(e.ForLog(), "Arquivo de implantacao nao encontrado: " + path_);
  EXPECT_EQ(e.ForConsole(), "Arquivo de implanta\xC3\xA7\xC3\xA3o n\xC3\xA3o encontrado: " + path_);
}

#ifndef _WIN32  // Unix file kinds, modes and owners
// Whoever owns the deployment file chooses the CA files the programs trust,
// so only the program's own user may own it, and it may not be a symlink
// (which could name such a file). Both refusals name the file.
TEST_F(DeploymentTest, AnotherOwnerOrASymlinkIsRefused) {
  // The link points to a valid file of mode 0600, so the link itself is the only thing left to
  // refuse.
  const std::string target = dir_.path() + "/real-deployment.ini";
  WriteBytes(target, Render(ValidLines()), 0600);
  std::filesystem::create_symlink(target, path_);
  Deployment d;
  DeploymentError e;
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kSymlink);
  EXPECT_NE(e.ForLog().find(path_), std::string::npos) << e.ForLog();
  EXPECT_TRUE(LoadDeploymentFile(target, &d, &e)) << e.ForLog();  // the file itself is fine

  // Removes the link and not its target. Without this the write below could go through the link,
  // and the owner check would not be reached.
  std::filesystem::remove(path_);
  WriteBytes(path_, Render(ValidLines()), 0600);
  // Skips only the owner part; the symlink checks above have already run for any user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // Any id other than the test's own 0 would do. The mode stays 0600, so the owner is the only
  // thing wrong with the file.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kWrongOwner);
  EXPECT_EQ(e.ForLog(), "O arquivo de implantacao " + path_ +
                            " pertence a outro usuario. Ele deve pertencer ao usuario do servico");
}
#endif

#ifndef _WIN32  // Unix file kinds, modes and owners
// Not a plain file, or far too large: refused at once with the error of a
// file that cannot be read (a FIFO used to hold the reader until a writer came).
TEST_F(DeploymentTest, FifoOrHugeFileIsUnreadable) {
  // Nobody opens this FIFO for writing, so a loader that opened it in the ordinary blocking way
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Deployment d;
  DeploymentError e;
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kUnreadable);
  // The FIFO has to go first: writing to it would block for want of a reader.
  std::filesystem::remove(path_);

  // Valid lines followed by one INI comment line. The x's alone fill the limit, so the whole is
  // over it by the lines before them, while the content gives no other reason for a refusal.
  std::string huge = Render(ValidLines()) + ";" + std::string(kMaxConfigFileBytes, 'x') + "\r\n";
  WriteBytes(path_, huge, 0600);
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kUnreadable);
  // kUnreadable covers several causes; this part of the text, "too large", shows that the size was
  // the one found.
  EXPECT_NE(e.ForConsole().find("grande demais"), std::string::npos) << e.ForConsole();
}
#endif

TEST_F(DeploymentTest, FileThatOthersCanReadIsRefused) {
  // One bit for group or others is enough, whether it reads or writes: 0640 and 0604 open the file
  // for reading, 0620 and 0602 for writing only.
  for (unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0660u}) {
    WriteBytes(path_, Render(ValidLines()), mode);
#ifndef _WIN32  // Windows keeps no mode bits: the file is readable by the Users group
    // Makes sure the bits were really set; a umask that removed them would leave a private file
    // and a misleading failure below.
    ASSERT_EQ(ModeOf(path_), mode);
#endif
    Deployment d;
    DeploymentError e;
    EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e)) << std::oct << mode;
    EXPECT_EQ(e.problem, DeploymentProblem::kTooOpen) << std::oct << mode;
    // What to do, by the platform's rules.
#ifdef _WIN32
    EXPECT_EQ(e.ForLog(), "O arquivo de implantacao " + path_ +
                              " pode ser lido por outros usuarios. Somente SYSTEM, Administradores "
                              "e a conta do servico devem poder le-lo");
    EXPECT_EQ(e.ForConsole(), "O arquivo de implanta\xC3\xA7\xC3\xA3o " + path_ +
                                  " pode ser lido por outros usu\xC3\xA1rios. Somente SYSTEM, "
                                  "Administradores e a conta do servi\xC3\xA7o devem poder "
                                  "l\xC3\xAA-lo.");
#else
    EXPECT_EQ(e.ForLog(), "O arquivo de implantacao " + path_ +
                              " pode ser lido por outros usuarios. Use permissao 0600");
    EXPECT_EQ(e.ForConsole(), "O arquivo de implanta\xC3\xA7\xC3\xA3o " + path_ +
                                  " pode ser lido por outros usu\xC3\xA1rios. Use a "
                                  "permiss\xC3\xA3o 0600.");
#endif
  }
  // The owner's own bits are free to vary: a file its owner can only read is accepted too.
  for (unsigned mode : {0600u, 0400u}) {
    WriteBytes(path_, Render(ValidLines()), mode);
    Deployment d;
    DeploymentError e;
    EXPECT_TRUE(LoadDeploymentFile(path_, &d, &e)) << std::oct << mode << " " << e.ForLog();
  }
}

TEST_F(DeploymentTest, FolderInPlaceOfTheFileIsUnreadable) {
  // A private mode on the folder rules out its permissions as the reason; what is refused is that
  // it is no file.
  std::filesystem::create_directory(path_);
  ::chmod(path_.c_str(), 0700);
  Deployment d;
  DeploymentError e;
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kUnreadable);
  EXPECT_NE(e.ForLog().find(path_), std::string::npos);
}

#ifndef _WIN32  // Unix file kinds, modes and owners
TEST_F(DeploymentTest, FileWithoutReadPermissionIsUnreadable) {
  // Mode 0000 gives others no access, so the privacy rule has nothing to object to and the failure
  // comes from reading.
  WriteBytes(path_, Render(ValidLines()), 0000);
  // Root may read a file whatever its mode, so the load has to run without privileges. The
  // function reports through its return value: empty text for success, otherwise what went wrong.
  const std::string problem = testkit::RunUnprivileged(dir_.path(), [&]() -> std::string {
    Deployment d;
    DeploymentError e;
    if (LoadDeploymentFile(path_, &d, &e)) return "an unreadable file was accepted";
    if (e.problem != DeploymentProblem::kUnreadable) return "wrong problem: " + e.ForLog();
    // The errno says why (EACCES); the log keeps only its number.
    if (e.ForLog() != "Nao foi possivel ler o arquivo de implantacao: " + path_ + " (errno 13)") {
      return e.ForLog();
    }
    return "";
  });
  // Being unable to drop privileges says nothing about the loader, so it skips the test instead of
  // failing it.
  if (problem == testkit::kCannotRunUnprivileged) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}
#endif

TEST_F(DeploymentTest, MissingSectionReportsTheFirstKey) {
  // The key is present and valid but under another section, where it must not count. All the
  // required keys are then missing, and the error names passwordkey, the first one.
  WriteBytes(path_, "[other]\r\npasswordkey=00112233445566778899AABBCCDDEEFF\r\n", 0600);
  Deployment d;
  DeploymentError e;
  EXPECT_FALSE(LoadDeploymentFile(path_, &d, &e));
  EXPECT_EQ(e.problem, DeploymentProblem::kKeyMissing);
  EXPECT_EQ(e.key, "passwordkey");
}

// Two separate things: the file's path is built below TROVA_BASE_DIR with the platform's
// separators, and a loaded deployment can be set and read back for the whole process.
TEST_F(DeploymentTest, PathAndProcessWideCopy) {
#ifdef _WIN32
  ScopedEnv env("TROVA_BASE_DIR", "C:\\srv\\x");
  EXPECT_EQ(GetDeploymentFilePath(), "C:\\srv\\x\\Orvane Networks\\HSM Orvane\\deployment.ini");
#else
  ScopedEnv env("TROVA_BASE_DIR", "/srv/x");
  EXPECT_EQ(GetDeploymentFilePath(), "/srv/x/Orvane Networks/HSM Orvane/deployment.ini");
#endif
  WriteBytes(path_, Render(ValidLines()), 0600);
  Deployment d;
  DeploymentError e;
  ASSERT_TRUE(LoadDeploymentFile(path_, &d, &e));
  SetCurrentDeployment(d);
  EXPECT_EQ(CurrentDeployment().integrationPassword, "Ab3dE6g8");
  // Puts an empty deployment back, so that later tests in this process do not see this one's
  // secrets; the check below shows that setting it again replaces the old values.
  SetCurrentDeployment(Deployment{});
  EXPECT_EQ(CurrentDeployment().integrationPassword, "");
}

// Positions count from 1. In A0123456789abcd position 4 holds 2 and position 9 holds 7, so
// exchanging them and putting # first gives #0173456289abcd. The order of the two positions makes
// no difference.
TEST(InitialPasswordRuleTest, Table) {
  struct Case {
    std::string id;
    InitialPasswordRule rule;
    std::string expected;
  };
  // The two steps are independent: Abc with positions 2 and 9 still gets its first character
  // replaced although the exchange is dropped. An empty text stays empty, with no character added.
  const Case cases[] = {
      // First character replaced, then the characters at positions 4 and 9 exchanged.
      {"A0123456789abcd", {'#', 4, 9}, "#0173456289abcd"},
      {"A0123456789abcd", {'#', 9, 4}, "#0173456289abcd"},
      {"A0123456789abcd", {'z', 2, 15}, "zd123456789abc0"},
      {"A0123456789abcd", {'!', 14, 15}, "!0123456789abdc"},
      {"Abc", {'#', 2, 9}, "#bc"},  // a position beyond the text: no exchange
      {"Abc", {'#', 2, 3}, "#cb"},
      {"A", {'#', 4, 9}, "#"},
      {"", {'#', 4, 9}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyInitialPasswordRule(c.id, c.rule), c.expected) << c.id;
  }
}

}  // namespace
}  // namespace trova
