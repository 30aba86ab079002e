// Small file helpers over the platform (one implementation file per platform).
// Every failure keeps its cause (see status.h): the errno of the call that
// failed, with the path as context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace trova {

// The most a settings or deployment file may hold: far above any real one,
// low enough that a wrong file cannot fill the memory.
inline constexpr size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Reads a whole regular file of at most `maxBytes`. Fails when it cannot be
// opened or read, is not a regular file (a FIFO or a device is refused
// without waiting for a writer) or is larger than `maxBytes`.
Status ReadFileBytes(const std::string& path, std::string* content,
                     size_t maxBytes = kMaxConfigFileBytes);

// Who may read a file the programs write; its owner is the program's user.
enum class FileAccess {
  // The owner alone (POSIX: mode 0600; Windows: the owner, SYSTEM and the
  // Administrators group, nobody else): settings, secrets, flags.
  kPrivate,
  // Everyone may read it, only the owner change it (POSIX: 0644; Windows:
  // also Users may read): CA certificates.
  kReadableByAll,
};

// How the platform decides who may read a file: what a person is told to
// do when a private file is not.
enum class PrivacyRules {
  kUnixModes,          // permission bits (owner only: 0600)
  kWindowsAccessList,  // the access list (only SYSTEM, Administrators and the owner)
};
PrivacyRules PlatformPrivacyRules();

// What the platform tells of a path (the path itself, not what a symlink
// names), in terms that mean the same on every platform.
struct FileFacts {
  bool symlink = false;
  bool regular = false;
  // Owned by the program's side: POSIX, the user the process acts as (root
  // for the service); Windows, the account the process runs as, SYSTEM or
  // the Administrators group (an elevated administrator's new files belong
  // to the group).
  bool ownedBySelf = false;
  // Someone beyond the owner may read or change it (POSIX: any group or
  // others permission bit; Windows: an entry that allows Everyone, Users or
  // Authenticated Users anything, or no access list at all).
  bool othersHaveAccess = false;
  int64_t modifiedAt = 0;  // seconds since the epoch
};
Status FileFactsOf(const std::string& path, FileFacts* facts);

// True when something exists at `path` (even if it cannot be read).
bool FileExists(const std::string& path);

// Removes the file (or symlink) at `path`, not a folder.
Status RemoveFile(const std::string& path);

// Writes `content` to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, then flushes the folder. An existing file keeps
// its permissions (and, where allowed, its owner); a new one gets
// `newFileAccess`. On failure the old file is untouched and the temporary
// file is removed.
Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                             FileAccess newFileAccess);

// The same, but the file always ends with `access` and the process's user as
// owner, whatever the file it replaces had (files whose permissions and
// owner are part of what makes them trustworthy).
Status WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access);

// Writes `content` to a temporary file in the same folder with `access`,
// flushes it and only then gives it the name `path`, never over anything
// already there: when something exists under the name (even a link or one
// that appeared meanwhile) it is left untouched and the result's errno is
// EEXIST. A reader never sees the file half written. On failure the
// temporary file is removed.
Status CreateFileAtomically(const std::string& path, std::string_view content, FileAccess access);

// Creates the folder at `path` (its parent must exist) for the access of
// the files it will hold: only the owner (POSIX 0700) or everyone may read
// and list it, only the owner change it (POSIX 0755, whatever the umask;
// Windows: the DACL a new file of that access gets). Something already
// there under the name is left as it is and is no error: the caller checks
// what it found (trusted_file.h).
Status CreateFolder(const std::string& path, FileAccess access);

// Flag files: empty files whose presence and modification time are the
// message. Only a regular file owned by the effective user counts; anything
// else in their place (a symlink, a folder, another user's file) is refused
// and left alone, so nobody else can plant the flag.
//
// Creates the flag, private, never through a symlink; when this user's flag
// is there already, renews its modification time instead.
Status CreateOwnFlagFile(const std::string& path);
// Removes this user's flag: `*existed` tells whether there was one.
Status RemoveOwnFlagFile(const std::string& path, bool* existed);

}  // namespace trova
