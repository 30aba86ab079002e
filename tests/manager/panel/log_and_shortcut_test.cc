// "Abrir o LOG": the log window shows what the service's own log writer
// appends, follows it, starts over after a cut and says when there is no log
// yet. The desktop launcher: its text, owner, place and rewriting.

#include <sys/stat.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "manager/core/log_tail.h"
#include "manager/panel/desktop_entry.h"
#include "manager/panel/log_window.h"
#include "service/log/service_log.h"
#include "tests/manager/panel/panel_harness.h"
#include "tests/manager/recording_view.h"
#include "tests/support/files.h"

namespace trova {
namespace {

using namespace testkit;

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
  std::unique_ptr<ManagerDialog> dialog_;
};

TEST_F(LogWindowTest, ShowsFollowsAndRereadsTheServiceLog) {
  ASSERT_EQ(ManagerDialog::LogFilePath(), LogPath());
  ServiceLog::Write(LogLevel::Info, "Primeira linha do servico");
  // A group name is logged byte by byte: "Grupo Produção" in Latin-1.
  ServiceLog::Write(LogLevel::Warning, "Grupo %s sem membros", WidenText("Grupo Produ\xE7\xE3o"));
  LogWindow* window = OpenLog();
  ASSERT_NE(window, nullptr);
  // Read off the GUI thread: the lines arrive through the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->Busy() && !window->Text().isEmpty(); }, 5000));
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

// A log far larger than the window, with a line of megabytes in it: the
// window shows only the tail, says so with the file's name, and follows what
// the service appends, each line cut to its cap on screen.
TEST_F(LogWindowTest, ALargeLogOpensAtItsTailWithANoticeAndFollows) {
  {
    std::ofstream out(LogPath(), std::ios::binary);
    char line[128];
    for (int i = 0; i < 120000; ++i) {
      std::snprintf(line, sizeof line,
                    "01/02/2026 10:00:00 [7f3a] [Info] linha antiga %06d do servico de integracao "
                    "com o HSM\r\n",
                    i);
      out << line;
      if (i == 60000) out << std::string(6u << 20, 'x') << "\r\n";
    }
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(line, sizeof line, "01/02/2026 10:00:01 [7f3a] [Info] linha final %04d\r\n", i);
      out << line;
    }
  }
  const uint64_t size = std::filesystem::file_size(LogPath());
  ASSERT_GT(size, 16u << 20);
  LogWindow* window = OpenLog();
  ASSERT_NE(window, nullptr);
  // The newest lines go on screen first, the rest a slice at a time.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->Text().contains(QStringLiteral("linha final 0999")); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->Busy(); }, 10000));
  const QString first = window->Text();
  EXPECT_FALSE(first.contains(QStringLiteral("linha antiga 000000")));
  EXPECT_TRUE(first.contains(QStringLiteral("linha final 0000")));
  EXPECT_LE(first.size(), static_cast<qsizetype>(kLogTailWindowBytes));
  auto* notice = window->findChild<QLabel*>(QStringLiteral("logNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text().toStdString(), LogTailNotice(LogPath(), size));

  ServiceLog::Write(LogLevel::Info, "Linha nova depois de abrir");
  // A line far over the cap (a name logged byte by byte).
  ServiceLog::Write(LogLevel::Warning, "Grupo %s sem membros", std::u16string(3000, u'g'));
  {
    std::ofstream out(LogPath(), std::ios::binary | std::ios::app);
    out << std::string(10000, 'y') << "\r\nlinha depois da longa\r\n";
  }
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->Text().contains(QStringLiteral("linha depois da longa")); }, 10000))
      << window->Text().right(300).toStdString();
  const QString followed = window->Text();
  EXPECT_TRUE(followed.contains(QStringLiteral("Linha nova depois de abrir")));
  EXPECT_TRUE(followed.contains(QString(3000, QLatin1Char('g')) + QStringLiteral(" sem membros")));
  EXPECT_TRUE(followed.contains(QString(kLogTailLineBytes, QLatin1Char('y')) +
                                QString::fromUtf8(" [… linha cortada na tela: mais 5.904 "
                                                  "caracteres no arquivo]\n")));
  EXPECT_FALSE(followed.contains(QString(kLogTailLineBytes + 1, QLatin1Char('y'))));
  EXPECT_EQ(followed.count(QStringLiteral("linha final 0999")), 1);
  EXPECT_TRUE(notice->isVisible());
}

TEST_F(LogWindowTest, AMissingLogIsSaidUntilItAppears) {
  LogWindow* window = OpenLog();
  ASSERT_NE(window, nullptr);
  const QString missing = QString::fromStdString("O arquivo de LOG ainda não existe: " + LogPath());
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->Text() == missing; }, 5000))
      << window->Text().toStdString();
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

// Started as root through pkexec or sudo, the launcher goes to the desktop
// of the user who asked; a number that is not one gives no launcher.
TEST(DesktopOwnerTest, TheUserWhoAskedForRootGetsTheLauncher) {
  if (::getuid() != 0) GTEST_SKIP() << "only root's environment names a caller";
  struct Case {
    const char* name;
    std::optional<std::string> pkexecUid;
    std::optional<std::string> sudoUid;
    std::optional<uid_t> owner;  // nullopt: no launcher
  };
  const Case cases[] = {
      {"neither: root itself", std::nullopt, std::nullopt, 0u},
      {"pkexec", "65534", std::nullopt, 65534u},
      {"sudo", std::nullopt, "65534", 65534u},
      {"pkexec before sudo", "65534", "0", 65534u},
      {"empty values count as absent", "", "", 0u},
      {"not a number", std::nullopt, "65534x", std::nullopt},
      {"negative", "-1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv pkexec("PKEXEC_UID", c.pkexecUid);
    const ScopedEnv sudo("SUDO_UID", c.sudoUid);
    const std::optional<DesktopOwner> owner = DesktopOwnerOfSession();
    ASSERT_EQ(owner.has_value(), c.owner.has_value());
    if (owner) {
      EXPECT_EQ(owner->uid, *c.owner);
    }
  }
}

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
  testkit::WriteBytes(home_.path() + "/.config/user-dirs.dirs",
                      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n");
  const std::string desktop = home_.path() + "/Área de Trabalho";
  EXPECT_EQ(DesktopFolderOf(home_.path()), desktop);
  const uid_t uid = ::getuid() == 0 ? 65534 : ::getuid();
  const gid_t gid = ::getuid() == 0 ? 65534 : ::getgid();
  ASSERT_EQ(::chown(desktop.c_str(), uid, gid), 0);
  const DesktopOwner owner{home_.path(), uid, gid};

  // A launcher the user changed is replaced; a link under its name too.
  testkit::WriteBytes(EntryIn(desktop), "[Desktop Entry]\nExec=/bin/false\n");
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/bin/primeiro"));
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/local/bin/trovapanel"));
  EXPECT_EQ(testkit::ReadBytes(EntryIn(desktop)), DesktopEntryText("/usr/local/bin/trovapanel"));
  struct stat st {};
  ASSERT_EQ(::lstat(EntryIn(desktop).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(desktop)) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // one launcher, no temporary file left

  const std::string target = home_.path() + "/alvo";
  testkit::WriteBytes(target, "intocado");
  std::filesystem::remove(EntryIn(desktop));
  std::filesystem::create_symlink(target, EntryIn(desktop));
  ASSERT_TRUE(WriteDesktopShortcut(owner, "/usr/local/bin/trovapanel"));
  EXPECT_EQ(testkit::ReadBytes(target), "intocado");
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
