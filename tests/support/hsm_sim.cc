/*
 * Runs the HSM simulator as a child process on a loopback address and lets tests start, stop,
 * freeze and query it. The constructor initialises a state folder once, and later serve and dump
 * runs use that same folder, so its data outlast a restart. Start learns from the log when the
 * server is ready and on which port, and session records are then built from that address and
 * port. Start therefore has to succeed before a session is opened.
 */
#include "tests/support/hsm_sim.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "hsmsession/hsm_session.h"

namespace trova::testkit {

std::string OrvhsmdPath() {
  return ORVHSMD_PATH;
}
std::string OrvtoolPath() {
  return ORVTOOL_PATH;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the position would never advance.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

SimulatedHsm::SimulatedHsm() {
  std::random_device rd;
  // The last number lies between 2 and 253, which makes it unlikely that simulators running side
  // by side share an address.
  address_ = "127.0.0." + std::to_string(2 + rd() % 252);
  RunOptions options;
  options.env = {{"MP", kMasterPassword}};
  ProcessResult r = RunProcess(
      {OrvhsmdPath(), "init", "--data", dir_.path() + "/state", "--master-password-env", "MP"},
      options);
  initialized_ = r.exitCode == 0;
}

SimulatedHsm::~SimulatedHsm() {
  // A paused process does not act on SIGTERM until it is continued, so SIGCONT goes first;
  // otherwise Stop would wait out its whole limit.
  if (running()) {
    serve_->Signal(SIGCONT);
    Stop();
  }
}

bool SimulatedHsm::Start(const std::vector<std::string>& extraArgs) {
  if (running()) return false;
  const std::string logPath = dir_.path() + "/serve.log";
  // The log keeps the lines of earlier runs, so readiness shows as a count higher than this one,
  // not as the mere presence of the text.
  const size_t readyBefore = CountOf(Log(), "pronto em");
  std::vector<std::string> argv = {OrvhsmdPath(), "serve",  "--data", dir_.path() + "/state",
                                   "--address",   address_, "--port", std::to_string(port_)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // Its log goes on across restarts: standard error appended to serve.log.
  serve_ = std::make_unique<Child>(argv, Env{}, "/dev/null", logPath, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log();
    if (CountOf(log, "pronto em") > readyBefore) {
      const std::string tag = "pronto em " + address_ + ":";
      size_t pos = log.rfind(tag);
      if (pos == std::string::npos) return false;
      port_ = static_cast<uint16_t>(std::atoi(log.c_str() + pos + tag.size()));
      return true;
    }
    // Wait with no time allowed only polls; anything but -1 means that the server ended before it
    // was ready.
    if (serve_->Wait(std::chrono::milliseconds(0)) != -1) {
      serve_.reset();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

// Keeps the port and varies the address: when the log tells of a failure to listen, another
// loopback address is drawn, for up to 40 attempts. A failure without that message ends the
// attempts at once.
bool SimulatedHsm::StartOnPort(uint16_t port, const std::vector<std::string>& extraArgs) {
  std::random_device rd;
  for (int attempt = 0; attempt < 40; ++attempt) {
    port_ = port;
    if (Start(extraArgs)) return true;
    if (Log().find("nao foi possivel escutar") == std::string::npos) return false;
    address_ = "127.0.0." + std::to_string(2 + rd() % 252);
  }
  return false;
}

int SimulatedHsm::Stop() {
  if (!running()) return -1;
  serve_->Signal(SIGTERM);
  // A simulator that does not stop within the limit is killed; the result
  // then is -1.
  const int rc = serve_->Wait(std::chrono::seconds(120));
  serve_.reset();
  return rc;
}

void SimulatedHsm::Kill() {
  if (!running()) return;
  serve_->Kill();
  serve_.reset();
}

void SimulatedHsm::Pause() {
  if (!running()) return;
  const pid_t pid = serve_->pid();
  serve_->Signal(SIGSTOP);
  // The stop reaches each thread on its own; wait until all of them are
  // stopped so that nothing is answered after Pause returns.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // Polls for at most about ten seconds, 2000 rounds of 5 ms, and then returns even if some thread
  // has not been seen stopped.
  for (int i = 0; i < 2000; ++i) {
    bool allStopped = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = ReadBytes(t.path().string() + "/stat").value_or("");
      // The state letter follows the thread's name, which stands in parentheses and may contain
      // some itself, hence the search from the end. In "12 (a) b) T 1" the last one leads to T,
      // stopped.
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T') {
        allStopped = false;
      }
    }
    if (allStopped) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SimulatedHsm::Resume() {
  if (running()) serve_->Signal(SIGCONT);
}

std::string SimulatedHsm::Log() const {
  return ReadBytes(dir_.path() + "/serve.log").value_or("");
}

std::string SimulatedHsm::Dump() const {
  return RunProcess({OrvhsmdPath(), "dump", "--data", dir_.path() + "/state"}).out;
}

SessionOpenRecord SimulatedHsm::Record(const std::string& user, const std::string& password) const {
  SessionOpenRecord r;
  // Zeroing first pads the text fields. A user or password longer than its field is cut to fit,
  // and one that fills it has no terminating zero.
  memset(&r, 0, sizeof r);
  memcpy(r.address, address_.data(), address_.size());
  r.port = port_;
  memcpy(r.user, user.data(), std::min(user.size(), sizeof r.user));
  memcpy(r.password, password.data(), std::min(password.size(), sizeof r.password));
  return r;
}

int32_t SimulatedHsm::Open(const std::string& user, const std::string& password,
                           OrvSession* s) const {
  SessionOpenRecord r = Record(user, password);
  return OrvOpenSession(s, 16, &r, sizeof r, 9);
}

// Opens a session of its own as "master" for this one call and closes it whether or not the
// creation succeeds. A failed opening returns its own code.
int32_t SimulatedHsm::CreateUser(const std::string& name, const std::string& password,
                                 uint32_t acl) const {
  OrvSession s = nullptr;
  int32_t rc = Open("master", kMasterPassword, &s);
  if (rc != ORV_OK) return rc;
  rc = OrvCreateUser(s, MakeUserRecord(name, password, acl));
  OrvCloseSession(&s, 0);
  return rc;
}

}  // namespace trova::testkit
