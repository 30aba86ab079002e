// Faults between orvclient and the HSM: certificates that must be refused,
// an HSM that is not there, silent or killed mid-operation, malformed
// frames in both directions, and many clients at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hsmsession/hsm_session.h"
#include "hsmsim/pki.h"
#include "orvclient/orvclient.h"
#include "orvclient/tls_io.h"
#include "orvclient/wire.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"

namespace trova::testkit {
namespace {

// Checks which code orvclient returns when the other end fails, and how the simulator handles a
// client that breaks the protocol. The failing end is the simulator itself (odd certificates,
// paused, killed), a bare listening socket, or a small TLS server thread that sends bad frames;
// for the opposite direction, RawConnection and Frame put arbitrary bytes on a TLS connection.
// Trust file and timeouts are set for the library and not per session, so a test sets them before
// the call they should affect. Most tests end with a working session, to show that the fault did
// not spread.
constexpr char kOperator[] = "operador";
constexpr char kOperatorPassword[] = "Senha-Op-1";

// SetUp prepares the simulator but does not start it: some tests need special start arguments, and
// others use only its address and certificate authority.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hsm_.initialized());
    OrvInitialize(0);
    ASSERT_EQ(OrvSetTrustFile(hsm_.caFile().c_str()), ORV_OK);
  }
  void TearDown() override { OrvFinalize(); }

  // The account gets the Operator bit and nothing else, so a later acl check can compare for
  // equality.
  void StartWithOperator(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(hsm_.Start(args)) << hsm_.Log();
    ASSERT_EQ(hsm_.CreateUser(kOperator, kOperatorPassword, ORV_ACL_OPERATOR), ORV_OK);
  }

  SimulatedHsm hsm_;
};

TEST_F(FaultTest, CertificateFromAnUnknownCaIsRefused) {
  StartWithOperator();
  // Never started; it only supplies the certificate of a different authority.
  SimulatedHsm other;
  ASSERT_TRUE(other.initialized());
  OrvSession s = nullptr;
  ASSERT_EQ(OrvSetTrustFile(other.caFile().c_str()), ORV_OK);
  EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_E_TLS);
  EXPECT_EQ(OrvSetTrustFile(nullptr), ORV_OK);
  EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_E_TLS) << "no trust anchor at all";
  // The setter itself reports a file it cannot load, and opening a session afterwards is still
  // refused.
  EXPECT_EQ(OrvSetTrustFile((hsm_.dataDir() + "/nao-existe.pem").c_str()), ORV_E_TLS);
  EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_E_TLS);
  EXPECT_EQ(s, nullptr);
  // With the right file the same running simulator accepts the login, so the refusals above came
  // from the trust setting alone.
  ASSERT_EQ(OrvSetTrustFile(hsm_.caFile().c_str()), ORV_OK);
  EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_OK);
  OrvCloseSession(&s, 0);
}

TEST_F(FaultTest, ExpiredOrWrongAddressCertificateIsRefused) {
  const std::vector<std::vector<std::string>> variants = {
      {"--cert-expired"}, {"--cert-address", "192.0.2.1"}, {"--cert-address", "hsm.example"}};
  ASSERT_TRUE(hsm_.Start()) << hsm_.Log();
  // Created while the certificate is still good; the account only has to exist before the restarts
  // below.
  ASSERT_EQ(hsm_.CreateUser(kOperator, kOperatorPassword, ORV_ACL_OPERATOR), ORV_OK);
  ASSERT_EQ(hsm_.Stop(), 0);
  for (const auto& args : variants) {
    // The certificate is chosen by start arguments, so each variant needs its own start and stop.
    ASSERT_TRUE(hsm_.Start(args)) << hsm_.Log();
    OrvSession s = nullptr;
    EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_E_TLS) << args[0];
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(hsm_.Stop(), 0);
  }
  // The simulator's log can still be read after Stop and shows that the handshake failed on its
  // side too.
  EXPECT_NE(hsm_.Log().find("handshake TLS falhou"), std::string::npos);
}

