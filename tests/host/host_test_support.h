// Helpers of the host tests: the service log read back as "Label|message"
// strings, a base folder with the product's folders and a deployment file,
// and a datagram socket that plays systemd's notification socket.
// Test-only; each object belongs to one test.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/test_support.h"

namespace trova::testing {

// The log's lines without date, time and thread: "Info|Log iniciado".
inline std::vector<std::string> LogMessages(const std::string& logPath) {
  std::vector<std::string> out;
  auto bytes = ReadBytes(logPath);
  if (!bytes) return out;
  static const std::regex kLine(
      R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[[0-9a-f]+\] \[(Erro|Atencao|Info|Console)\] (.*)$)");
  size_t pos = 0;
  while (pos < bytes->size()) {
    size_t end = bytes->find("\r\n", pos);
    if (end == std::string::npos) end = bytes->size();
    std::string line = bytes->substr(pos, end - pos);
    std::smatch m;
    out.push_back(std::regex_match(line, m, kLine) ? m[1].str() + "|" + m[2].str() : "?|" + line);
    pos = end + 2;
  }
  return out;
}

inline std::string LogPathBelow(const std::string& base) {
  return ProductFolder(base) + "/data/trovasync.log";
}

// The deployment file of `base` with fixed test values (mode 0600 unless
// told otherwise).
inline void WriteDeploymentFile(const std::string& base, unsigned mode = 0600,
                                const std::string& supportEmail = "suporte@example.com",
                                const std::string& supportMessenger = "orvane.suporte",
                                const std::string& extraLines = "") {
  WriteBytes(ProductFolder(base) + "/deployment.ini",
             "[deployment]\r\n"
             "passwordkey=00112233445566778899AABBCCDDEEFF\r\n"
             "integrationpassword=Abcd1234\r\n"
             "initialpasswordchar=#\r\n"
             "initialpasswordswap=3,7\r\n"
             "supportemail=" +
                 supportEmail +
                 "\r\n"
                 "supportmessenger=" +
                 supportMessenger +
                 "\r\n"
                 "directorycafile=" +
                 base +
                 "/ca.pem\r\n"
                 "hsmcafile=" +
                 base + "/ca.pem\r\n" + extraLines,
             mode);
}

inline constexpr char kTestSupportContact[] = "'suporte@example.com' 'orvane.suporte'";

// A bound AF_UNIX datagram socket standing in for systemd's notification
// socket; NOTIFY_SOCKET is its path.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket");
    path_.copy(addr.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind " + path_);
    }
  }
  ~NotifyReceiver() { Close(); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  const std::string& path() const { return path_; }

  // Stops receiving: later datagrams to the path are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// "A=1\nB=2" -> {A: 1, B: 2}.
inline std::map<std::string, std::string> NotifyFields(const std::string& datagram) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= datagram.size()) {
    size_t end = datagram.find('\n', pos);
    if (end == std::string::npos) end = datagram.size();
    std::string line = datagram.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

}  // namespace trova::testing
