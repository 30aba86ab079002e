// `trovasync --check` as a process over set-ups broken one way each: the line
// it prints for each problem and its exit code, and that it never writes a
// log of a run that did not happen.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using namespace testkit;

// Each test builds a temporary base folder, runs the real program on it as a child process and
// judges the exit code, both output streams and the log path. Complete() writes a set-up that
// passes, and Check() runs the program against it. The table test starts each row from that same
// passing set-up and damages it in one way, so the text on stderr can be put down to that damage.
// The first test proves the starting point is accepted; without it the failing rows would show
// little.
constexpr char kComplete[] =
    "[activedirectory]\r\nhost=127.0.0.1\r\nusr=sync\r\npwd=0A1B2C\r\n"
    "group=CN=HSM,DC=exemplo,DC=local\r\n[hsm]\r\nhost=127.0.0.1:4433\r\nusr=operador\r\n"
    "pwd=0A1B2C\r\n";

// A base folder that passes: deployment file, settings, readable CA file.
void Complete(const ProductBase& base) {
  base.WriteDeployment();
  // A lone header line is enough here: the passing test shows that the check does not demand a
  // complete certificate.
  testkit::WriteBytes(base / "ca.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
  base.WriteSettings(kComplete);
}

ProcessResult Check(const ProductBase& base) {
  // TROVA_BASE_DIR points the child at the test's own folder.
  return RunProcess({TROVASYNC_PATH, "--check"}, {{"TROVA_BASE_DIR", base.path()}});
}

TEST(ReadinessCheckTest, CompleteSetUpIsReady) {
  ProductBase base;
  Complete(base);
  const ProcessResult r = Check(base);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(base.LogPath()));
}

TEST(ReadinessCheckTest, EachBrokenSetUpSaysWhy) {
  struct Row {
    const char* name;
    std::function<void(const ProductBase&)> breakIt;
    std::vector<std::string> says;  // parts of the lines, in order
  };
  const std::string folder = "/Orvane Networks/HSM Orvane";
  const Row rows[] = {
      {"no settings file",
       [](const ProductBase& b) { std::filesystem::remove(b.SettingsPath()); },
       {"sem configuração: falta", "trovasync.ini"}},
      {"quoted empty host",
       [](const ProductBase& b) {
         b.WriteSettings(
             "[activedirectory]\r\nhost=\"\"\r\nusr=sync\r\npwd=0A\r\ngroup=CN=G\r\n"
             "[hsm]\r\nhost=h\r\nusr=o\r\npwd=0A\r\n");
       },
       {"configuração do Active Directory incompleta", "(falta host; use trovactl apply-ad"}},
      {"several keys of both sections",
       [](const ProductBase& b) {
         // A blank value counts as missing: usr holds one space, yet it is expected in the list
         // beside the absent pwd and group.
         b.WriteSettings("[activedirectory]\r\nhost=dc\r\nusr= \r\n[hsm]\r\nhost=h\r\n");
       },
       {"(falta usr, pwd, group;", "configuração do HSM incompleta",
        "(falta usr, pwd; use trovactl apply-hsm)"}},
      {"settings unreadable (a folder in its place)",
       [](const ProductBase& b) {
         // The file must go first, because create_directory cannot replace a regular file.
         std::filesystem::remove(b.SettingsPath());
         std::filesystem::create_directory(b.SettingsPath());
       },
       {"não foi possível ler a configuração", "não é um arquivo comum"}},
      {"settings too large",
       [](const ProductBase& b) {
         // The valid settings stay in front, so the 5,242,880 added bytes are what gets the file
         // refused.
         b.WriteSettings(std::string(kComplete) + std::string(5 * 1024 * 1024, ';'));
       },
       {"não foi possível ler a configuração", "grande demais"}},
      {"missing CA file",
       [](const ProductBase& b) { std::filesystem::remove(b / "ca.pem"); },
       {"o arquivo de CA", "(directorycafile em", "não pode ser lido", "(hsmcafile em"}},
      {"deployment file readable by others",
       [](const ProductBase& b) { testkit::WriteDeploymentFile(b.path(), 0644); },
       {"pode ser lido por outros usuários"}},
      {"no deployment file and no settings",
       [folder](const ProductBase& b) {
         std::filesystem::remove(b.path() + folder + "/deployment.ini");
         std::filesystem::remove(b.SettingsPath());
       },
       {"deployment.ini", "sem configuração"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder per row keeps one row's damage out of the next.
    ProductBase base;
    Complete(base);
    row.breakIt(base);
    const ProcessResult r = Check(base);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The search resumes after each match, so parts must appear in order and cannot overlap. A
    // missing part ends the whole test, skipping later rows.
    size_t at = 0;
    for (const std::string& part : row.says) {
      const size_t found = r.err.find(part, at);
      ASSERT_NE(found, std::string::npos) << "\"" << part << "\" in order in:\n" << r.err;
      at = found + part.size();
    }
    // One line per problem, each with the same prefix.
    size_t lines = 0, prefixed = 0;
    // Stepping p past each hit keeps find from returning the same position forever.
    for (size_t p = 0; (p = r.err.find('\n', p)) != std::string::npos; ++p) ++lines;
    for (size_t p = 0; (p = r.err.find("trovasync: não iniciado: ", p)) != std::string::npos; ++p)
      ++prefixed;
    EXPECT_EQ(lines, prefixed) << r.err;
    EXPECT_FALSE(std::filesystem::exists(base.LogPath()));
  }
}

}  // namespace
}  // namespace trova
