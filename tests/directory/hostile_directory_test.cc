// The group member query against a hostile directory server: a fake LDAPS
// server on 127.0.0.1, written for these tests, that speaks just enough LDAP
// (BER over TLS, certificate from a CA of its own) to take the client to the
// point where it misbehaves: a reply that announces a long message and then
// stops, or a `member` list whose windows never end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "hsmsim/pki.h"
#include "service/group/group_query.h"
#include "service/group/member_range.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/product_base.h"
#include "tests/support/samba.h"
#include "tests/support/tls_fake_server.h"

namespace trova {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kFirstBind[] = "Nao foi possivel conectar no Controlador de Dominio (DC)";
constexpr char kEnumerator[] = "Nao foi possivel iniciar a pesquisa de usuarios dentro do Grupo";
constexpr char kNamingContext[] = "DC=fake,DC=test";
constexpr char kGroupDn[] = "CN=Grupo,DC=fake,DC=test";
// How long the fake server lives at most: it stops by itself.
constexpr auto kServerLife = std::chrono::seconds(45);

std::atomic<bool> g_stop{false};
StopRequest TestStop() {
  return {[] { return g_stop.load(); }, [] { g_stop = true; }};
}

// --- BER, as much as LDAP needs here ---------------------------------------

std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string Tlv(uint8_t tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + Length(content.size()) + content;
}

// A non-negative INTEGER in the fewest bytes (a leading 0 keeps it positive).
std::string Integer(int v) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v > 0);
  if (static_cast<uint8_t>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return Tlv(0x02, bytes);
}

std::string Message(int id, const std::string& op) {
  return Tlv(0x30, Integer(id) + op);
}

std::string Success(uint8_t tag) {
  return Tlv(tag, Tlv(0x0A, std::string(1, '\0')) + Tlv(0x04, "") + Tlv(0x04, ""));
}

std::string Entry(const std::string& dn,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  std::string list;
  for (const auto& [name, values] : attrs) {
    std::string set;
    for (const std::string& v : values) set += Tlv(0x04, v);
    list += Tlv(0x30, Tlv(0x04, name) + Tlv(0x31, set));
  }
  return Tlv(0x64, Tlv(0x04, dn) + Tlv(0x30, list));
}

// Reads one TLV from `data` at *pos; false when it does not fit.
bool ReadTlv(const std::string& data, size_t* pos, uint8_t* tag, std::string* content) {
  if (*pos + 2 > data.size()) return false;
  *tag = static_cast<uint8_t>(data[*pos]);
  size_t p = *pos + 1;
  size_t n = static_cast<uint8_t>(data[p++]);
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 4 || p + bytes > data.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<uint8_t>(data[p++]);
  }
  if (p + n > data.size()) return false;
  *content = data.substr(p, n);
  *pos = p + n;
  return true;
}

struct Request {
  int id = 0;
  uint8_t op = 0;
  std::string base;
  std::vector<std::string> attributes;
};

std::optional<Request> ParseRequest(const std::string& message) {
  size_t pos = 0;
  uint8_t tag = 0;
  std::string body, field;
  if (!ReadTlv(message, &pos, &tag, &body) || tag != 0x30) return std::nullopt;
  Request r;
  pos = 0;
  if (!ReadTlv(body, &pos, &tag, &field) || tag != 0x02) return std::nullopt;
  for (char c : field) r.id = (r.id << 8) | static_cast<uint8_t>(c);
  std::string op;
  if (!ReadTlv(body, &pos, &r.op, &op)) return std::nullopt;
  if (r.op != 0x63) return r;
  // Search: base, scope, deref, size, time, typesOnly, filter, attributes.
  size_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (!ReadTlv(op, &p, &tag, &field)) return std::nullopt;
    if (i == 0) r.base = field;
    if (i == 7) {
      size_t q = 0;
      std::string name;
      while (q < field.size() && ReadTlv(field, &q, &tag, &name)) r.attributes.push_back(name);
    }
  }
  return r;
}

// --- The fake server -------------------------------------------------------

class FakeDirectory {
 public:
  enum class Fault {
    kStallBindReply,    // the bind's reply announces 4 KiB and stops after 7 bytes
    kStallSearchReply,  // the domain object's entry announces 4 KiB and stops early
    kStallTlsRecord,    // the bind's reply: a TLS record that announces 16 KiB and stops
    kEndlessWindows,    // every `member` window has a next one
  };

  // kEndlessWindows: `valuesPerWindow` values in each window (at most what
  // was asked), and the server gives up after `maxWindows`.
  FakeDirectory(Fault fault, int valuesPerWindow = 0, int64_t maxWindows = 0)
      : fault_(fault),
        valuesPerWindow_(valuesPerWindow),
        maxWindows_(maxWindows),
        server_(WithAuthority(dir_.path()), "127.0.0.1", 0, kServerLife,
                [this](int fd, SSL_CTX* ctx) { return Handle(fd, ctx); }) {}

  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  std::string caFile() const { return dir_.path() + "/ca.pem"; }
  bool stalled() const { return stalled_.load(); }
  int64_t windowsServed() const { return windows_.load(); }