TEST_F(FaultTest, HsmNotListeningGivesConnectCode) {
  uint16_t port = 0;
  // Port 0 lets the system pick a free port. Closing the socket then leaves a port that refuses
  // connections at once, so the result is a connect error and not a timeout.
  int fd = ListenOn(hsm_.address(), &port);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there any more
  SessionOpenRecord r = hsm_.Record(kOperator, kOperatorPassword);
  r.port = port;
  OrvSession s = nullptr;
  EXPECT_EQ(OrvOpenSession(&s, 16, &r, sizeof r, 9), ORV_E_CONNECT);
  EXPECT_EQ(s, nullptr);
}

TEST_F(FaultTest, HsmThatAcceptsButNeverAnswersTimesOut) {
  ASSERT_EQ(OrvSetTimeouts(300, 300), ORV_OK);
  uint16_t port = 0;
  // No one calls accept, but the system completes TCP connections for a listening socket. The
  // client therefore connects and runs out of time waiting for the TLS answer.
  int fd = ListenOn(hsm_.address(), &port);
  ASSERT_GE(fd, 0);
  SessionOpenRecord r = hsm_.Record(kOperator, kOperatorPassword);
  r.port = port;
  OrvSession s = nullptr;
  EXPECT_EQ(OrvOpenSession(&s, 16, &r, sizeof r, 9), ORV_E_TIMEOUT);
  EXPECT_EQ(s, nullptr);
  close(fd);
}

TEST_F(FaultTest, HsmThatStopsAnsweringMidSessionTimesOut) {
  StartWithOperator();
  OrvSession s = nullptr;
  ASSERT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_OK);
  ASSERT_EQ(OrvSetTimeouts(500, 500), ORV_OK);
  // From here both a request on the open session and the opening of a new one must run into the
  // time limit.
  hsm_.Pause();
  uint32_t acl = 0;
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_E_TIMEOUT);
  OrvSession other = nullptr;
  EXPECT_EQ(hsm_.Open(kOperator, kOperatorPassword, &other), ORV_E_TIMEOUT);
  hsm_.Resume();
  ASSERT_EQ(OrvSetTimeouts(0, 0), ORV_OK);  // back to the defaults
  // The timed-out session is over; a new one works.
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_E_CONNECTION_LOST);
  // Closing a session whose connection is lost still succeeds.
  EXPECT_EQ(OrvCloseSession(&s, 0), ORV_OK);
  ASSERT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_OK);
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_OK);
  EXPECT_EQ(acl, ORV_ACL_OPERATOR);
  OrvCloseSession(&s, 0);
}

// Supplies 'x' bytes; after `pauseAt` bytes it signals and waits for release.
struct PausingSupplier {
  // Byte count from which the supplier holds; UINT32_MAX means it never does for the small write.
  uint32_t pauseAt = 0;
  // Used only by the thread that runs the supplier, so it needs no lock.
  uint32_t given = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Set by the supplier and awaited by the test, under mu.
  bool paused = false;
  // Set by the test and awaited by the supplier, under mu.
  bool released = false;
};

// The check comes before the data is filled, so the hold begins with the first call after pauseAt
// bytes were given. Once released is true, later calls pass through the wait without stopping. The
// buffer is filled to the full count asked for.
int32_t PausingSupply(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* p = static_cast<PausingSupplier*>(context);
  if (p->given >= p->pauseAt) {
    std::unique_lock lock(p->mu);
    p->paused = true;
    p->cv.notify_all();
    p->cv.wait(lock, [&] { return p->released; });
  }
  memset(dest, 'x', *count);
  p->given += *count;
  *last = 0;
  return 0;
}

