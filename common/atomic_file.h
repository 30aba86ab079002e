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

// What lstat tells of a path (the path itself, not what a symlink names).
struct FileFacts {
  unsigned mode = 0;   // permission bits, e.g. 0600
  unsigned owner = 0;  // user id
  bool symlink = false;
  bool regular = false;
  int64_t modifiedAt = 0;  // seconds since the epoch
};
Status FileFactsOf(const std::string& path, FileFacts* facts);

// The user the process acts as (root for the service).
unsigned EffectiveUserId();

// True when something exists at `path` (even if it cannot be read).
bool FileExists(const std::string& path);

// Writes `content` to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, then flushes the folder. An existing file keeps
// its permission bits; a new one gets `newFileMode`. On failure the old file
// is untouched and the temporary file is removed.
Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                             unsigned newFileMode);

// The same, but the file always ends with `mode` and the process's user as
// owner, whatever the file it replaces had (files whose mode and owner are
// part of what makes them trustworthy).
Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

// Flag files: empty files whose presence and modification time are the
// message. Only a regular file owned by the effective user counts; anything
// else in their place (a symlink, a folder, another user's file) is refused
// and left alone, so nobody else can plant the flag.
//
// Creates the flag with `mode`, never through a symlink; when this user's
// flag is there already, renews its modification time instead.
Status CreateOwnFlagFile(const std::string& path, unsigned mode);
// Removes this user's flag: `*existed` tells whether there was one.
Status RemoveOwnFlagFile(const std::string& path, bool* existed);

// Permission bits of a file (e.g. 0600).
Status FileMode(const std::string& path, unsigned* mode);

}  // namespace trova