 private:
  using Socket = testkit::TlsFakeServer::Socket;
  bool Alive() const { return server_.Alive(); }

  // The folder, once the simulator's authority is in it.
  static std::string WithAuthority(const std::string& folder) {
    std::string error;
    orvsim::CreateAuthority(folder, &error);  // a failure shows as !ok()
    return folder;
  }

  Socket Handle(int fd, SSL_CTX* ctx) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval slice{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (Handshake(ssl)) Serve(ssl);
    SSL_free(ssl);
    return Socket::kDone;
  }

  bool Handshake(SSL* ssl) {
    while (Alive()) {
      int r = SSL_accept(ssl);
      if (r == 1) return true;
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
    return false;
  }

  // Reads exactly `n` bytes; false when the client left or the server ends.
  bool ReadExact(SSL* ssl, std::string* out, size_t n) {
    while (out->size() < n) {
      if (!Alive()) return false;
      char buf[4096];
      size_t got = 0;
      if (SSL_read_ex(ssl, buf, std::min(sizeof buf, n - out->size()), &got) == 1) {
        out->append(buf, got);
        continue;
      }
      int e = SSL_get_error(ssl, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_SYSCALL) return false;
      if (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return true;
  }

  bool ReadMessage(SSL* ssl, std::string* message) {
    message->clear();
    if (!ReadExact(ssl, message, 2)) return false;
    size_t n = static_cast<uint8_t>((*message)[1]);
    if (n & 0x80) {
      const size_t bytes = n & 0x7F;
      if (bytes == 0 || bytes > 4 || !ReadExact(ssl, message, 2 + bytes)) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<uint8_t>((*message)[2 + i]);
      return n < (1u << 20) && ReadExact(ssl, message, 2 + bytes + n);
    }
    return ReadExact(ssl, message, 2 + n);
  }

  bool Send(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      if (!Alive()) return false;
      size_t n = 0;
      if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n) == 1) {
        done += n;
        continue;
      }
      int e = SSL_get_error(ssl, 0);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_SYSCALL) return false;
    }
    return true;
  }

  void Serve(SSL* ssl) {
    std::string message;
    while (ReadMessage(ssl, &message)) {
      std::optional<Request> r = ParseRequest(message);
      if (!r || r->op == 0x42) return;  // unbind or garbage: done with this client
      if (r->op == 0x60) {
        if (fault_ == Fault::kStallTlsRecord) {
          // An application-data record header for 16 KiB, and 100 bytes of it.
          std::string record("\x17\x03\x03\x40\x00", 5);
          record += std::string(100, '\x5a');
          ::send(SSL_get_fd(ssl), record.data(), record.size(), MSG_NOSIGNAL);
          stalled_ = true;
          std::string rest;
          ReadExact(ssl, &rest, 1);
          return;
        }
        if (fault_ == Fault::kStallBindReply) {
          // "30 84 00 00 10 00" announces 4096 bytes; only the id follows.
          Send(ssl, std::string("\x30\x84\x00\x00\x10\x00", 6) + Integer(r->id));
          stalled_ = true;
          std::string rest;
          ReadExact(ssl, &rest, 1);  // until the client leaves or the server ends
          return;
        }
        if (!Send(ssl, Message(r->id, Success(0x61)))) return;
        continue;
      }
      if (r->op != 0x63) continue;  // abandon and the like: no reply
      if (fault_ == Fault::kStallSearchReply && !r->base.empty()) {
        const std::string entry =
            Message(r->id, Entry(r->base, {{"distinguishedName", {std::string(4096, 'x')}}}));
        Send(ssl, entry.substr(0, 40));
        stalled_ = true;
        std::string rest;
        ReadExact(ssl, &rest, 1);
        return;
      }
      if (!Send(ssl, Message(r->id, SearchEntry(*r)) + Message(r->id, Success(0x65)))) return;
      if (maxWindows_ > 0 && windows_.load() >= maxWindows_) return;
    }
  }

  std::string SearchEntry(const Request& r) {
    if (r.base.empty()) return Entry("", {{"defaultNamingContext", {kNamingContext}}});
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    for (const std::string& a : r.attributes) {
      if (a == "objectClass") attrs.push_back({"objectClass", {"top", "group"}});
      if (a == "distinguishedName") attrs.push_back({"distinguishedName", {r.base}});
      if (a.rfind("member;range=", 0) == 0) {
        const size_t dash = a.find('-');
        const int64_t first = std::stoll(a.substr(13, dash - 13));
        const int64_t asked = std::stoll(a.substr(dash + 1)) - first + 1;
        const int64_t count = std::min<int64_t>(asked, valuesPerWindow_);
        std::vector<std::string> values;
        for (int64_t i = 0; i < count; ++i) values.push_back("CN=u" + std::to_string(first + i));
        attrs.push_back(
            {"member;range=" + std::to_string(first) + "-" + std::to_string(first + count - 1),
             std::move(values)});
        windows_.fetch_add(1);
      }
    }
    return Entry(r.base, attrs);
  }

  Fault fault_;
  int valuesPerWindow_;
  int64_t maxWindows_;
  testkit::TempDir dir_;
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> windows_{0};
  testkit::TlsFakeServer server_;  // last: stopped before the members above go
};

