// The trust and privacy checks on Windows, against folders and files made
// below the temporary folder with the access lists each case needs. Under
// wine the access lists are kept as Unix permission bits: an entry for
// Everyone becomes the "others" bits and reads back as an entry for
// Everyone, everything else reads back as the owner and SYSTEM, and the
// owner is always the account the program runs as. So these cases show the
// walk from the drive root, the entries for Everyone and the privacy of the
// files the programs write; the other owners and accounts are the table of
// file_security_test.cc.
#include <windows.h>
// Needs the types of windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/atomic_file.h"
#include "common/deployment.h"
#include "common/file_security.h"
#include "common/trusted_file.h"
#include "common/windows_util.h"

namespace trova {
namespace {

// Owner, SYSTEM and Administrators only, as the programs write their files
// (wine gives the owner its Unix bits from the Administrators entry, since
// it knows no OWNER RIGHTS); the folders pass it on.
constexpr wchar_t kPrivateFolder[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kEveryoneFolder[] =
    L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)";
constexpr wchar_t kEveryoneReads[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";
constexpr wchar_t kEveryoneWrites[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)";

constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\n";

class WindowsFileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u) << GetLastError();
    std::random_device random;
    root_ = std::wstring(temp, length) + L"trova-trust-" + std::to_wstring(random());
    ASSERT_TRUE(Make(root_, kPrivateFolder, true)) << GetLastError();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root_), ignored);
  }

  // A folder or a small file made with the access list `sddl`. Wine narrows
  // an access list given at creation by the umask, so one that lets
  // Everyone write is set once the object is made.
  static bool Make(const std::wstring& path, const wchar_t* sddl, bool folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    bool made = false;
    if (folder) {
      made = CreateDirectoryW(path.c_str(), &attributes);
    } else {
      win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
      DWORD written = 0;
      made = file.ok() &&
             WriteFile(file.get(), kCertificate, sizeof kCertificate - 1, &written, nullptr);
    }
    if (made && (sddl == kEveryoneFolder || sddl == kEveryoneWrites)) {
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
      const DWORD set =
          SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr);
      SetLastError(set);
      made = set == ERROR_SUCCESS;
    }
    LocalFree(descriptor);
    return made;
  }
  void Folder(const std::string& relative, const wchar_t* sddl = kPrivateFolder) const {
    ASSERT_TRUE(Make(Wide(relative), sddl, true)) << relative << ": " << GetLastError();
  }
  void File(const std::string& relative, const wchar_t* sddl) const {
    ASSERT_TRUE(Make(Wide(relative), sddl, false)) << relative << ": " << GetLastError();
  }

  std::wstring Wide(const std::string& relative) const {
    return root_ + L"\\" + win::WideFromNarrow(relative);
  }
  std::string At(const std::string& relative) const { return win::NarrowFromWide(Wide(relative)); }

  std::wstring root_;
};

TEST_F(WindowsFileSecurityTest, EveryPartFromTheDriveRootIsJudged) {
  Folder("ok");
  File("ok\\ca.pem", kEveryoneReads);
  File("ok\\everyone-writes.pem", kEveryoneWrites);
  Folder("open", kEveryoneFolder);
  File("open\\ca.pem", kEveryoneReads);
  Folder("ok\\inner");
  ASSERT_TRUE(
      WriteFileAtomically(At("ok\\inner\\private.pem"), kCertificate, FileAccess::kPrivate).ok());
  ASSERT_TRUE(
      WriteFileAtomically(At("ok\\inner\\copy.pem"), kCertificate, FileAccess::kReadableByAll)
          .ok());

  std::string forwardSlashes = At("ok\\ca.pem");
  for (char& c : forwardSlashes) {
    if (c == '\\') c = '/';
  }
  struct Case {
    const char* name;
    std::string path;
    std::optional<TrustProblem> problem;  // nullopt: accepted
    std::string part;                     // the part named in the refusal
  };
  const Case cases[] = {
      {"a file Everyone may read", At("ok\\ca.pem"), std::nullopt, ""},
      {"a private file the programs wrote", At("ok\\inner\\private.pem"), std::nullopt, ""},
      {"a copy the programs wrote readable by all", At("ok\\inner\\copy.pem"), std::nullopt, ""},
      {"forward slashes", forwardSlashes, std::nullopt, ""},
      {"dot and dot-dot", At("ok\\.\\inner\\..\\ca.pem"), std::nullopt, ""},
      {"a file Everyone may change", At("ok\\everyone-writes.pem"), TrustProblem::kWritable,
       At("ok\\everyone-writes.pem")},
      {"a folder Everyone may change", At("open\\ca.pem"), TrustProblem::kWritable, At("open")},
      {"missing file", At("ok\\none.pem"), TrustProblem::kMissing, At("ok\\none.pem")},
      {"a folder, not a file", At("ok"), TrustProblem::kNotRegular, At("ok")},
      {"a file where a folder should be", At("ok\\ca.pem\\x"), TrustProblem::kNotFolder,
       At("ok\\ca.pem")},
      {"relative path", "ok\\ca.pem", TrustProblem::kNotAbsolute, "ok\\ca.pem"},
      {"a drive without its root", "C:ca.pem", TrustProblem::kNotAbsolute, "C:ca.pem"},
      {"a network path", "\\\\server\\share\\ca.pem", TrustProblem::kNotAbsolute,
       "\\\\server\\share\\ca.pem"},
  };
  for (const Case& c : cases) {
    TrustRefusal refusal;
    const Status status = CheckTrustedFile(c.path, &refusal);
    EXPECT_EQ(status.ok(), !c.problem.has_value()) << c.name << ": " << status.ToString();
    if (!c.problem) continue;
    EXPECT_EQ(refusal.problem, *c.problem) << c.name << ": " << refusal.ForLog();
    EXPECT_EQ(refusal.part, c.part) << c.name;
    EXPECT_EQ(status.Reason(), refusal.ForConsole()) << c.name;
    for (const char byte : refusal.ForLog()) {
      EXPECT_LT(static_cast<unsigned char>(byte), 0x80) << c.name << ": " << refusal.ForLog();
    }
  }
}

