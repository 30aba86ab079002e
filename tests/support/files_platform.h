// The operating-system side of the test file helpers (files.h): one
// implementation file per platform. Test-only; not thread-safe.
#pragma once

#include <optional>
#include <string>

namespace trova::testkit::files_platform {

// The scratch root to use when the build tree's own lies below a folder
// that others can write.
std::string FallbackScratchRoot();

// Makes `path` (readable by all, writable by its owner) when missing;
// throws when it cannot.
void MakeSharedFolder(const std::string& path);

// Makes a new private folder whose name starts with `prefix` and returns
// its path; throws when it cannot.
std::string MakeUniqueFolder(const std::string& prefix);

// Replaces the file with `bytes`, with the Unix permission bits `mode`; on
// Windows a new file whose access list is private (mode without group and
// other bits) or readable by the Users group. Throws when it cannot.
void WriteWithMode(const std::string& path, const std::string& bytes, unsigned mode);

// Sets the environment variable, or removes it with nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace trova::testkit::files_platform
