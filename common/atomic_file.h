// Small file helpers over the platform (one implementation file per platform).
// Every failure keeps its cause (see status.h): the errno of the call that
// failed, with the path as context.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace trova {

// Reads a whole regular file. Fails when it cannot be opened or read, or is
// not a regular file.
Status ReadFileBytes(const std::string& path, std::string* content);

// True when something exists at `path` (even if it cannot be read).
bool FileExists(const std::string& path);

// Writes `content` to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, then flushes the folder. An existing file keeps
// its permission bits; a new one gets `newFileMode`. On failure the old file
// is untouched and the temporary file is removed.
Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                             unsigned newFileMode);

// Removes a flag file that this process's user created: `*existed` tells
// whether there was one. Anything but a regular file owned by the effective
// user (a symlink, a folder, another user's file) is refused and left alone,
// so nobody else can plant the flag.
Status RemoveOwnFlagFile(const std::string& path, bool* existed);

// Permission bits of a file (e.g. 0600).
Status FileMode(const std::string& path, unsigned* mode);

}  // namespace trova
