/*
 * Supports the directory tests: it reads the facts of a Samba domain controller, changes and
 * queries it through the LDAP command-line tools, gives the service log a temporary folder, and
 * opens sockets on the loopback address. The LDAP helpers take address and login from SambaFacts
 * and go through RunCommand. SilentListener and TcpProxy each run one thread that handles their
 * sockets; the test reaches it through flags and a byte buffer under a lock. Their destructors set
 * the stop flag and join the thread before closing what is left, so no socket is closed while it
 * is still being polled.
 */
#include "tests/directory/dc_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/text.h"
#include "service/log/service_log.h"

// POSIX leaves this declaration to the program. RunCommand passes it on, so its children get the
// test's own environment.
extern char** environ;

namespace trova::testing {
namespace {

// A file that can't be opened gives an empty string, not an error: SambaFacts then has no entries
// and LogLines no lines.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
// already listening on return, so clients can connect before anyone calls accept. The caller owns
// the descriptor.
int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Gives -1 instead of throwing: the proxy calls it on its own thread, where an uncaught exception
// would end the whole program.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lingering switched on with zero seconds makes close() send a reset and drop unsent data, so the
// peer sees a broken connection and not an orderly end.
void CloseWithReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

std::string SambaFacts::Path() {
  const char* dir = std::getenv("SAMBA_DC_DIR");
  return std::string(dir != nullptr && *dir ? dir : "/tmp/trova-samba-dc") + "/facts.env";
}

SambaFacts::SambaFacts() {
  std::istringstream in(ReadText(Path()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so "A=b=c" gives the key A and the value "b=c". Lines without
    // '=' are skipped, and of a repeated key the last value stays.
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// An unknown key gives the same empty string as a key with no value, so a caller can't tell the
// two apart.
std::string SambaFacts::Get(const std::string& key) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? std::string() : it->second;
}

Deployment TestDeployment(const SambaFacts& facts, int timeoutSeconds) {
  Deployment d;
  d.directoryCaFile = facts.Get("SAMBA_DC_CA_FILE");
  d.directoryTimeoutSeconds = timeoutSeconds;
  d.supportEmail = "suporte@orvane.example";
  return d;
}

TempBase::TempBase() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trova-dir-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ can be set only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  std::filesystem::create_directories(path_ + "/Orvane Networks/HSM Orvane/data");
  ServiceLog::SetBaseFolder(WidenText(path_));
}

TempBase::~TempBase() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempBase::LogLines() const {
  std::string text = ReadText(path_ + "/Orvane Networks/HSM Orvane/data/trovasync.log");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // A last line without its line end is still taken: end becomes the size of the text, and start
    // then moves past it, which stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // "dd/mm/yyyy hh:mm:ss [thread] [Level] message": drop up to the thread.
    size_t level = line.find("] [");
    // Skipping two characters drops "] " and keeps the bracket of the level: "... [7] [Info] text"
    // becomes "[Info] text", the form Messages matches. A line without the mark is kept whole.
    lines.push_back(level == std::string::npos ? line : line.substr(level + 2));
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> TempBase::Messages(const std::string& label) const {
  std::vector<std::string> out;
  const std::string prefix = "[" + label + "] ";
  for (const std::string& line : LogLines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// Starts argv[0], looked up on the PATH, without a shell, so arguments need no quoting. Returns
// the exit status, or -1 when the program couldn't be started or a signal ended it. Once it has
// run, output holds its standard output and errors mixed, whatever the status.
int RunCommand(const std::vector<std::string>& argv, const std::string& input,
               std::string* output) {
  int in[2], out[2];
  // The copies made by dup2 on 0, 1 and 2 stay open in the child; these originals close there.
  // Otherwise the child would hold the write end of its own input and never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // Input is written on a second thread while this one reads. With one thread, a child blocked on
  // a full output pipe and a parent blocked on a full input pipe would wait for each other
  // forever.
  std::thread writer([fd = in[1], input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string collected;
  char buf[65536];
  // Reading ends when the last write end is closed, which is why the parent gave up its own out[1]
  // above.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output != nullptr) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The LDIF goes in through standard input. A non-zero exit throws, with the tool's output and the
// LDIF in the message.
void DirectoryModify(const SambaFacts& facts, const std::string& ldif) {
  std::string output;
  int rc =
      RunCommand({"ldapmodify", "-H", facts.Get("SAMBA_DC_LDAPI_URL"), "-x", "-D",
                  facts.Get("SAMBA_DC_ADMIN_USER"), "-w", facts.Get("SAMBA_DC_ADMIN_PASSWORD")},
                 ldif, &output);
  if (rc != 0) throw std::runtime_error("ldapmodify failed: " + output + "\n" + ldif);
}

std::vector<std::string> MemberValuesByLdapsearch(const SambaFacts& facts, const std::string& dn) {
  // -tt would write values to files; -LLL with base64 for non-ASCII is easier
  // to decode here with the "o" flag off, so ask for ldif-wrap=no and decode.
  std::string output;
  int rc = RunCommand(
      {"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", facts.Get("SAMBA_DC_LDAPI_URL"),
       "-D", facts.Get("SAMBA_DC_ADMIN_USER"), "-w", facts.Get("SAMBA_DC_ADMIN_PASSWORD"), "-s",
       "base", "-b", dn, "(objectClass=*)", "member"},
      "", &output);
  if (rc != 0) throw std::runtime_error("ldapsearch failed: " + output);
  std::vector<std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Two colons mark a value in base64, which starts after nine characters; a plain value starts
    // after eight. An entry without members gives an empty list.
    if (line.rfind("member:: ", 0) == 0) {
      std::string decoded;
      RunCommand({"base64", "-d"}, line.substr(9), &decoded);
      values.push_back(decoded);
    } else if (line.rfind("member: ", 0) == 0) {
      values.push_back(line.substr(8));
    }
  }
  return values;
}

// Takes 14 hex digits from the second on: the digest d41d8cd98f00b204e9800998ecf8427e gives
// "A41d8cd98f00b20". Empty when md5sum fails or prints too little.
std::string Md5SumId(const std::string& bytes) {
  std::string output;
  if (RunCommand({"md5sum"}, bytes, &output) != 0 || output.size() < 32) return "";
  return "A" + output.substr(1, 14);
}

// The counter separates calls within a process, the process id and random part separate processes.
// Process 0x1234, first call, random 0xab gives "1234100ab"; at most 20 digits, so the buffer is
// large enough.
std::string UniqueTag() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x%x%04x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(++counter), static_cast<unsigned>(rd() & 0xFFFF));
  return buf;
}

SilentListener::SilentListener() {
  fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

SilentListener::~SilentListener() {
  stop_ = true;
  thread_.join();
  for (int c : clients_) ::close(c);
  ::close(fd_);
}

std::string SilentListener::Received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

// Accepts and reads but never writes, so a client waits for an answer in vain. With no traffic,
// the 50 ms limit on poll is what lets the loop notice stop_.
void SilentListener::Run() {
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (int c : clients_) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients_.push_back(c);
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        received_.append(buf, static_cast<size_t>(n));
      } else {
        // The client went away.
        ::close(fds[i].fd);
        // Erasing here doesn't disturb the loop, which walks fds, the list made before the poll.
        clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
      }
    }
  }
}

TcpProxy::TcpProxy(int targetPort, bool record) : target_(targetPort), record_(record) {
  fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string TcpProxy::ClientBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return clientBytes_;
}

// The flag is both request and answer: set here, cleared by Run. The listening socket goes too,
// and is not reopened, so later connections to this port find no proxy.
void TcpProxy::CutAll() {
  cut_ = true;
  // Returns once the proxy thread has closed everything.
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpProxy::Run() {
  std::vector<std::pair<int, int>> pairs;  // client, server
  bool accepting = true;
  while (!stop_) {
    if (cut_) {
      for (auto [a, b] : pairs) {
        CloseWithReset(a);
        CloseWithReset(b);
      }
      pairs.clear();
      ::close(fd_);
      fd_ = -1;
      accepting = false;
      // Cleared last, since CutAll takes it as the sign that the sockets are closed.
      cut_ = false;
      continue;
    }
    std::vector<pollfd> fds;
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    for (auto [a, b] : pairs) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
    size_t first = 0;
    if (accepting) {
      first = 1;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int s = ConnectLoopback(target_);
          if (s < 0) {
            ::close(c);
          } else {
            pairs.emplace_back(c, s);
          }
        }
      }
    }
    std::vector<size_t> dead;
    for (size_t p = 0; p < pairs.size(); ++p) {
      const size_t i = first + 2 * p;
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[p].first : pairs[p].second;
        int to = side == 0 ? pairs[p].second : pairs[p].first;
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        // An end or error on one side ends the pair; there is no half-closed state. The break
        // keeps p from entering dead twice, which would make the erasing below hit a wrong pair.
        if (n <= 0) {
          dead.push_back(p);
          break;
        }
        if (record_ && side == 0) {
          std::lock_guard<std::mutex> guard(lock_);
          clientBytes_.append(buf, static_cast<size_t>(n));
        }
        ssize_t done = 0;
        // write may take fewer bytes than asked, so the rest is sent in further rounds.
        while (done < n) {
          ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
    }
    // Goes from the highest index down, because erasing moves later pairs forward: with 1 and 3
    // dead, erasing 1 first would leave the other at 2.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(pairs[*it].first);
      ::close(pairs[*it].second);
      pairs.erase(pairs.begin() + static_cast<long>(*it));
    }
  }
  for (auto [a, b] : pairs) {
    ::close(a);
    ::close(b);
  }
}

}  // namespace trova::testing
