// orvclient and the service's HSM operations against hostile HSMs: fake
// servers written for these tests that speak the wire protocol over TLS
// (certificate from a simulator's CA) and then misbehave: a user listing
// that never says "last", an object announced at 4 GiB, or an HSM that
// accepts connections and then freezes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/credential.h"
#include "common/deployment.h"
#include "common/ini_file.h"
#include "common/settings.h"
#include "common/text.h"
#include "hsmsim/pki.h"
#include "orvclient/orvclient.h"
#include "orvclient/tls_io.h"
#include "orvclient/wire.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/run_mode.h"
#include "service/log/service_log.h"
#include "tests/support/hsm_sim.h"
#include "tests/support/net.h"
#include "tests/support/product_base.h"
#include "tests/support/tls_fake_server.h"

namespace trova::testkit {
namespace {

using Clock = std::chrono::steady_clock;
namespace wire = orv::wire;

constexpr char kOperator[] = "operador";
constexpr char kOperatorPassword[] = "Senha-Op-1";
// How long a fake server lives at most: it stops by itself.
constexpr auto kServerLife = std::chrono::seconds(40);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fake HSM on `address`:`port` (0: any port). It accepts one connection
// at a time; what it does after the TLS handshake depends on the fault.
class FakeHsm {
 public:
  enum class Fault {
    kEndlessListing,  // logins succeed; a listing sends parts that never say "last"
    kHugeObject,      // logins succeed; a read announces 4 GiB and sends data
    kFrozen,          // connections are accepted and never served (a stopped process)
  };

  FakeHsm(Fault fault, const SimulatedHsm& ca, const std::string& address, uint16_t port)
      : fault_(fault),
        server_(ca.dataDir(), address, port, kServerLife,
                [this](int fd, SSL_CTX* ctx) { return Handle(fd, ctx); }) {}

  bool ok() const { return server_.ok(); }
  uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  int64_t namesSent() const { return names_.load(); }
  int64_t bytesSent() const { return bytes_.load(); }

 private:
  using Socket = testkit::TlsFakeServer::Socket;
  bool Alive() const { return server_.Alive(); }

  Socket Handle(int fd, SSL_CTX* ctx) {
    // Kept open, never read: a stopped process.
    if (fault_ == Fault::kFrozen) return Socket::kKeepOpen;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    orv::TlsConn conn(ctx, fd);
    std::string detail;
    if (conn.Accept(orv::NowMs() + 5000, &detail) == orv::IoStatus::kOk) Serve(conn);
    return Socket::kTaken;  // the connection closes its socket
  }

  bool Reply(orv::TlsConn& conn, const std::string& frame) {
    return Alive() && conn.Write(frame, orv::NowMs() + 5000) == orv::IoStatus::kOk;
  }

  void Serve(orv::TlsConn& conn) {
    std::string request;
    while (Alive() && conn.ReadFrame(&request, wire::kMaxFramePayload, orv::NowMs() + 1000, 5000) ==
                          orv::IoStatus::kOk) {
      wire::FrameReader r(request);
      if (r.type() == wire::Type::kLogout) continue;
      if (r.type() == wire::Type::kListUsers) {
        // Parts of full size, none of them the last, until the client gives
        // up, the server's life ends or 3,000,000 names went out.
        for (int part = 0; part < 3000000 / static_cast<int>(wire::kUsersPerPart); ++part) {
          wire::FrameWriter w(wire::Type::kUserPart);
          w.U8(0);
          w.U32(wire::kUsersPerPart);
          for (uint32_t i = 0; i < wire::kUsersPerPart; ++i) {
            char name[16];
            snprintf(name, sizeof name, "A%014x", static_cast<unsigned>(part * 1024 + i));
            w.Str(name);
            w.U32(0);
          }
          if (!Reply(conn, w.Finish())) return;
          names_.fetch_add(wire::kUsersPerPart);
        }
        return;
      }
      if (r.type() == wire::Type::kReadObject) {
        wire::FrameWriter status(wire::Type::kStatus);
        status.I32(ORV_OK);
        status.U32(0xFFFFFFFFu);
        if (!Reply(conn, status.Finish())) return;
        const std::string chunk(wire::kDataChunk, 'x');
        // Up to 20 MiB: more than any object may hold.
        for (int i = 0; i < 80; ++i) {
          wire::FrameWriter d(wire::Type::kData);
          d.U8(0);
          d.Blob(chunk.data(), chunk.size());
          if (!Reply(conn, d.Finish())) return;
          bytes_.fetch_add(static_cast<int64_t>(chunk.size()));
        }
        return;
      }
      // Login and anything else: success.
      wire::FrameWriter ok(wire::Type::kStatus);
      ok.I32(ORV_OK);
      if (!Reply(conn, ok.Finish())) return;
    }
  }