TEST_F(FaultTest, HsmKilledMidOperationKeepsEveryAcknowledgedChange) {
  StartWithOperator();
  OrvSession s = nullptr;
  ASSERT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_OK);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("A0000000000000" + std::to_string(i));
    ASSERT_EQ(OrvCreateUser(s, MakeUserRecord(ids.back(), "Inicial", 79)), ORV_OK);
  }
  // Leaves a mixed state to find again after the crash: users 0, 1 and 3 unblocked, user 2
  // blocked, user 4 removed.
  ASSERT_EQ(OrvSetUserParam(s, ORV_PARAM_BLOCK, ids[2].data(), 15, 0), ORV_OK);
  ASSERT_EQ(OrvRemoveUser(s, ids[4].c_str()), ORV_OK);
  PausingSupplier small;
  small.pauseAt = UINT32_MAX;
  ASSERT_EQ(OrvWriteFile(s, "antes", 1000, PausingSupply, &small), ORV_OK);

  // A large write is under way when the HSM dies.
  PausingSupplier big;
  // The hold begins after 2 MiB of the 8 MiB announced, so the write has started but cannot
  // finish.
  big.pauseAt = 2 << 20;
  int32_t writeCode = 0;
  // The write needs its own thread because the supplier blocks inside the call while the test
  // kills the simulator.
  std::thread writer([&] { writeCode = OrvWriteFile(s, "grande", 8 << 20, PausingSupply, &big); });
  {
    // Waiting for paused makes sure the kill lands in the middle of the write, not before it.
    std::unique_lock lock(big.mu);
    big.cv.wait(lock, [&] { return big.paused; });
  }
  hsm_.Kill();
  {
    // Released only after the kill; earlier, the write could run to its end and succeed.
    std::lock_guard lock(big.mu);
    big.released = true;
  }
  big.cv.notify_all();
  // writeCode is a plain variable, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(writeCode, ORV_E_CONNECTION_LOST);
  uint32_t acl;
  EXPECT_EQ(OrvGetUserAcl(s, kOperator, &acl), ORV_E_CONNECTION_LOST);
  EXPECT_EQ(OrvCloseSession(&s, 0), ORV_OK);

  // No user is created again: what the dump shows has to come from the data kept before the kill.
  ASSERT_TRUE(hsm_.Start()) << hsm_.Log();
  const std::string dump = hsm_.Dump();
  for (int i = 0; i < 4; ++i) {
    // Only index 2 was blocked, so its entry alone must say true.
    const std::string entry = "{\"name\": \"" + ids[i] +
                              "\", \"acl\": 79, \"blocked\": " + (i == 2 ? "true" : "false") + "}";
    EXPECT_NE(dump.find(entry), std::string::npos) << entry << "\n" << dump;
  }
  EXPECT_EQ(dump.find(ids[4]), std::string::npos);
  EXPECT_NE(dump.find("{\"account\": \"operador\", \"name\": \"antes\", \"size\": 1000}"),
            std::string::npos);
  EXPECT_EQ(dump.find("grande"), std::string::npos) << "an unfinished write stores nothing";
  // The library's pooled connection died with the HSM; a new session works.
  ASSERT_EQ(hsm_.Open(kOperator, kOperatorPassword, &s), ORV_OK);
  EXPECT_EQ(OrvGetUserAcl(s, ids[0].c_str(), &acl), ORV_OK);
  OrvCloseSession(&s, 0);
}

// A raw TLS connection to the simulator, to send what orvclient never would.
std::unique_ptr<orv::TlsConn> RawConnection(const SimulatedHsm& hsm, SSL_CTX* ctx) {
  orv::IoStatus st;
  const orv::net::Socket socket = orv::ConnectTcp(hsm.address(), hsm.port(), 5000, &st);
  if (socket == orv::net::kNoSocket) return nullptr;
  // The connection closes its socket, so a failed handshake below needs no separate close.
  auto conn = std::make_unique<orv::TlsConn>(ctx, socket);
  std::string detail;
  if (conn->Connect(hsm.address(), orv::NowMs() + 5000, &detail) != orv::IoStatus::kOk) {
    return nullptr;
  }
  return conn;
}

