/*
 * Runs programs as child processes, collects what they print, and keeps one orvhsmd server per
 * SimulatedHsm. The constructor creates the server's state with a finished init run; Start then
 * forks a serve process whose error output is appended to serve.log, and readiness and the port
 * are read back from that log. pid_ ties the calls together: it is positive while a child has
 * still to be waited for and -1 otherwise. Record, Open and CreateUser use address_ and port_, so
 * they need a successful Start first.
 */
#include "tests/hsm/sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace trova::testing {
namespace {

// A missing file reads as an empty string, which Start relies on before the first log exists.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Child side of a fork: replaces the process or exits 127.
[[noreturn]] void Exec(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // _exit skips the exit handlers and stream buffers inherited from the parent, which would
  // otherwise run or be written twice.
  _exit(127);
}

}  // namespace

std::string OrvhsmdPath() {
  return ORVHSMD_PATH;
}
std::string OrvtoolPath() {
  return ORVTOOL_PATH;
}

// The search resumes after each match, so "aa" is found twice in "aaaa". The needle must not be
// empty, or the position would never advance.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& input) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // The dup2 copies in the child lose the close-on-exec flag, so the program keeps only
  // descriptors 0, 1 and 2 of these pipes.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    Exec(argv, env);
  }
  // The parent must drop its copies of the child's ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has already exited then returns an error instead of killing the test
  // program.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  // Both outputs are watched together, so the child cannot stall on one full pipe while the other
  // is being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trova-hsm-XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

SimulatedHsm::SimulatedHsm() {
  std::random_device rd;
  // The last part ranges from 2 to 253, as the remainder is at most 251.
  address_ = "127.0.0." + std::to_string(2 + rd() % 252);
  ProcessResult r = RunProcess(
      {OrvhsmdPath(), "init", "--data", dir_.path() + "/state", "--master-password-env", "MP"},
      {{"MP", kMasterPassword}});
  initialized_ = r.exitCode == 0;
}

SimulatedHsm::~SimulatedHsm() {
  if (pid_ > 0) {
    // A paused process would not act on SIGTERM, and Stop would wait for it forever.
    kill(pid_, SIGCONT);
    Stop();
  }
}

bool SimulatedHsm::Start(const std::vector<std::string>& extraArgs) {
  if (pid_ > 0) return false;
  const std::string logPath = dir_.path() + "/serve.log";
  // The log keeps the lines of earlier starts, so only a count above this one proves that the new
  // process is ready.
  const size_t readyBefore = CountOf(Log(), "pronto em");
  std::vector<std::string> argv = {OrvhsmdPath(), "serve",  "--data", dir_.path() + "/state",
                                   "--address",   address_, "--port", std::to_string(port_)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    Exec(argv, {});
  }
  pid_ = pid;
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
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number must not be signalled or waited for again.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

bool SimulatedHsm::StartOnPort(uint16_t port, const std::vector<std::string>& extraArgs) {
  std::random_device rd;
  for (int attempt = 0; attempt < 40; ++attempt) {
    port_ = port;
    if (Start(extraArgs)) return true;
    if (Log().find("nao foi possivel escutar") == std::string::npos) return false;
    // Only the address changes; the port is fixed by the caller.
    address_ = "127.0.0." + std::to_string(2 + rd() % 252);
  }
  return false;
}

int SimulatedHsm::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SimulatedHsm::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void SimulatedHsm::Pause() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // The stop reaches each thread on its own; wait until all of them are
  // stopped so that nothing is answered after Pause returns.
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (int i = 0; i < 2000; ++i) {
    bool allStopped = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = ReadWholeFile(t.path().string() + "/stat");
      // The program name in parentheses may itself contain one, hence the search from the end. In
      // "71 (orvhsmd) T" the parenthesis is at 11 and the state letter at 13.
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
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string SimulatedHsm::Log() const {
  return ReadWholeFile(dir_.path() + "/serve.log");
}

std::string SimulatedHsm::Dump() const {
  return RunProcess({OrvhsmdPath(), "dump", "--data", dir_.path() + "/state"}).out;
}

SessionOpenRecord SimulatedHsm::Record(const std::string& user, const std::string& password) const {
  SessionOpenRecord r;
  // Zeroing first pads short texts with zeros; longer user names and passwords are cut to their
  // field.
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

int32_t SimulatedHsm::CreateUser(const std::string& name, const std::string& password,
                                 uint32_t acl) const {
  OrvSession s = nullptr;
  int32_t rc = Open("master", kMasterPassword, &s);
  if (rc != ORV_OK) return rc;
  UserRecord u;
  memset(&u, 0, sizeof u);
  memcpy(u.name, name.data(), std::min(name.size(), sizeof u.name));
  memcpy(u.password, password.data(), std::min(password.size(), sizeof u.password));
  u.permissions = acl;
  rc = OrvCreateUser(s, u);
  // The session is closed whether or not the creation worked, and the creation's code is what the
  // caller gets.
  OrvCloseSession(&s, 0);
  return rc;
}

}  // namespace trova::testing