  Fault fault_;
  std::atomic<int64_t> names_{0};
  std::atomic<int64_t> bytes_{0};
  testkit::TlsFakeServer server_;  // last: stopped before the members above go
};

// --- orvclient against the fake --------------------------------------------

class HostileHsmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.initialized());
    OrvInitialize(0);
    ASSERT_EQ(OrvSetTrustFile(ca_.caFile().c_str()), ORV_OK);
    ASSERT_EQ(OrvSetTimeouts(2000, 2000), ORV_OK);
  }
  void TearDown() override {
    OrvSetTimeouts(0, 0);
    OrvFinalize();
  }

  int32_t Open(const FakeHsm& fake, OrvSession* s) {
    SessionOpenRecord r = ca_.Record(kOperator, kOperatorPassword);
    r.port = fake.port();
    return OrvOpenSession(s, 16, &r, sizeof r, 9);
  }

  SimulatedHsm ca_;  // only its CA and address; never started
};

int32_t CountName(const char*, void* context, uint32_t) {
  ++*static_cast<int64_t*>(context);
  return 0;
}

int32_t CountBytes(const uint8_t*, uint32_t count, void* context, int32_t) {
  *static_cast<int64_t*>(context) += count;
  return 0;
}

// A server that sends without end is cut off by the client's own limits:
// the call fails as malformed, and the caller never gets more than the cap.
TEST_F(HostileHsmClientTest, AnswerBeyondTheClientsLimitsIsRefused) {
  struct Case {
    const char* name;
    FakeHsm::Fault fault;
    std::function<int32_t(OrvSession, int64_t*)> call;
    int64_t mostDelivered;
  };
  const Case cases[] = {
      {"listing that never ends", FakeHsm::Fault::kEndlessListing,
       [](OrvSession s, int64_t* n) { return OrvListUsers(s, CountName, n); },
       int64_t{ORV_MAX_LISTED_USERS}},
      {"object announced over 16 MiB", FakeHsm::Fault::kHugeObject,
       [](OrvSession s, int64_t* n) { return OrvReadFile(s, "addb", CountBytes, n); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHsm fake(c.fault, ca_, ca_.address(), 0);
    ASSERT_TRUE(fake.ok());
    OrvSession s = nullptr;
    ASSERT_EQ(Open(fake, &s), ORV_OK);
    int64_t delivered = 0;
    EXPECT_EQ(c.call(s, &delivered), ORV_E_MALFORMED);
    EXPECT_LE(delivered, c.mostDelivered);
    OrvCloseSession(&s, 0);
    if (c.fault == FakeHsm::Fault::kEndlessListing) {
      EXPECT_LT(fake.namesSent(), 3000000) << "the client gave up before the server did";
    }
  }
}

// --- the service's operations against a frozen HSM -------------------------

std::atomic<bool> g_stop{false};
StopRequest TestStop() {
  return {[] { return g_stop.load(); }, [] { g_stop = true; }};
}

class FrozenHsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.initialized());
    g_stop = false;
    base_ = base_dir_.path();
    std::filesystem::create_directories(base_ + "/Orvane Networks/HSM Orvane/data");
    setenv("TROVA_BASE_DIR", base_.c_str(), 1);
    const Deployment d = InMemoryTestDeployment();
    SetCurrentDeployment(d);
    SetRunMode(RunMode::Service);
    ServiceLog::SetBaseFolder(WidenText(base_));
    ops_ = HsmUserOperations(d.initialPassword);
    OrvInitialize(0);
    ASSERT_EQ(OrvSetTrustFile(ca_.caFile().c_str()), ORV_OK);
  }
  void TearDown() override {
    OrvSetTimeouts(0, 0);
    OrvFinalize();
    unsetenv("TROVA_BASE_DIR");
  }

  // A frozen HSM on the service's port of a free loopback address, and the
  // login of the settings file pointing at it.
  std::unique_ptr<FakeHsm> StartFrozen() {
    std::random_device rd;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string address = "127.0.0." + std::to_string(2 + rd() % 252);
      auto fake = std::make_unique<FakeHsm>(FakeHsm::Fault::kFrozen, ca_, address, kHsmPort);
      if (!fake->ok()) continue;
      const std::string path = GetSettingsFilePath();
      EXPECT_TRUE(WriteIniValue(path, "hsm", "host", address).ok());
      EXPECT_TRUE(WriteIniValue(path, "hsm", "usr", kOperator).ok());
      EXPECT_TRUE(WriteIniValue(path, "hsm", "pwd",
                                ProtectPassword(kOperatorPassword, CurrentDeployment().passwordKey))
                      .ok());
      return fake;
    }
    return nullptr;
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(base_ + "/Orvane Networks/HSM Orvane/data/trovasync.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find("\r\n", pos);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(pos, end - pos);
      const size_t label = line.find("] [");
      lines.push_back(label == std::string::npos ? line : line.substr(label + 2));
      pos = end + 2;
    }
    return lines;
  }

  static DirectoryMember Member(int i) {
    char id[16];
    snprintf(id, sizeof id, "A%014x", static_cast<unsigned>(0xabc000 + i));
    return DirectoryMember{"fulano" + std::to_string(i), "Fulano " + std::to_string(i), id};
  }

  SimulatedHsm ca_;
  TempDir base_dir_;
  std::string base_;
  HsmUserOperations ops_{InitialPasswordRule{}};
};

