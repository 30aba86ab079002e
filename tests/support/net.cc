/*
 * Plays loopback TCP peers: LoopbackAddress checks an address before a socket is bound or
 * connected to it, and both classes run their exchange on one background thread that polls with a
 * short timeout. That thread alone uses the descriptors while it runs; other threads reach it
 * through atomic flags and read the collected bytes under lock_. The destructors set stop_ and
 * join before they close the listening socket.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace trova::testkit {
namespace {

bool LoopbackAddress(const std::string& address, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // Network only to loopback: anything else is refused here.
  return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1 &&
         (ntohl(out->sin_addr.s_addr) >> 24) == 127;
}

int ConnectTo(const std::string& address, uint16_t port) {
  sockaddr_in addr;
  if (!LoopbackAddress(address, port, &addr)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseWithReset(int fd) {
  // Linger switched on with a time of 0 makes close drop unsent data and send a reset instead of
  // the normal end of a connection.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int ListenOnLoopbackOrThrow(uint16_t* port) {
  int fd = ListenOn("127.0.0.1", port);
  if (fd < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  return fd;
}

}  // namespace

int ListenOn(const std::string& address, uint16_t* port, uint16_t wantedPort) {
  sockaddr_in addr;
  if (!LoopbackAddress(address, wantedPort, &addr)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

SilentListener::SilentListener() {
  uint16_t port = 0;
  fd_ = ListenOnLoopbackOrThrow(&port);
  port_ = port;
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

void SilentListener::Run() {
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (int c : clients_) fds.push_back({c, POLLIN, 0});
    // The 50 ms limit bounds how long the destructor waits for an idle thread to see stop_.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients_.push_back(c);
        ++accepted_;
      }
    }
    // A client accepted just above has no entry in fds yet; its bytes wait for the next round. The
    // loop follows fds, a copy, so erasing from clients_ does not disturb it.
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
        clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
      }
    }
  }
}

TcpProxy::TcpProxy(const std::string& upstreamAddress, uint16_t upstreamPort, bool record)
    : upstreamAddress_(upstreamAddress), upstreamPort_(upstreamPort), record_(record) {
  fd_ = ListenOnLoopbackOrThrow(&port_);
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

void TcpProxy::CutAll() {
  cut_ = true;
  // Returns once the proxy thread has closed everything.
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpProxy::Run() {
  std::vector<std::pair<int, int>> pairs;  // client, server
  while (!stop_) {
    if (cut_) {
      for (auto [a, b] : pairs) {
        CloseWithReset(a);
        CloseWithReset(b);
      }
      pairs.clear();
      ::close(fd_);
      fd_ = -1;
      // Cleared last, because CutAll waits for this and promises that the connections and the port
      // are closed by then.
      cut_ = false;
      continue;
    }
    const bool accepting = fd_ >= 0;
    std::vector<pollfd> fds;
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    for (auto [a, b] : pairs) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
    size_t first = 0;
    if (accepting) {
      first = 1;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int s = refusing_ ? -1 : ConnectTo(upstreamAddress_, upstreamPort_);
          if (s < 0) {
            ::close(c);
          } else {
            pairs.emplace_back(c, s);
          }
        }
      }
    }
    std::vector<size_t> dead;
    // fds was built before the accept above, so a pair added in this round has no entries. With
    // the listener and one old pair fds holds 3: p = 0 needs index 2 and runs, p = 1 would need
    // index 4 and ends the loop.
    for (size_t p = 0; p < pairs.size() && first + 2 * p + 1 < fds.size(); ++p) {
      const size_t i = first + 2 * p;
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[i + static_cast<size_t>(side)];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[p].first : pairs[p].second;
        int to = side == 0 ? pairs[p].second : pairs[p].first;
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          // An end or error on one side ends both. The break keeps p from entering dead twice,
          // which would close and erase a second pair.
          dead.push_back(p);
          break;
        }
        if (record_ && side == 0) {
          std::lock_guard<std::mutex> guard(lock_);
          clientBytes_.append(buf, static_cast<size_t>(n));
        }
        ssize_t done = 0;
        // send may take fewer bytes than asked, so the rest is offered again; MSG_NOSIGNAL turns a
        // vanished peer into an error instead of SIGPIPE.
        while (done < n) {
          ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) break;
          done += w;
        }
      }
    }
    // Goes from the highest index down, since erase shifts the later pairs: with 0 and 2 dead,
    // erasing 0 first would leave 2 naming the former pair 3.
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

}  // namespace trova::testkit
