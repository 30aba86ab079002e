// Files that decide whom the programs trust: the CA certificates of the
// directory's and the HSM's TLS links. Whoever can change such a file can put
// a CA of their own in it and receive, from a server of their own, the
// passwords the programs send. So a trusted file must be one that nobody but
// root (or the program's own user) can change, and so must every folder on
// the way to it: a folder that others may write lets them replace the file
// by a rename. A folder such as /tmp (world-writable with the sticky bit) is
// no exception, since anyone may create the name there first.
//
// The check walks the path from the root folder, one part at a time, with
// lstat: each folder, the file and every symbolic link on the way must
// belong to root or to the program's effective user; folders and the file
// must not be writable by group or others (on a file system with ACLs the
// group bits show the ACL mask, so a write grant to another user shows up
// there too). A symbolic link is followed only when the link itself passes
// and the path it names passes the same walk. The answer is for the moment
// of the call; whoever passes it is root or the program's own user, the only
// ones who could change the file afterwards.
//
// On Windows the same walk starts at the drive root (C:\; a path without
// a drive letter, a network path included, is refused) and judges each part
// by its owner and its access list (file_security.h has the rule): the
// owner must be SYSTEM, the Administrators group, TrustedInstaller or the
// account the program runs as, and no entry may let another account change
// the part or remove what it holds. A symbolic link or junction on the way
// is refused rather than followed: where such a link leads (another volume,
// a folder mounted without a drive letter, a relative target) is not always
// a path the walk can judge, and the real path can always be given instead.
//
// The walk itself is one copy (trusted_file.cc) over what each platform
// tells of a part (trusted_file_platform.h, trusted_file_posix.cc and
// trusted_file_windows.cc).
//
// Thread-safe (no shared state); reads only the file system.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace trova {

enum class TrustProblem {
  kNotAbsolute,   // the path does not start at the root folder (Windows: a drive root)
  kMissing,       // a part of the path does not exist
  kUnreadable,    // a part of the path cannot be examined (errorNumber)
  kNotFolder,     // a part above the file is not a folder
  kNotRegular,    // the file itself is not a regular file (or not a folder, for a folder)
  kForeignOwner,  // a part belongs to a user other than root or the program's own (owner, sid)
  kWritable,      // group or others may write a part (mode; Windows: sid, rights)
  kTooManyLinks,  // more symbolic links on the way than a path may take
  kLink,          // a part is a link the platform's walk does not follow (Windows)
};

// Why a path was refused: the part that failed (the file, a folder above it
// or a link on the way) and what is wrong with it.
struct TrustRefusal {
  TrustProblem problem = TrustProblem::kMissing;
  std::string part;
  unsigned mode = 0;    // POSIX, kWritable: the part's permission bits
  unsigned owner = 0;   // POSIX, kForeignOwner: the part's owner
  int errorNumber = 0;  // kUnreadable: the errno of the failed call (Windows: its error code)
  // Windows: the account the refusal names (kForeignOwner: the owner;
  // kWritable: the one another entry lets change the part), as its SID and
  // its name ("BUILTIN\Users", UTF-8; empty when the system has none), and
  // for kWritable the rights of that entry that count (access-mask bits).
  std::string sid = {};
  std::string account = {};
  uint32_t rights = 0;

  // Text without accents, for a log line ("outros usuarios podem alterar
  // /tmp (permissao 1777)").
  std::string ForLog() const;
  // The same with accents (UTF-8), for a terminal or a message box.
  std::string ForConsole() const;
};

// Ok when `path` names a regular file that only root or the program's own
// user can change or replace. Otherwise a Status with `path` as context and
// the refusal's console text as reason; *refusal, when given, gets the parts.
Status CheckTrustedFile(const std::string& path, TrustRefusal* refusal = nullptr);

// The same for a folder: the place where trusted files are written.
Status CheckTrustedFolder(const std::string& path, TrustRefusal* refusal = nullptr);

}  // namespace trova