TEST_F(FrozenHsmTest, FrozenHsmCostsOneTimeLimitPerCycle) {
  auto fake = StartFrozen();
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(OrvSetTimeouts(1000, 1000), ORV_OK);
  constexpr int kMembers = 5;
  const std::string line =
      "[Erro] Nao foi possivel conectar com o HSM/Brivet. Procure o atendimento de Suporte. "
      "Codigo 6003.";
  {
    HsmCycleScope cycle(TestStop());
    for (int i = 0; i < kMembers; ++i) EXPECT_FALSE(ops_.CreateMissingUser(Member(i)));
  }
  // One connection paid the time limit; the other members failed at once
  // with the same line.
  EXPECT_EQ(fake->accepted(), 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>(kMembers, line));
  // The next cycle tries the HSM again.
  {
    HsmCycleScope cycle(TestStop());
    EXPECT_FALSE(ops_.SetUserBlocked(Member(0).hsmUserId, true));
    EXPECT_FALSE(ops_.RemoveManagedUser(Member(1).hsmUserId));
  }
  EXPECT_EQ(fake->accepted(), 2);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMembers + 2));
  EXPECT_EQ(lines[kMembers],
            "[Erro] Nao foi possivel fazer a operacao de bloqueio do usuario. Procure o "
            "atendimento de Suporte. Codigo 6003.");
  EXPECT_EQ(lines[kMembers + 1], "[Erro] Nao foi possivel remover o usuario [" +
                                     Member(1).hsmUserId +
                                     "] do HSM/Brivet. Procure o atendimento de Suporte. Codigo "
                                     "6003.");
}

TEST_F(FrozenHsmTest, StopEndsAWaitForAFrozenHsm) {
  auto fake = StartFrozen();
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(OrvSetTimeouts(600000, 600000), ORV_OK);
  std::atomic<int64_t> stoppedAt{0};
  std::thread stopper([&] {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (fake->accepted() == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client waits now
    stoppedAt = Clock::now().time_since_epoch().count();
    g_stop = true;
  });
  bool created = true;
  {
    HsmCycleScope cycle(TestStop());
    created = ops_.CreateMissingUser(Member(0));
  }
  const auto returned = Clock::now();
  stopper.join();
  EXPECT_FALSE(created);
  EXPECT_EQ(fake->accepted(), 1);
  const auto stopped = Clock::time_point(Clock::duration(stoppedAt.load()));
  EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 10.0)
      << "a stop must end the wait for a frozen HSM";
  EXPECT_LT(SecondsSince(stopped), 20.0);
}

}  // namespace
}  // namespace trova::testkit
