// Test support: a real orvhsmd on its own loopback address and temporary
// state folder, plus running programs and reading their output.
//
// Each SimulatedHsm picks a random 127.0.0.x address and lets the system pick
// the port at its first start (later restarts reuse it), so tests running in
// parallel never meet. The state folder is removed when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvclient/orvclient.h"

namespace trova::testing {

inline constexpr char kMasterPassword[] = "Mestre-Senha-01";

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a program to completion with the given extra environment and input.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::string& input = "");

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  // SIGTERM and wait; the exit code (or -1).
  int Stop();
  // SIGKILL and wait.
  void Kill();
  void Pause();
  void Resume();
  bool running() const { return pid_ > 0; }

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
  pid_t pid_ = -1;
  bool initialized_ = false;
};

std::string OrvhsmdPath();
std::string OrvtoolPath();

// Number of non-overlapping occurrences of `needle` in `text`.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace trova::testing
