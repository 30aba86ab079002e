// Installation and removal of the unit file, called in-process with a
// temporary unit folder and base folder; the printed lines are read back
// from standard output. (The switches i and d of the program itself, and a
// real systemd loading the unit, are covered by the service process tests.)

#include "service/host/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/host/notify_socket.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/product_base.h"

namespace trova {
namespace {

using namespace testkit;

// What `action` prints on standard output.
std::string Printed(const std::function<void()>& action) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE* capture = std::tmpfile();
  dup2(fileno(capture), STDOUT_FILENO);
  action();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
  std::fclose(capture);
  return text;
}

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

const std::string kSupportLine =
    std::string("Em caso de atendimento de Suporte envie um e-mail para ") +
    testkit::kTestSupportContact + ".\n";

class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : unitFolder_(units_.path() + "/system"),
        unitFile_(unitFolder_ + "/trovasync.service"),
        unitEnv_("TROVA_UNIT_DIR", unitFolder_),
        baseEnv_("TROVA_BASE_DIR", base_.path()) {
    std::filesystem::create_directories(unitFolder_);
    testkit::MakeProductFolders(base_.path(), true);
  }

  std::string ExpectedUnit(const std::string& description, const std::string& environment) {
    std::string text = "# " + description + "\n[Unit]\n";
    text += "Description=Integração do Active Directory com os HSMs da Orvane Networks\n\n";
    text += "[Service]\nType=notify\nNotifyAccess=main\n";
    text += "ExecStart=\"" + SelfPath() + "\"\n";
    if (!environment.empty()) text += "Environment=" + environment + "\n";
    text += "TimeoutStopSec=15min\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
  }

  TempDir base_, units_;
  std::string unitFolder_, unitFile_;
  ScopedEnv unitEnv_, baseEnv_;
};

// Installing twice and removing twice: the second install finds the unit
// (EEXIST, 17) and leaves it as it was; the second removal finds none
// (ENOENT, 2). Every failure ends with the support line.
TEST_F(InstallTest, InstallAndRemoveTwice) {
  testkit::WriteDeploymentFile(base_.path());

  EXPECT_EQ(Printed(InstallService), "Servico instalado com sucesso.\n");
  const auto unit = ReadBytes(unitFile_);
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit,
            ExpectedUnit(std::string(kServiceDescription) + testkit::kTestSupportContact + ".",
                         "\"TROVA_BASE_DIR=" + base_.path() + "\""));
  EXPECT_EQ(testkit::ModeOf(unitFile_), 0644u);

  EXPECT_EQ(Printed(InstallService),
            "Nao foi possivel instalar o servico. Codigo 3-17.\n" + kSupportLine);
  EXPECT_EQ(ReadBytes(unitFile_), unit);
  // Installed, not enabled: no multi-user.target.wants link beside it.
  EXPECT_EQ(FolderEntries(unitFolder_), std::vector<std::string>{"trovasync.service"});

  EXPECT_EQ(Printed(UninstallService), "Servico desinstalado com sucesso.\n");
  EXPECT_FALSE(std::filesystem::exists(unitFile_));
  EXPECT_EQ(Printed(UninstallService),
            "Nao foi possivel desinstalar o servico. Codigo 2-2.\n" + kSupportLine);
}

TEST_F(InstallTest, MissingUnitFolderFailsAtTheManagerStep) {
  testkit::WriteDeploymentFile(base_.path());
  ScopedEnv missing("TROVA_UNIT_DIR", units_ / "missing");
  EXPECT_EQ(Printed(InstallService),
            "Nao foi possivel instalar o servico. Codigo 2-2.\n" + kSupportLine);
  EXPECT_EQ(Printed(UninstallService),
            "Nao foi possivel desinstalar o servico. Codigo 1-2.\n" + kSupportLine);
}

