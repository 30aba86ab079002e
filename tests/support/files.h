// Files in tests: a private temporary folder per object, whole-file reads and
// writes, a scoped environment variable, and running a piece of a test
// without root's power over permissions. Test-only; not thread-safe (tests
// set these up on the main thread before starting any thread of their own).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trova::testkit {

// The folder below which test folders are made: the build's scratch folder
// (TROVA_TEST_SCRATCH_DIR), made 0755 when missing. Not /tmp: the programs
// refuse a CA file below a folder that others can write, and anyone may
// create names in /tmp, so the certificates the tests make must lie below
// folders that only root can write (the build tree's, normally).
std::string ScratchRoot();

// A fresh folder below ScratchRoot() (mode 0700), removed with everything in
// it when the object goes away; throws when it cannot be made. Unique per
// process and call, so tests may run in parallel.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file with `bytes` and gives it `mode`; throws when it cannot.
void WriteBytes(const std::string& path, const std::string& bytes, unsigned mode = 0600);
// The whole file; nullopt when it cannot be opened.
std::optional<std::string> ReadBytes(const std::string& path);

// A key's value as the programs read it: "" for a missing file, section or
// key; for a file that cannot be read, a text naming the cause (so that a
// comparison with a value fails and says why).
std::string IniValue(const std::string& path, std::string_view section, std::string_view key);
// The permission bits of the file, or 0xFFFFFFFF when it does not exist.
unsigned ModeOf(const std::string& path);

// Sets (or, with nullopt, removes) an environment variable for the lifetime
// of the object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What RunUnprivileged gives when "nobody" cannot reach the folder; the
// caller skips its test then.
inline constexpr char kCannotRunUnprivileged[] = "cannot run unprivileged here";

// Runs `body` without root's power to bypass permissions: directly when the
// process is not root, else in a forked child that hands `folder` (and what
// is in it) to the user "nobody" (65534) and drops to that user. `body`
// returns an empty text when all is well, else what went wrong; the same
// text comes back to the caller.
std::string RunUnprivileged(const std::string& folder, const std::function<std::string()>& body);

}  // namespace trova::testkit
