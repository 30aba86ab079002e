// A real orvhsmd for tests, on its own loopback address with a temporary
// state folder.
//
// Each SimulatedHsm picks a random 127.0.0.x address and lets the system pick
// the port at its first start (later restarts reuse it), so tests running in
// parallel never meet. The state folder is removed when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvclient/orvclient.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace trova::testkit {

inline constexpr char kMasterPassword[] = "Mestre-Senha-01";

class SimulatedHsm {
 public:
  // Runs `orvhsmd init` in a new temporary folder (master password
  // kMasterPassword). The simulator is not started yet.
  SimulatedHsm();
  ~SimulatedHsm();
  SimulatedHsm(const SimulatedHsm&) = delete;
  SimulatedHsm& operator=(const SimulatedHsm&) = delete;

  bool initialized() const { return initialized_; }

  // Starts `orvhsmd serve` and waits for its ready line; false on failure.
  bool Start(const std::vector<std::string>& extraArgs = {});
  // Starts on a fixed port (the service's 4433), moving to another random
  // loopback address while that port is taken on the current one.
  bool StartOnPort(uint16_t port, const std::vector<std::string>& extraArgs = {});
  // SIGTERM and wait; the exit status as Child::Wait gives it (-1 when not
  // running or not stopped within two minutes, then killed).
  int Stop();
  // SIGKILL and wait.
  void Kill();
  void Pause();
  void Resume();
  bool running() const { return serve_ != nullptr && serve_->running(); }

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  std::string caFile() const { return dir_.path() + "/state/ca.pem"; }
  std::string dataDir() const { return dir_.path() + "/state"; }
  // Everything the simulator has logged so far (all starts).
  std::string Log() const;
  // `orvhsmd dump` output.
  std::string Dump() const;

  // A SessionOpenRecord for this simulator (port included).
  SessionOpenRecord Record(const std::string& user, const std::string& password) const;
  // Opens a session; the code of OrvOpenSession.
  int32_t Open(const std::string& user, const std::string& password, OrvSession* s) const;

  // Creates a user through a master session; the library's code.
  int32_t CreateUser(const std::string& name, const std::string& password, uint32_t acl) const;

 private:
  TempDir dir_;
  std::string address_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> serve_;  // `orvhsmd serve` while started
  bool initialized_ = false;
};

// The programs of the simulator and of its command line, as built.
std::string OrvhsmdPath();
std::string OrvtoolPath();

// Number of non-overlapping occurrences of `needle` in `text`.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace trova::testkit
