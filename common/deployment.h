// The deployment file: the values that both programs must share but that do
// not belong in the settings file, secrets first.
//
//   <base>/Orvane Networks/HSM Orvane/deployment.ini, section [deployment]
//   passwordkey          32 hexadecimal digits: the 16-byte PasswordKey
//   integrationpassword  exactly 8 characters: password of IntegracaoAD
//   initialpasswordchar  one printable ASCII character (initial password rule)
//   initialpasswordswap  two 1-based positions 2..15, "a,b" (initial password rule)
//   supportemail         support e-mail address
//   supportmessenger     support messenger identifier (may be empty)
//   directorycafile      CA certificate file for the directory's TLS link
//   hsmcafile            CA certificate file for the HSM's TLS link
//
// Optional directory keys (absent means the default; present but malformed is
// an error like any other key):
//   directorytls              "starttls" (port 389, default) or "ldaps" (port 636)
//   directorytimeoutseconds   time limit of each directory network operation, 1..3600 (30)
//   directoryrangestep        values per ranged read of a group's member list, 1..100000 (1500)
//   directorypagesize         rows per page of the group listing, 1..100000 (500)
//   directoryreadwindow       member reads outstanding at once on one connection, 1..1024 (32)
//   removalthreshold          the most managed users one cycle may block or remove; past it
//                             the cycle applies no policy action (0 = no limit), 0..1000000 (500)
//   removalpercent            the largest share, in per cent, of the managed users one cycle
//                             may block or remove; past it, and from two users up, the cycle
//                             applies no policy action either (100 = no limit), 0..100 (50)
//
// A malformed optional key's error names the values it accepts (`cause`).
// The file must be a regular file (not reached through a symbolic link),
// owned by the user the program runs as (root) and not readable by group or
// others: whoever owns it decides which CA the programs trust. Nothing creates it
// implicitly: scripts/make-deployment.sh or `trovaconf make-deployment`
// (deployment_maker.h) writes one with fresh secrets.
//
// LoadDeploymentFile is thread-safe. The process-wide copy (CurrentDeployment)
// is set once at start-up, before other threads exist, and read-only after.
#pragma once

#include <string>

#include "common/credential.h"

namespace trova {

struct InitialPasswordRule {
  char fixedChar = 0;
  int firstPosition = 0;   // 1-based
  int secondPosition = 0;  // 1-based
};

enum class DirectoryTls { kStartTls, kLdaps };

struct Deployment {
  PasswordKey passwordKey{};
  std::string integrationPassword;
  InitialPasswordRule initialPassword;
  std::string supportEmail;
  std::string supportMessenger;
  std::string directoryCaFile;
  std::string hsmCaFile;
  DirectoryTls directoryTls = DirectoryTls::kStartTls;
  int directoryTimeoutSeconds = 30;
  int directoryRangeStep = 1500;
  int directoryPageSize = 500;
  int directoryReadWindow = 32;
  int removalThreshold = 500;
  int removalPercent = 50;

  // The support contact as the service's texts show it: each value in single
  // quotes ("'e-mail' 'messenger'"; the messenger only when there is one).
  std::string SupportContact() const;
};

enum class DeploymentProblem {
  kMissing,       // the file does not exist
  kUnreadable,    // it exists but cannot be read
  kTooOpen,       // group or others may read it
  kSymlink,       // the path is a symbolic link
  kWrongOwner,    // another user owns it
  kKeyMissing,    // a required key is absent
  kKeyMalformed,  // a key's value has the wrong form
};

struct DeploymentError {
  std::string file;
  std::string key;  // empty for file-level problems
  DeploymentProblem problem = DeploymentProblem::kMissing;
  // kUnreadable: why the file could not be read (the errno, 0 when it is
  // not a system error, and the reason in words). kKeyMalformed of an
  // optional key: the values it accepts, in words without accents.
  int errorNumber = 0;
  std::string cause;

  // Text without accents, for a log line.
  std::string ForLog() const;
  // Text with accents, UTF-8, for a terminal.
  std::string ForConsole() const;
};

std::string GetDeploymentFilePath();

// Reads and checks the file; on failure fills `error` and returns false.
bool LoadDeploymentFile(const std::string& path, Deployment* out, DeploymentError* error);

// The process-wide deployment values.
const Deployment& CurrentDeployment();
void SetCurrentDeployment(const Deployment& deployment);

// The initial password of a created user: the identifier with its first
// character replaced by the fixed character and the characters at the two
// positions exchanged. Positions beyond the text are left alone.
std::string ApplyInitialPasswordRule(std::string id, const InitialPasswordRule& rule);

}  // namespace trova