// Puts the payload length in front as four bytes, lowest first, not counting those four. A payload
// of 6 bytes gets 06 00 00 00, one of 1,048,577 bytes gets 01 00 10 00.
std::string Frame(std::string payload) {
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

// Finish already returns a complete frame with its length, so the result is sent as it is and not
// passed through Frame.
std::string LoginFrame() {
  orv::wire::FrameWriter w(orv::wire::Type::kLogin);
  w.U8(orv::wire::kProtocolVersion);
  w.Str(kOperator);
  w.Str(kOperatorPassword);
  return w.Finish();
}

TEST_F(FaultTest, MalformedOrOversizedFrameClosesOnlyThatConnection) {
  StartWithOperator();
  // Stays open through all cases as the witness that other connections are unharmed.
  OrvSession good = nullptr;
  ASSERT_EQ(hsm_.Open(kOperator, kOperatorPassword, &good), ORV_OK);
  std::string error;
  SSL_CTX* ctx = orv::NewClientContext(hsm_.caFile(), &error);
  ASSERT_NE(ctx, nullptr) << error;

  struct Case {
    const char* what;
    bool loginFirst;
    std::string bytes;
  };
  // Strings with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. The literal before "ab!" is split because 'a' and 'b' are hex digits and would
  // be read as part of the escape. The large case holds (1 << 20) + 1 bytes, one more than 1 <<
  // 20.
  const Case cases[] = {
      {"zero length", false, std::string(4, '\0')},
      {"oversized", false, std::string("\xff\xff\xff\x7f", 4) + "\x10"},
      {"just over the limit", true, Frame(std::string((1 << 20) + 1, '\x10'))},
      {"unknown type", true, Frame("\x77")},
      {"request before login", false, Frame("\x10")},
      {"truncated login", false, Frame(std::string("\x01\x01\x08\x00oper", 8))},
      {"trailing bytes", true,
       Frame(std::string("\x14\x02\x00"
                         "ab!",
                         6))},
      {"data outside a write", true, Frame(std::string("\x30\x01\x00\x00\x00\x00", 6))},
      {"second login", true, LoginFrame()},
  };
  for (const auto& c : cases) {
    // Counted before connecting, so that exactly one more closing can be expected afterwards.
    const size_t before = CountOf(hsm_.Log(), "conexao encerrada");
    auto conn = RawConnection(hsm_, ctx);
    ASSERT_NE(conn, nullptr) << c.what;
    std::string reply;
    if (c.loginFirst) {
      ASSERT_EQ(conn->Write(LoginFrame(), orv::NowMs() + 5000), orv::IoStatus::kOk);
      // The login's answer has to be read here; otherwise the read after the bad bytes would
      // receive it and look like a reply to them.
      ASSERT_EQ(conn->ReadFrame(&reply, 1 << 20, orv::NowMs() + 5000, 5000), orv::IoStatus::kOk);
    }
    // The result is ignored because the simulator may close the connection while the bytes are
    // still being sent.
    conn->Write(c.bytes, orv::NowMs() + 5000);
    EXPECT_NE(conn->ReadFrame(&reply, 1 << 20, orv::NowMs() + 10000, 5000), orv::IoStatus::kOk)
        << c.what << ": the HSM must close the connection";
    // The log line may appear a little after the client sees the close, so this polls for up to
    // 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && CountOf(hsm_.Log(), "conexao encerrada") == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CountOf(hsm_.Log(), "conexao encerrada"), before + 1) << c.what;
    uint32_t acl = 0;
    EXPECT_EQ(OrvGetUserAcl(good, kOperator, &acl), ORV_OK) << "after " << c.what;
  }
  SSL_CTX_free(ctx);
  OrvCloseSession(&good, 0);
  EXPECT_NE(hsm_.Dump().find("\"operador\""), std::string::npos);
}

// A fake HSM that completes the handshake with the simulator's certificate
// and then answers every frame with `reply`.
TEST_F(FaultTest, MalformedReplyGivesItsOwnCode) {
  std::string error;
  orvsim::CertificateOptions cert{hsm_.address(), false};
  // The certificate comes from the fixture's own data folder, so the trust file set in SetUp
  // accepts it and the client gets as far as reading the reply.
  SSL_CTX* serverCtx = orvsim::NewServerContext(hsm_.dataDir(), cert, &error);
  ASSERT_NE(serverCtx, nullptr) << error;
  uint16_t port = 0;
  int listener = ListenOn(hsm_.address(), &port);
  ASSERT_GE(listener, 0);
  const std::vector<std::string> replies = {
      Frame("\x99"),                                    // unknown type
      Frame(std::string("\x80\x00\x00", 3)),            // status cut short
      Frame(std::string("\x80\x00\x00\x00\x00zz", 7)),  // status with trailing bytes
      std::string(4, '\0'),                             // zero length
  };
  // Serves one connection for each reply, in order, to match the client loop below, which opens
  // one session for each.
  std::thread server([&] {
    for (const auto& reply : replies) {
      // The accepted socket is non-blocking, so reads and writes on the connection can keep to
      // their deadlines.
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      orv::TlsConn conn(serverCtx, fd);
      std::string detail, payload;
      if (conn.Accept(orv::NowMs() + 5000, &detail) != orv::IoStatus::kOk) continue;
      // Waits for the client's first request, so the bad frame arrives as the answer to it.
      if (conn.ReadFrame(&payload, 1 << 20, orv::NowMs() + 5000, 5000) != orv::IoStatus::kOk) {
        continue;
      }
      conn.Write(reply, orv::NowMs() + 5000);
      conn.ReadFrame(&payload, 1 << 20, orv::NowMs() + 5000, 5000);  // until the client leaves
    }
  });
  SessionOpenRecord r = hsm_.Record(kOperator, kOperatorPassword);
  r.port = port;
  for (size_t i = 0; i < replies.size(); ++i) {
    OrvSession s = nullptr;
    // The answer to the opening request is already malformed, so no session comes into being.
    EXPECT_EQ(OrvOpenSession(&s, 16, &r, sizeof r, 9), ORV_E_MALFORMED) << i;
    EXPECT_EQ(s, nullptr);
  }
  // The thread uses the listener and the TLS context, so both are released only after it has
  // ended.
  server.join();
  close(listener);
  SSL_CTX_free(serverCtx);
}

TEST_F(FaultTest, FiftyClientsAtOnce) {
  StartWithOperator();
  // Every client's first login runs the slow password hash; on a loaded
  // machine (or under sanitizers) 50 of them at once take a while.
  ASSERT_EQ(OrvSetTimeouts(0, 60000), ORV_OK);
  constexpr int kClients = 50;
  // Each thread writes only its own element, so no lock is needed; -1 is no success code.
  std::vector<int32_t> codes(kClients, -1);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then spins until all 50 have, so that the logins really
      // start together.
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      const std::string name = "cliente" + std::to_string(i);
      const std::string password = "Senha" + std::to_string(i);
      int32_t rc = hsm_.CreateUser(name, password, 0);
      OrvSession s = nullptr;
      if (rc == ORV_OK) rc = hsm_.Open(name, password, &s);
      if (rc == ORV_OK) {
        // Length and letter depend on the client: number 27 writes 1027 bytes of 'b'. Clients 0
        // and 26 share the letter 'a' but differ in length, so content that reached the wrong
        // client is noticed.
        std::string text(1000 + i, static_cast<char>('a' + i % 26));
        struct Src {
          const std::string* text;
          size_t pos;
        } src{&text, 0};
        // The supplier may be called several times; pos remembers how far the text has been handed
        // over.
        rc = OrvWriteFile(
            s, "obj", static_cast<uint32_t>(text.size()),
            [](uint8_t* d, uint32_t* n, void* c, int32_t*) -> int32_t {
              auto* from = static_cast<Src*>(c);
              memcpy(d, from->text->data() + from->pos, *n);
              from->pos += *n;
              return 0;
            },
            &src);
        std::string back;
        if (rc == ORV_OK) {
          rc = OrvReadFile(
              s, "obj",
              [](const uint8_t* b, uint32_t n, void* c, int32_t) -> int32_t {
                static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), n);
                return 0;
              },
              &back);
        }
        // -2 marks content that came back different, apart from the -1 each element starts with.
        if (rc == ORV_OK && back != text) rc = -2;
        OrvCloseSession(&s, 0);
      }
      codes[i] = rc;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(codes[i], ORV_OK) << "client " << i;
  const std::string dump = hsm_.Dump();
  EXPECT_EQ(CountOf(dump, "\"name\": \"cliente"), static_cast<size_t>(kClients));
  // All clients use the same object name, so 50 entries show that objects are kept separately for
  // each account.
  EXPECT_EQ(CountOf(dump, "\"name\": \"obj\""), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace trova::testkit