class HostileDirectoryTest : public ::testing::Test {
 protected:
  void Use(const FakeDirectory& dc, int timeoutSeconds) {
    Deployment d;
    d.directoryCaFile = dc.caFile();
    d.directoryTls = DirectoryTls::kLdaps;
    d.directoryTimeoutSeconds = timeoutSeconds;
    d.supportEmail = "suporte@orvane.example";
    deployment_ = d;
    SyncSettings& s = settings_;
    s.directoryPath = u"LDAP://127.0.0.1:" + WidenText(std::to_string(dc.port()));
    s.directoryUser = u"CN=Sync,DC=fake,DC=test";
    s.directoryPassword = u"Senha-Do-Sync-1";
    s.groupDn = kGroupDn;
  }
  void SetUp() override {
    g_stop = false;
    log_.UseForServiceLog();
  }
  void TearDown() override { g_stop = false; }

  testkit::ProductBase log_;
  Deployment deployment_;
  SyncSettings settings_;
  GroupQuery query_{deployment_, settings_};
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A peer that stops in the middle of what it sends (an LDAP message of the
// bind or of the search, or a TLS record) costs the time limit, not more.
TEST_F(HostileDirectoryTest, PeerThatStopsMidReplyEndsAtTheTimeLimit) {
  struct Row {
    const char* name;
    FakeDirectory::Fault fault;
    std::string warning;  // the one Atencao line of the failed query
  };
  const Row rows[] = {
      {"bind reply cut mid-message", FakeDirectory::Fault::kStallBindReply, kFirstBind},
      {"TLS record cut mid-record", FakeDirectory::Fault::kStallTlsRecord, kFirstBind},
      {"search reply cut mid-message", FakeDirectory::Fault::kStallSearchReply,
       "Nao foi possivel obter o caminho completo do Dominio"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::ProductBase log;
    log.UseForServiceLog();
    FakeDirectory dc(row.fault);
    ASSERT_TRUE(dc.ok());
    Use(dc, 2);
    MemberList members;
    const auto start = Clock::now();
    EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
    EXPECT_LT(SecondsSince(start), 20.0) << "a 2 s limit must end the read of a cut reply";
    EXPECT_TRUE(dc.stalled());
    EXPECT_EQ(log.Messages("Atencao"), std::vector<std::string>{row.warning});
    EXPECT_TRUE(members.empty());
  }
  log_.UseForServiceLog();
}

TEST_F(HostileDirectoryTest, StopEndsAReadCutMidMessage) {
  FakeDirectory dc(FakeDirectory::Fault::kStallTlsRecord);
  ASSERT_TRUE(dc.ok());
  Use(dc, 600);
  std::atomic<int64_t> stoppedAt{0};
  std::thread stopper([&dc, &stoppedAt] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!dc.stalled() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client is reading now
    stoppedAt = Clock::now().time_since_epoch().count();
    g_stop = true;
  });
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  const auto returned = Clock::now();
  stopper.join();
  EXPECT_TRUE(dc.stalled());
  EXPECT_EQ(log_.Messages("Atencao"), std::vector<std::string>{kFirstBind});
  const auto stopped = Clock::time_point(Clock::duration(stoppedAt.load()));
  EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 10.0)
      << "a stop must end a read that waits for the rest of a message";
}

TEST_F(HostileDirectoryTest, EndlessMemberListFailsAtTheMemberCap) {
  // Full windows of 1,500 values that never end: the query gives up at the
  // member cap, long before the server would (three times the cap).
  const int64_t serverWindows = 3 * kMaxGroupMembers / 1500 + 1;
  FakeDirectory dc(FakeDirectory::Fault::kEndlessWindows, 1500, serverWindows);
  ASSERT_TRUE(dc.ok());
  Use(dc, 10);
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_TRUE(members.empty());
  EXPECT_LE(dc.windowsServed(), kMaxGroupMembers / 1500 + 2);
  EXPECT_EQ(log_.Messages("Atencao"), std::vector<std::string>{kEnumerator});
}

TEST_F(HostileDirectoryTest, EndlessWindowsOfOneValueFailAtTheWindowCap) {
  // One value per window: the window cap is reached long before the member
  // cap. The cap is lowered so that the test does not take 100,000 round trips.
  query_.caps.windows = 50;
  FakeDirectory dc(FakeDirectory::Fault::kEndlessWindows, 1, 500);
  ASSERT_TRUE(dc.ok());
  Use(dc, 10);
  MemberList members;
  EXPECT_FALSE(QueryGroupMembers(query_, members, TestStop()));
  EXPECT_TRUE(members.empty());
  EXPECT_LE(dc.windowsServed(), 51);
  EXPECT_EQ(log_.Messages("Atencao"), std::vector<std::string>{kEnumerator});
}

}  // namespace
}  // namespace trova
