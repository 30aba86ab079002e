// The service on a full disk: its data folder is a small tmpfs, filled to
// the last page, in a mount namespace of this test process alone (the
// service it starts inherits it; nobody else sees the mount). trovasync runs
// in service mode (a notification socket plays systemd) against the Samba
// test DC and orvhsmd. The cycle still creates its users, every line that
// misses the file goes to standard error (the journal), the status says the
// log is not being written, and once there is room again the next line
// reaches the file and the status no longer says it.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/host/service_run.h"
#include "tests/support/world.h"

namespace trova::testkit {
namespace {

constexpr char kNotWritten[] = "o log não está sendo gravado";

// Writes zeros to `path` until the file system refuses more.
bool FillUntilFull(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::string block(4096, '\0');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  return errno == ENOSPC;
}

class Unmount {
 public:
  explicit Unmount(std::string path) : path_(std::move(path)) {}
  ~Unmount() { ::umount2(path_.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  std::string path_;
};

std::string StatusOf(std::map<std::string, std::string> report) {
  return report["STATUS"];
}

TEST(LogFullDiskTest, LinesGoToTheJournalAndTheStatusSaysSoUntilTheFileTakesThemAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Before any thread of this process starts (unshare refuses otherwise).
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  World world;
  if (!world.ready()) GTEST_FAIL() << world.why();
  const std::string tag = UniqueTag();
  Directory& d = world.directory();
  const TestUser ana = d.AddUser("cheio " + tag + " Ana", "C" + tag + "ana");
  const TestUser bia = d.AddUser("cheio " + tag + " Bia", "C" + tag + "bia");
  world.Configure(d.AddGroup("cheio " + tag + " Grupo", {ana.dn, bia.dn}), "no");

  const std::string data = world.productFolder() + "/data";
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
      << std::strerror(errno);
  Unmount unmount(data);
  const std::string filler = data + "/enchimento";
  ASSERT_TRUE(FillUntilFull(filler));

  NotifyCollector socket(world.base() + "/notify");
  const std::string errors = world.base() + "/stderr";
  Child service({TROVASYNC_PATH},
                {{"TROVA_BASE_DIR", world.base()}, {"NOTIFY_SOCKET", socket.path()}},
                world.base() + "/stdout", errors);
  auto lastStatus = [&] {
    const auto reports = socket.Reports();
    return reports.empty() ? std::string() : StatusOf(reports.back());
  };
  ASSERT_TRUE(WaitUntil([&] { return lastStatus().find("Último ciclo") != std::string::npos; },
                        std::chrono::seconds(120)))
      << lastStatus();

  // The cycle went on: both members are in the HSM.
  const auto users = world.HsmUsers();
  EXPECT_EQ(users.count(ana.hsmId), 1u);
  EXPECT_EQ(users.count(bia.hsmId), 1u);
  EXPECT_NE(lastStatus().find(std::string("Em execução; ") + kNotWritten), std::string::npos)
      << lastStatus();
  EXPECT_NE(lastStatus().find("2 criados"), std::string::npos) << lastStatus();
  // Not a line in the file; all of them in the journal.
  EXPECT_EQ(ReadBytes(world.logPath()).value_or("?"), "");
  const std::string journal = ReadBytes(errors).value_or("");
  for (const std::string& line :
       {std::string("[Info] Log iniciado\n"), std::string("[Info] Servico iniciado\n"),
        "[Info] Usuario criado no HSM/Brivet [" + ana.cn + "] [" + ana.hsmId + "]\n",
        "[Info] Usuario criado no HSM/Brivet [" + bia.cn + "] [" + bia.hsmId + "]\n"}) {
    EXPECT_NE(journal.find(line), std::string::npos) << line << " not in:\n" << journal;
  }
  EXPECT_EQ(journal.find('\r'), std::string::npos);

  // Room again: the stop's lines reach the file, the journal gets none of
  // them, and the reports from then on no longer say the log is missing.
  ASSERT_TRUE(std::filesystem::remove(filler));
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(kStopLimit), 0);
  const auto log = LogMessages(world.logPath());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Info|Inicio da requisicao para termino do servico");
  EXPECT_EQ(log.back(), "Info|Log parado");
  EXPECT_EQ(ReadBytes(errors).value_or(""), journal);
  bool stopping = false;
  for (auto& report : socket.Reports()) {
    if (report["X_TROVA_STATE"] == "3") stopping = true;  // stop pending
    if (stopping) {
      EXPECT_EQ(StatusOf(report).find(kNotWritten), std::string::npos) << StatusOf(report);
    }
  }
  EXPECT_TRUE(stopping);
}

}  // namespace
}  // namespace trova::testkit