// Without the right to write into the unit folder (no administrator):
// installation fails at the manager step, removal at its first step.
TEST_F(InstallTest, WithoutRightsAccessIsDenied) {
  testkit::WriteDeploymentFile(base_.path());
  std::filesystem::permissions(
      unitFolder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string problem = testkit::RunUnprivileged(base_.path(), [&]() -> std::string {
    const std::string install = Printed(InstallService);
    if (install != "Nao foi possivel instalar o servico. Codigo 2-13.\n" + kSupportLine) {
      return "install printed: " + install;
    }
    const std::string remove = Printed(UninstallService);
    if (remove != "Nao foi possivel desinstalar o servico. Codigo 1-13.\n" + kSupportLine) {
      return "remove printed: " + remove;
    }
    return "";
  });
  if (problem == testkit::kCannotRunUnprivileged) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}

// Without a usable deployment file the problem is printed first; the unit
// is still written, its description without the support sentence, and the
// failure lines come without the support line.
TEST_F(InstallTest, DeploymentProblemsArePrintedFirst) {
  const std::string deployment = testkit::ProductFolder(base_.path()) + "/deployment.ini";
  const std::string missing = "Arquivo de implantação não encontrado: " + deployment + "\n";
  EXPECT_EQ(Printed(InstallService), missing + "Servico instalado com sucesso.\n");
  EXPECT_EQ(ReadBytes(unitFile_),
            ExpectedUnit("Monitoramento de Grupo no Active Directory para criação automática de "
                         "contas nos HSMs da Orvane Networks.",
                         "\"TROVA_BASE_DIR=" + base_.path() + "\""));
  EXPECT_EQ(Printed(InstallService),
            missing + "Nao foi possivel instalar o servico. Codigo 3-17.\n");

  testkit::WriteDeploymentFile(base_.path(), 0644);
  EXPECT_EQ(Printed(UninstallService),
            "O arquivo de implantação " + deployment +
                " pode ser lido por outros usuários. Use a permissão 0600.\n"
                "Servico desinstalado com sucesso.\n");
}

// The base folder chosen at install is carried into the unit, quoted the way
// systemd reads it back ('%' is a specifier there); one that cannot be
// written into a unit file safely fails the unit step and leaves nothing.
TEST_F(InstallTest, BaseFolderIsCarriedOverQuoted) {
  struct Case {
    std::optional<std::string> base;
    std::string printed;
    std::optional<std::string> environment;  // nullopt: no unit file
  };
  const std::string odd = base_.path() + "/a \"b\" \\c 100% $HOME";
  const Case cases[] = {
      {odd, "Servico instalado com sucesso.\n",
       "\"TROVA_BASE_DIR=" + base_.path() + "/a \\\"b\\\" \\\\c 100%% $HOME\""},
      {std::nullopt, "Servico instalado com sucesso.\n", ""},
      {base_.path() + "/line\nbreak", "Nao foi possivel instalar o servico. Codigo 3-22.\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.value_or("(unset)"));
    ScopedEnv base("TROVA_BASE_DIR", c.base);
    // Whether a deployment file lies below these folders does not matter here.
    EXPECT_NE(Printed(InstallService).find(c.printed), std::string::npos);
    if (c.environment) {
      const auto unit = ReadBytes(unitFile_);
      ASSERT_TRUE(unit);
      const size_t at = unit->find("Environment=");
      if (c.environment->empty()) {
        EXPECT_EQ(at, std::string::npos) << *unit;
      } else {
        EXPECT_NE(unit->find("\nEnvironment=" + *c.environment + "\n"), std::string::npos) << *unit;
      }
      std::filesystem::remove(unitFile_);
    }
    EXPECT_TRUE(FolderEntries(unitFolder_).empty());
  }
}

TEST_F(InstallTest, RelativeBaseFolderBecomesAbsolute) {
  ScopedEnv relative("TROVA_BASE_DIR", "relative base");
  const std::string printed = Printed(InstallService);
  EXPECT_NE(printed.find("Servico instalado com sucesso.\n"), std::string::npos);
  const auto unit = ReadBytes(unitFile_);
  ASSERT_TRUE(unit);
  const std::string expected =
      "Environment=\"TROVA_BASE_DIR=" + std::filesystem::current_path().string() +
      "/relative base\"\n";
  EXPECT_NE(unit->find(expected), std::string::npos) << *unit;
}

}  // namespace
}  // namespace trova
