// The outcome of an operation on files or the system: success, or what was
// being done and why it failed (the errno, or a refusal of our own). Failures
// keep their cause so that the tools and the manager can say why a write did
// not happen, not only that it did not.
//
// A plain value type; copy it freely. Thread-safe as any value.
#pragma once

#include <string>
#include <string_view>

namespace trova {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Ok() { return {}; }
  // `context` names what was being done or the file concerned; `err` is the
  // errno that the system call left.
  static Status PosixError(std::string context, int err);
  // A refusal that is not a system error (bad value, wrong kind of file).
  static Status Invalid(std::string context, std::string reason);

  bool ok() const { return kind_ == Kind::kOk; }
  // The errno of a system failure; 0 for success and for refusals.
  int errorNumber() const { return errno_; }
  const std::string& context() const { return context_; }
  // "<context>: <reason>" (the reason is strerror's text for a system
  // error); "" for success.
  std::string ToString() const;
  // Only the reason (no context); "" for success.
  std::string Reason() const;

 private:
  enum class Kind { kOk, kPosix, kInvalid };
  Kind kind_ = Kind::kOk;
  int errno_ = 0;
  std::string context_;
  std::string reason_;
};

}  // namespace trova