// A refusal names the account and the right it found, as the system names
// them (wine's names are English, a Brazilian Windows' Portuguese).
TEST_F(WindowsFileSecurityTest, RefusalsNameTheAccountAndTheRight) {
  Folder("open", kEveryoneFolder);
  TrustRefusal refusal;
  ASSERT_FALSE(CheckTrustedFolder(At("open"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kWritable);
  EXPECT_EQ(refusal.sid, kEveryoneSid);
  ASSERT_FALSE(refusal.account.empty());
  // What wine and Windows both give an Everyone holding full control of a
  // folder.
  EXPECT_NE(refusal.rights & access_right::kDeleteChild, 0u);
  EXPECT_EQ(refusal.ForConsole(), "outros usuários podem alterar " + At("open") + ": " +
                                      refusal.account + " (S-1-1-0) tem o direito " +
                                      WriteRightName(refusal.rights, false));
  const std::string account =
      refusal.account.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\\ ") == std::string::npos
          ? refusal.account + " (S-1-1-0)"
          : "S-1-1-0";
  EXPECT_EQ(refusal.ForLog(), "outros usuarios podem alterar " + At("open") + ": " + account +
                                  " tem o direito " + WriteRightName(refusal.rights, true));

  const TrustRefusal texts[] = {
      {TrustProblem::kForeignOwner, "C:\\dados\\ca.pem", 0, 0, 0, "S-1-5-21-1-2-3-1002",
       "EMPRESA\\joana", 0},
      {TrustProblem::kForeignOwner, "C:\\dados", 0, 0, 0, "S-1-5-32-545", "BUILTIN\\Usuários", 0},
      {TrustProblem::kWritable, "C:\\dados", 0, 0, 0, "S-1-5-21-1-2-3-1002", "",
       access_right::kWriteDac},
      {TrustProblem::kNotAbsolute, "dados\\ca.pem", 0, 0, 0, "", "", 0},
      {TrustProblem::kLink, "C:\\atalho", 0, 0, 0, "", "", 0},
      {TrustProblem::kUnreadable, "C:\\dados", 0, 0, ERROR_ACCESS_DENIED, "", "", 0},
  };
  const char* const logs[] = {
      "C:\\dados\\ca.pem pertence a EMPRESA\\joana (S-1-5-21-1-2-3-1002), e nao ao SYSTEM, aos "
      "Administradores ou a conta do programa",
      "C:\\dados pertence a S-1-5-32-545, e nao ao SYSTEM, aos Administradores ou a conta do "
      "programa",
      "outros usuarios podem alterar C:\\dados: S-1-5-21-1-2-3-1002 tem o direito Alterar "
      "permissoes (WRITE_DAC)",
      "o caminho dados\\ca.pem nao comeca em uma unidade (como C:\\)",
      "C:\\atalho eh um link simbolico ou ponto de juncao, que nao eh seguido; indique o caminho "
      "real",
      "nao foi possivel examinar C:\\dados (erro do Windows 5)",
  };
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(texts[i].ForLog(), logs[i]);
  EXPECT_EQ(texts[1].ForConsole(),
            "C:\\dados pertence a BUILTIN\\Usuários (S-1-5-32-545), e não ao SYSTEM, aos "
            "Administradores ou à conta do programa");
  EXPECT_EQ(texts[2].ForConsole(),
            "outros usuários podem alterar C:\\dados: S-1-5-21-1-2-3-1002 tem o direito Alterar "
            "permissões (WRITE_DAC)");
  // The system's own words for the error, then its number.
  EXPECT_NE(texts[5].ForConsole().find(", erro do Windows 5)"), std::string::npos)
      << texts[5].ForConsole();
}

TEST_F(WindowsFileSecurityTest, FoldersForTheCopies) {
  Folder("ok");
  Folder("open", kEveryoneFolder);
  File("ok\\ca.pem", kEveryoneReads);
  EXPECT_TRUE(CheckTrustedFolder(At("ok")).ok());
  EXPECT_TRUE(CheckTrustedFolder(At("ok\\")).ok());
  TrustRefusal refusal;
  EXPECT_FALSE(CheckTrustedFolder(At("open"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kWritable);
  EXPECT_FALSE(CheckTrustedFolder(At("ok\\ca.pem"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kNotFolder);
  EXPECT_FALSE(CheckTrustedFolder(At("ok\\none"), &refusal).ok());
  EXPECT_EQ(refusal.problem, TrustProblem::kMissing);
}

// The deployment file and the settings file are private when nobody but
// the program's account, SYSTEM and Administrators has an entry; the files
// the programs write are.
TEST_F(WindowsFileSecurityTest, PrivacyOfTheFilesTheProgramsRead) {
  Folder("data");
  File("data\\everyone-reads.ini", kEveryoneReads);
  ASSERT_TRUE(WriteFileAtomically(At("data\\private.ini"), "[x]\r\n", FileAccess::kPrivate).ok());
  ASSERT_TRUE(
      ReplaceFileAtomically(At("data\\replaced.ini"), "[x]\r\n", FileAccess::kPrivate).ok());
  ASSERT_TRUE(CreateOwnFlagFile(At("data\\flag")).ok());

  struct Case {
    const char* name;
    std::string path;
    bool regular;
    bool othersHaveAccess;
  };
  const Case cases[] = {
      {"written private", At("data\\private.ini"), true, false},
      {"replaced, new", At("data\\replaced.ini"), true, false},
      {"a flag", At("data\\flag"), true, false},
      {"Everyone may read it", At("data\\everyone-reads.ini"), true, true},
      {"a folder", At("data"), false, false},
  };
  for (const Case& c : cases) {
    FileFacts facts;
    ASSERT_TRUE(FileFactsOf(c.path, &facts).ok()) << c.name;
    EXPECT_FALSE(facts.symlink) << c.name;
    EXPECT_EQ(facts.regular, c.regular) << c.name;
    EXPECT_TRUE(facts.ownedBySelf) << c.name;
    EXPECT_EQ(facts.othersHaveAccess, c.othersHaveAccess) << c.name;
    EXPECT_GT(facts.modifiedAt, 1700000000) << c.name;
  }
  // A replaced file keeps its access list: one Everyone could read stays so.
  ASSERT_TRUE(
      ReplaceFileAtomically(At("data\\everyone-reads.ini"), "[x]\r\n", FileAccess::kPrivate).ok());
  FileFacts facts;
  ASSERT_TRUE(FileFactsOf(At("data\\everyone-reads.ini"), &facts).ok());
  EXPECT_TRUE(facts.othersHaveAccess);
  EXPECT_EQ(FileFactsOf(At("data\\none"), &facts).errorNumber(), ENOENT);
}

TEST_F(WindowsFileSecurityTest, TheDeploymentFileMustBePrivate) {
  const std::string content =
      "[deployment]\r\npasswordkey=00112233445566778899AABBCCDDEEFF\r\n"
      "integrationpassword=Ab3dE6g8\r\ninitialpasswordchar=#\r\ninitialpasswordswap=4,9\r\n"
      "supportemail=suporte@example.com\r\nsupportmessenger=suporte\r\ndirectorycafile=C:\\ca\\ad."
      "pem\r\n"
      "hsmcafile=C:\\ca\\hsm.pem\r\n";
  Folder("conf");
  ASSERT_TRUE(WriteFileAtomically(At("conf\\private.ini"), content, FileAccess::kPrivate).ok());
  File("conf\\everyone.ini", kEveryoneReads);
  ASSERT_TRUE(ReplaceFileAtomically(At("conf\\everyone.ini"), content, FileAccess::kPrivate).ok());

  Deployment deployment;
  DeploymentError error;
  EXPECT_TRUE(LoadDeploymentFile(At("conf\\private.ini"), &deployment, &error)) << error.ForLog();
  EXPECT_FALSE(LoadDeploymentFile(At("conf\\everyone.ini"), &deployment, &error));
  EXPECT_EQ(error.problem, DeploymentProblem::kTooOpen);
}

}  // namespace
}  // namespace trova
