// "Abrir o LOG": the log window shows what the service's own log writer
// appends, follows it, starts over after a cut and says when there is no log
// yet. The desktop launcher: its text, owner, place and rewriting.

#include <sys/stat.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

#include "manager/panel/desktop_entry.h"
#include "manager/panel/log_window.h"
#include "service/log/service_log.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using testing::FakeServiceManager;
using testing::MakeDialog;
using testing::PanelBase;
using testing::ScriptedBoxes;
using testing::TempDir;
using testing::Widget;

class LogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ServiceLog::SetBaseFolder(WidenText(base_.path())); }
  LogWindow* OpenLog() {
    dialog_ = MakeDialog(services_, boxes_);
    dialog_->show();
    QTest::mouseClick(Widget<QPushButton>(*dialog_, "openLogButton"), Qt::LeftButton);
    LogWindow* window = dialog_->logWindow();
    if (window != nullptr) {
      EXPECT_TRUE(window->isVisible());
    }
    return window;
  }
  std::string LogPath() const { return base_.folder() + "/data/trovasync.log"; }

  PanelBase base_;
  FakeServiceManager services_;
  ScriptedBoxes boxes_;
  std::unique_ptr<CtrovapanelDlg> dialog_;
};

TEST_F(LogWindowTest, ShowsFollowsAndRereadsTheServiceLog) {
  ASSERT_EQ(CtrovapanelDlg::LogFilePath(), LogPath());
  ServiceLog::Write(LogLevel::Info, "Primeira linha do servico");
  // A group name is logged byte by byte: "Grupo Produção" in Latin-1.
  ServiceLog::Write(LogLevel::Warning, "Grupo %s sem membros", WidenText("Grupo Produ\xE7\xE3o"));
  LogWindow* window = OpenLog();
  ASSERT_NE(window, nullptr);
  const QString first = window->Text();
  EXPECT_TRUE(first.contains(QStringLiteral("[Info] Primeira linha do servico")))
      << first.toStdString();
  EXPECT_TRUE(first.contains(QString::fromUtf8("Grupo Grupo Produção sem membros")));
  EXPECT_FALSE(first.contains(QLatin1Char('\r')));
  // Opened at the end.
  auto* text = window->findChild<QPlainTextEdit*>(QStringLiteral("logText"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->textCursor().atEnd());

  ServiceLog::Write(LogLevel::Error, "Linha acrescentada depois");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->Text().contains(QStringLiteral("Linha acrescentada depois")); }, 5000));
  EXPECT_EQ(window->Text().count(QStringLiteral("Primeira linha")), 1);

  // Cut (as a rotation would leave it): read again from the start.
  ::truncate(LogPath().c_str(), 0);
  ServiceLog::Write(LogLevel::Info, "Log novo");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return window->Text().contains(QStringLiteral("Log novo")) &&
               !window->Text().contains(QStringLiteral("Primeira linha"));
      },
      5000))
      << window->Text().toStdString();

  // The find box.
  auto* find = window->findChild<QLineEdit*>(QStringLiteral("logFindField"));
  ASSERT_NE(find, nullptr);
  find->setText(QStringLiteral("novo"));
  EXPECT_TRUE(window->FindNext());
  EXPECT_EQ(text->textCursor().selectedText(), QStringLiteral("novo"));
  find->setText(QStringLiteral("inexistente"));
  EXPECT_FALSE(window->FindNext());
}

TEST_F(LogWindowTest, AMissingLogIsSaidUntilItAppears) {
  LogWindow* window = OpenLog();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Text().toStdString(), "O arquivo de LOG ainda não existe: " + LogPath());
  ServiceLog::Write(LogLevel::Info, "Servico iniciado");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->Text().contains(QStringLiteral("Servico iniciado")); }, 5000));
  EXPECT_FALSE(window->Text().contains(QStringLiteral("ainda não existe")));
}

class DesktopShortcutTest : public ::testing::Test {
 protected:
  std::string EntryIn(const std::string& folder) const {
    return folder + "/" + kDesktopEntryFileName;
  }
  TempDir home_;
};

TEST_F(DesktopShortcutTest, EntryTextNamesTheProgramQuoted) {
  EXPECT_EQ(DesktopEntryText("/opt/Orvane Networks/bin/trova$panel"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\n"
            "Name=Gerenciador da Integração HSM/Brivet e AD\n"
            "Comment=Gerenciador da Integração HSM/Brivet e AD\n"
            "Exec=\"/opt/Orvane Networks/bin/trova\\\\$panel\"\nTerminal=false\n");
}

TEST_F(DesktopShortcutTest, WrittenIntoTheUsersDesktopOwnedByThemAndRewritten) {
  // The user's desktop folder as their XDG user directories name it.
  std::filesystem::create_directories(home_.path() + "/.config");
  std::filesystem::create_directories(home_.path() + "/Área de Trabalho");
  testing::WriteBytes(home_.path() + "/.config/user-dirs.dirs",
                      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n");
  const std::string desktop = home_.path() + "/Área de Trabalho";
  EXPECT_EQ(DesktopFolderOf(home_.path()), desktop);
  const uid_t uid = ::getuid() == 0 ? 65534 : ::getuid();
  const gid_t gid = ::getuid() == 0 ? 65534 : ::getgid();
  ASSERT_EQ(::chown(desktop.c_str(), uid, gid), 0);
  const DesktopOwner owner{home_.path(), uid, gid};

  // A launcher the user changed is replaced; a link under its name too.
  testing::WriteBytes(EntryIn(desktop), "[Desktop Entry]\nExec=/bin/false\n");
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/bin/primeiro"));
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/local/bin/trovapanel"));
  EXPECT_EQ(testing::ReadBytes(EntryIn(desktop)), DesktopEntryText("/usr/local/bin/trovapanel"));
  struct stat st {};
  ASSERT_EQ(::lstat(EntryIn(desktop).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(desktop)) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // one launcher, no temporary file left

  const std::string target = home_.path() + "/alvo";
  testing::WriteBytes(target, "intocado");
  std::filesystem::remove(EntryIn(desktop));
  std::filesystem::create_symlink(target, EntryIn(desktop));
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/local/bin/trovapanel"));
  EXPECT_EQ(testing::ReadBytes(target), "intocado");
  EXPECT_FALSE(std::filesystem::is_symlink(EntryIn(desktop)));
}

TEST_F(DesktopShortcutTest, NothingWithoutADesktopFolderOfTheUsersOwn) {
  const DesktopOwner owner{home_.path(), ::getuid() == 0 ? 65534u : ::getuid(), ::getgid()};
  EXPECT_EQ(DesktopFolderOf(home_.path()), home_.path() + "/Desktop");
  EXPECT_FALSE(WriteDesktopShortcut(owner, "/usr/bin/trovapanel"));  // no folder: nothing
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Desktop"));
  if (::getuid() == 0) {
    // A folder that someone else owns (here root) is not that user's desktop.
    std::filesystem::create_directories(home_.path() + "/Desktop");
    EXPECT_FALSE(WriteDesktopShortcut(owner, "/usr/bin/trovapanel"));
    EXPECT_FALSE(std::filesystem::exists(EntryIn(home_.path() + "/Desktop")));
  }
}

}  // namespace
}  // namespace trova
