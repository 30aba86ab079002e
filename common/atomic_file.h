// Small file helpers over the platform (one implementation file per platform).
#pragma once

#include <string>
#include <string_view>

namespace trova {

// Reads a whole regular file; false when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::string* content);

// True when something exists at `path` (even if it cannot be read).
bool FileExists(const std::string& path);

// Writes `content` to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, then flushes the folder. An existing file keeps
// its permission bits; a new one gets `newFileMode`. On failure the old file
// is untouched and the temporary file is removed.
bool ReplaceFileAtomically(const std::string& path, std::string_view content,
                           unsigned newFileMode);

// Permission bits of a file (e.g. 0600); false when it cannot be examined.
bool FileMode(const std::string& path, unsigned* mode);

}  // namespace trova
