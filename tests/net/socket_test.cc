// The socket seam against real loopback peers: how a connect ends (refused,
// a name without address, a deadline, a cancel, a peer that answers at
// once), readiness waits and the peer's end, a send to a peer that has gone,
// and a shutdown that wakes a receive blocked on another thread. Only the
// seam and the standard library, so the cases run on every platform.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace trova::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kLoopback[] = "127.0.0.1";

// A socket closed when it goes.
class Owned {
 public:
  explicit Owned(Socket s = kNoSocket) : s_(s) {}
  ~Owned() { Close(s_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : s_(other.s_) { other.s_ = kNoSocket; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Close(s_);
      s_ = other.s_;
      other.s_ = kNoSocket;
    }
    return *this;
  }
  Socket get() const { return s_; }

 private:
  Socket s_;
};

ConnectOptions Within(milliseconds limit) {
  ConnectOptions options;
  options.deadline = Clock::now() + limit;
  return options;
}

// A listener on the loopback address at a port of the system's choice.
Owned LoopbackListener(int backlog = 16) {
  Owned listener(Listen(kLoopback, 0, backlog));
  EXPECT_NE(listener.get(), kNoSocket) << ErrorText(LastError());
  return listener;
}

// A loopback port that nobody listens on: one the system just gave out.
std::uint16_t ClosedPort() {
  Owned listener = LoopbackListener();
  return LocalPort(listener.get());
}

// An address where a connect gets no answer at all, so that only the
// deadline or the cancel check can end it. Systems differ in how they can
// show one, so two are tried in turn, each kept only when a probe connect
// with a short deadline is still waiting when the deadline comes:
//   - a loopback listener nobody accepts on, whose queue of waiting
//     connections is full: Linux (and wine) drop a further request, while
//     Windows refuses it;
//   - 203.0.113.1, an address reserved for documentation that no network
//     routes back: the request leaves by the default route and nobody
//     answers (a machine without a route refuses it at once).
struct SilentPeer {
  std::string host;
  std::uint16_t port = 0;
  std::string tried;  // what each way gave, when none kept silent
  Owned listener;
  std::vector<Owned> queued;
  bool found() const { return port != 0; }
};

// How a probe connect with a short deadline ended.
ConnectOutcome Probe(const std::string& host, std::uint16_t port, Owned* connected) {
  Socket s = kNoSocket;
  const ConnectStatus status = Connect(host, port, Within(milliseconds(300)), &s);
  *connected = Owned(s);
  return status.outcome;
}

void FillBacklog(SilentPeer* peer) {
  peer->listener = LoopbackListener(1);
  const std::uint16_t port = LocalPort(peer->listener.get());
  for (int i = 0; i < 64; ++i) {
    Owned s;
    const ConnectOutcome outcome = Probe(kLoopback, port, &s);
    if (outcome == ConnectOutcome::kTimedOut) {
      peer->host = kLoopback;
      peer->port = port;
      return;
    }
    if (outcome != ConnectOutcome::kConnected) {
      peer->tried +=
          "a full queue refuses (outcome " + std::to_string(static_cast<int>(outcome)) + "); ";
      return;
    }
    peer->queued.push_back(std::move(s));
  }
  peer->tried += "the queue never filled; ";
}

SilentPeer FindSilentPeer() {
  SilentPeer peer;
  FillBacklog(&peer);
  if (peer.found()) return peer;
  Owned s;
  const ConnectOutcome outcome = Probe("203.0.113.1", 389, &s);
  if (outcome == ConnectOutcome::kTimedOut) {
    peer.host = "203.0.113.1";
    peer.port = 389;
  } else {
    peer.tried += "203.0.113.1 answers (outcome " + std::to_string(static_cast<int>(outcome)) + ")";
  }
  return peer;
}

// A connected pair over loopback: the client as Connect made it, the
// server's side as Accept gave it.
struct Pair {
  Owned client;
  Owned server;
};

Pair ConnectedPair(bool blocking) {
  Owned listener = LoopbackListener();
  ConnectOptions options = Within(seconds(10));
  options.blocking = blocking;
  Socket client = kNoSocket;
  const ConnectStatus status = Connect(kLoopback, LocalPort(listener.get()), options, &client);
  EXPECT_TRUE(status.ok()) << status.detail;
  Pair pair{Owned(client), Owned(Accept(listener.get()))};
  EXPECT_NE(pair.server.get(), kNoSocket) << ErrorText(LastError());
  return pair;
}

TEST(SocketTest, ConnectSaysHowItEnded) {
  const SilentPeer silent = FindSilentPeer();
  ASSERT_TRUE(silent.found()) << "no address here leaves a connect unanswered: " << silent.tried;
  const Owned open = LoopbackListener();
  const std::uint16_t openPort = LocalPort(open.get());
  struct Row {
    const char* name;
    std::string host;
    std::uint16_t port;
    milliseconds limit;
    bool cancel;  // a cancel check that always asks to stop
    ConnectOutcome outcome;
    bool systemError;  // error and detail set
  };
  const Row rows[] = {
      {"nobody listens", kLoopback, ClosedPort(), seconds(10), false, ConnectOutcome::kRefused,
       true},
      {"name without address", "nao-existe.invalid", 389, seconds(10), false,
       ConnectOutcome::kNotResolved, true},
      {"empty name", "", 389, seconds(10), false, ConnectOutcome::kNotResolved, true},
      {"no answer until the deadline", silent.host, silent.port, milliseconds(400), false,
       ConnectOutcome::kTimedOut, false},
      {"no answer, cancel", silent.host, silent.port, seconds(60), true, ConnectOutcome::kCancelled,
       false},
      // Asked only once a slice passed without the peer: never here.
      {"a peer that answers at once, cancel", kLoopback, openPort, seconds(10), true,
       ConnectOutcome::kConnected, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = Clock::now();
    ConnectOptions options = Within(row.limit);
    options.slice = milliseconds(50);
    int asked = 0;
    if (row.cancel) {
      options.cancel = [&asked] {
        ++asked;
        return true;
      };
    }
    Socket s = kNoSocket;
    const ConnectStatus status = Connect(row.host, row.port, options, &s);
    const auto took = Clock::now() - started;
    Owned connected(s);
    EXPECT_EQ(status.outcome, row.outcome) << status.detail;
    EXPECT_EQ(status.ok(), s != kNoSocket);
    EXPECT_EQ(status.error != 0, row.systemError) << status.error;
    EXPECT_EQ(!status.detail.empty(), row.systemError) << status.detail;
    if (row.outcome == ConnectOutcome::kTimedOut) {
      // Not before the deadline, and not the system's own time limit
      // (minutes) either.
      EXPECT_GE(took, row.limit);
      EXPECT_LT(took, row.limit + seconds(20));
    }
    if (row.outcome == ConnectOutcome::kCancelled) {
      EXPECT_EQ(asked, 1);
      EXPECT_LT(took, seconds(20));
    }
    if (row.outcome == ConnectOutcome::kConnected) {
      EXPECT_EQ(asked, 0);
    }
  }
}

TEST(SocketTest, NumericAddressesAreToldApartFromNames) {
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1", true},  {"10.1.2.3", true},    {"::1", true},       {"fe80::1", true},
      {"localhost", false}, {"dc.example", false}, {"1.2.3.4x", false}, {"[::1]", false},
      {"", false},          {"256.1.1.1", false},
  };
  for (const auto& [text, numeric] : rows) {
    EXPECT_EQ(IsNumericAddress(text), numeric) << text;
  }
}

// A non-blocking client: the waits, what a receive gets, the peer's end.
TEST(SocketTest, WaitsSeeDataAndThePeersEnd) {
  Pair pair = ConnectedPair(false);
  const Socket client = pair.client.get();
  char byte = 0;
  EXPECT_EQ(WaitReady(client, Want::kRead, 100), WaitResult::kTimedOut);
  EXPECT_EQ(Receive(client, &byte, 1), -1);
  EXPECT_TRUE(IsWouldBlock(LastError())) << ErrorText(LastError());
  EXPECT_EQ(WaitReady(client, Want::kWrite, 0), WaitResult::kReady);

  ASSERT_EQ(Send(pair.server.get(), "ok", 2), 2);
  ASSERT_EQ(WaitReady(client, Want::kRead, 10000), WaitResult::kReady);
  char got[8] = {};
  ASSERT_EQ(Receive(client, got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "ok");

  pair.server = Owned();
  ASSERT_EQ(WaitReady(client, Want::kRead, 10000), WaitResult::kReady);
  EXPECT_EQ(Receive(client, got, sizeof got), 0);
}

// A send to a peer that has gone fails; it does not end the process (this
// test process keeps the system's default for a broken pipe).
TEST(SocketTest, SendToAPeerThatWentFailsQuietly) {
  Pair pair = ConnectedPair(true);
  EXPECT_TRUE(SetNoDelay(pair.client.get(), true));
  EXPECT_TRUE(SetKeepAlive(pair.client.get(), true));
  pair.server = Owned();
  const std::string chunk(1024, 'x');
  std::ptrdiff_t sent = 0;
  for (int i = 0; i < 200 && sent >= 0; ++i) {
    sent = Send(pair.client.get(), chunk.data(), chunk.size());
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(sent, -1);
  EXPECT_FALSE(ErrorText(LastError()).empty());
}

// The LDAP watchdog's way out: a receive blocked on one thread ends when
// another thread shuts the socket down, though the peer sends nothing.
TEST(SocketTest, ShutdownWakesABlockedReceive) {
  Pair pair = ConnectedPair(true);
  const Socket client = pair.client.get();
  std::promise<std::ptrdiff_t> received;
  std::future<std::ptrdiff_t> result = received.get_future();
  std::thread reader([&] {
    char byte = 0;
    received.set_value(Receive(client, &byte, 1));
  });
  // Long enough for the reader to be inside the receive.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(result.wait_for(milliseconds(0)), std::future_status::timeout);
  Shutdown(client);
  const bool woke = result.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(woke) << "the receive still waits after the shutdown";
  if (!woke) pair.server = Owned();  // the peer's end lets the reader go
  reader.join();
  EXPECT_LE(result.get(), 0);
  // Later calls fail too.
  char byte = 0;
  EXPECT_LE(Receive(client, &byte, 1), 0);
}

}  // namespace
}  // namespace trova::net
