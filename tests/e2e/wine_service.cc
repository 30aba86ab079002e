#include "tests/e2e/wine_service.h"

#include <signal.h>

#include <filesystem>
#include <regex>
#include <system_error>

#include "service/host/install.h"
#include "tests/e2e/wine_session.h"
#include "tests/support/log_lines.h"
#include "tests/support/wait.h"

namespace trova::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a stop may take before the service's process is ended.
constexpr std::chrono::seconds kStopWait{60};

// The ids of the processes whose command line names `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto line = ReadBytes(entry.path().string() + "/cmdline");
    if (line && line->find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

WineService::WineService(World& world) : world_(world) {
  const fs::path prefix(TheWine().env["WINEPREFIX"]);
  vendorFolder_ = (prefix / "drive_c" / "Program Files" / "Orvane Networks").string();
  productFolder_ = vendorFolder_ + "/HSM Orvane";
  aside_ = (prefix / "orvane-networks.e2e-aside").string();
}

bool WineService::Prepare() {
  std::error_code error;
  // What a run that died midway moved aside goes back first.
  if (fs::exists(aside_) && !fs::exists(vendorFolder_)) fs::rename(aside_, vendorFolder_, error);
  if (fs::exists(aside_)) {
    why_ = aside_ + " and " + vendorFolder_ + " both exist; sort them out by hand";
    return false;
  }
  std::string answer;
  if (Sc("query", &answer) == 0) {
    why_ = "a service trovasync is installed in the prefix already and is left alone:\n" + answer;
    return false;
  }
  if (fs::exists(vendorFolder_)) fs::rename(vendorFolder_, aside_, error);
  if (error) {
    why_ = "cannot move " + vendorFolder_ + " aside: " + error.message();
    return false;
  }
  owns_ = true;

  fs::create_directories(productFolder_ + "/data");
  for (const char* name : {"deployment.ini", "trovasync.ini"}) {
    const auto bytes = ReadBytes(world_.productFolder() + "/" + name);
    if (!bytes) {
      why_ = std::string("the world has no ") + name;
      return false;
    }
    WriteBytes(productFolder_ + "/" + name, *bytes, 0600);
  }

  // The program away from the product folder, in a folder with a blank in
  // its name, as Program Files has: the quoted path the manager gets must
  // hold, and the program must find its files through the registry, not
  // beside itself.
  const fs::path folder = fs::path(programs_.path()) / "Servico de teste";
  fs::create_directories(folder);
  const fs::path bin(TheWine().bin);
  fs::copy_file(bin / "trovasync.exe", folder / "trovasync.exe", error);
  for (const auto& entry : fs::directory_iterator(bin)) {
    if (error) break;
    if (entry.path().extension() == ".dll") {
      fs::copy_file(entry.path(), folder / entry.path().filename(), error);
    }
  }
  if (error) {
    why_ = "cannot copy the programs: " + error.message();
    return false;
  }
  program_ = world_.ForProgram((folder / "trovasync.exe").string());
  return true;
}

WineService::~WineService() {
  if (!owns_) return;
  std::string answer;
  if (!State().empty()) {
    Sc("stop", &answer);
    if (!WaitForState("STOPPED", kStopWait)) {
      // A service that does not stop must not outlive the test. Wine's sc
      // does not tell the service's process, but wine shows a program's
      // Windows command line as the process's own, and the copied program's
      // folder is this object's alone.
      for (const pid_t pid : ProcessesNaming(world_.ForProgram(programs_.path()))) {
        ::kill(pid, SIGKILL);
      }
    }
    Sc("delete", &answer);
    WaitForState("", kStopWait);
  }
  PutBack();
}

void WineService::PutBack() {
  std::error_code ignored;
  fs::remove_all(vendorFolder_, ignored);
  if (fs::exists(aside_)) fs::rename(aside_, vendorFolder_, ignored);
}

int WineService::RunProgram(const std::string& flag, std::string* output) {
  return RunWineTool({"wine", program_, flag}, output);
}

int WineService::Sc(const std::string& verb, std::string* output) {
  return RunWineTool({"wine", "sc", verb, kServiceName}, output);
}

std::string WineService::State() {
  std::string answer;
  if (Sc("query", &answer) != 0) return "";
  // "        STATE              : 4  RUNNING": the state's number, then its
  // name.
  static const std::regex kState(R"(STATE\s*:\s*\d+\s+(\w+))");
  std::smatch m;
  return std::regex_search(answer, m, kState) ? m[1].str() : "?";
}

bool WineService::WaitForState(const std::string& state, std::chrono::seconds limit) {
  return WaitUntil([&] { return State() == state; }, limit);
}

std::vector<std::string> WineService::Log() const {
  return LogMessages(logPath());
}

bool WineService::WaitForLog(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::seconds limit) const {
  return WaitUntil([&] { return done(Log()); }, limit);
}

}  // namespace trova::testkit
