// Making the deployment file (deployment.h) of a new installation: fresh
// secrets, the CA files and the support contact, written once. Behind
// `trovaconf make-deployment`, which the Windows installer runs; the Debian
// package's scripts/make-deployment.sh follows the same rules and format.
//
// The secrets, each drawn uniformly (a random byte counts only below the
// largest multiple of the alphabet's size, 256 - 256 % n, so no character
// is more likely than another):
//   passwordkey          16 bytes as 32 upper-case hexadecimal digits
//   integrationpassword  8 characters of A-Z a-z 0-9
//   initialpasswordchar  1 character of A-Z a-z 0-9 ! # $ % & * + - ? @
//   initialpasswordswap  two different positions, each 2..15
// The file is the section [deployment] with the keys in the order of
// deployment.h, one per line, each line ending in CR LF.
//
// The file is private from its first byte (FileAccess::kPrivate: mode 0600,
// or on Windows the owner, SYSTEM and the Administrators group only) and
// appears whole under its name or not at all. An existing file, or anything
// else under its name, is never replaced: it holds the key that protects the
// stored passwords.
//
// Thread-safe; MakeDeploymentFile touches only the file and its folders.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"

namespace trova {

inline constexpr char kDefaultSupportEmail[] = "suporte@orvane.com.br";

struct DeploymentRequest {
  std::string directoryCaFile;  // required
  std::string hsmCaFile;        // required
  std::string supportEmail = kDefaultSupportEmail;
  std::string supportMessenger;  // may be empty
};

enum class RequestProblem {
  kNone,
  kLineBreak,          // a value holds CR or LF, which would break the file (`key` names it)
  kCaFileMissing,      // a CA file is not given
  kSupportEmailEmpty,  // the support e-mail is empty
};

struct RequestCheck {
  RequestProblem problem = RequestProblem::kNone;
  std::string key;  // kLineBreak: the key whose value holds it
};

// The first problem of `request`, in the order the command reports them:
// line breaks (key by key, in the file's order of the four), then a
// missing CA file, then an empty support e-mail.
RequestCheck CheckDeploymentRequest(const DeploymentRequest& request);

// Fills `size` bytes at `data` with random bytes; false when it cannot.
using RandomBytesSource = bool (*)(void* data, std::size_t size);

// The file's text for a checked request with secrets drawn from `random`;
// false (and *text empty) when `random` fails.
bool DeploymentFileText(const DeploymentRequest& request, RandomBytesSource random,
                        std::string* text);

enum class MakeOutcome {
  kCreated,
  kExisted,       // something was there already: left untouched
  kRandomFailed,  // the system's random source failed: nothing written
  kWriteFailed,   // `status` says why: nothing left behind
};

struct MakeResult {
  MakeOutcome outcome = MakeOutcome::kCreated;
  Status status;
};

// Creates the file at `path` for a checked request: its folder and the one
// above it when missing (readable by all, like any program folder), then the
// file itself with secrets from the system (FillRandomBytes).
MakeResult MakeDeploymentFile(const std::string& path, const DeploymentRequest& request);

}  // namespace trova
