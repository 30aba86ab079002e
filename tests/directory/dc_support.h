// Helpers of the directory tests: the facts of the shared Samba test DC
// (scripts/samba-dc.sh), a private log folder, changes to the directory as
// its administrator, identifiers computed by an outside tool, and two small
// network peers (a listener that never answers, a proxy that can cut every
// connection at once).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment.h"

namespace trova::testing {

// KEY=VALUE lines of $SAMBA_DC_DIR/facts.env (default /tmp/trova-samba-dc).
class SambaFacts {
 public:
  SambaFacts();
  bool ok() const { return !kv_.empty(); }
  std::string Get(const std::string& key) const;  // empty when absent
  static std::string Path();

 private:
  std::map<std::string, std::string> kv_;
};

// A deployment for the tests: the DC's CA, the given time limit.
Deployment TestDeployment(const SambaFacts& facts, int timeoutSeconds = 30);

// A fresh base folder with the log's data folder; the service log goes there.
class TempBase {
 public:
  TempBase();
  ~TempBase();
  const std::string& path() const { return path_; }
  // The log's lines, without the date/thread prefix: "[Level] message".
  std::vector<std::string> LogLines() const;
  // Only the messages of one level label ("Atencao", "Info", "Erro", "Console").
  std::vector<std::string> Messages(const std::string& label) const;

 private:
  std::string path_;
};

// Runs a program (no shell) with `input` on stdin; returns its exit status
// and its standard output and error in *output.
int RunCommand(const std::vector<std::string>& argv, const std::string& input, std::string* output);

// ldapmodify as the domain administrator over the DC's root-only socket.
void DirectoryModify(const SambaFacts& facts, const std::string& ldif);

// The `member` values of a group as ldapsearch returns them (independent of
// the code under test), in the order of the answer.
std::vector<std::string> MemberValuesByLdapsearch(const SambaFacts& facts, const std::string& dn);

// "A" + hexadecimal digits 2..15 of `md5sum` of the bytes: computed by the
// coreutils tool, not by the code under test.
std::string Md5SumId(const std::string& bytes);

// A short tag unique to this process and call, for object names.
std::string UniqueTag();

// Accepts TCP connections on 127.0.0.1 and never answers; keeps what arrives.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string Received();  // every byte received so far, all connections

 private:
  void Run();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::string received_;
  std::vector<int> clients_;
  std::thread thread_;
};

// Forwards TCP connections from 127.0.0.1:<port()> to 127.0.0.1:<target>.
// CutAll() closes every forwarded connection at once (with a reset) and stops
// accepting new ones, which is what a client sees when the server dies.
class TcpProxy {
 public:
  // With `record`, keeps every byte the clients send.
  explicit TcpProxy(int targetPort, bool record = false);
  ~TcpProxy();
  int port() const { return port_; }
  void CutAll();
  std::string ClientBytes();

 private:
  void Run();
  int fd_ = -1;
  int port_ = 0;
  int target_ = 0;
  bool record_ = false;
  std::mutex lock_;
  std::string clientBytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace trova::testing
