/*
 * Builds failures and words them on demand: each factory fills only its own kind's fields, and the
 * text is made from the errno or stored reason when asked for.
 */
#include "common/status.h"

#include <system_error>
#include <utility>

namespace trova {

Status Status::PosixError(std::string context, int err) {
  Status s;
  s.kind_ = Kind::kPosix;
  // ok() looks at the kind alone, so err 0 still counts as a failure.
  s.errno_ = err;
  s.context_ = std::move(context);
  return s;
}

Status Status::Invalid(std::string context, std::string reason) {
  Status s;
  s.kind_ = Kind::kInvalid;
  s.context_ = std::move(context);
  s.reason_ = std::move(reason);
  return s;
}

std::string Status::Reason() const {
  switch (kind_) {
    case Kind::kOk:
      return {};
    case Kind::kPosix:
      return std::error_code(errno_, std::generic_category()).message();
    case Kind::kInvalid:
      return reason_;
  }
  return {};
}

std::string Status::ToString() const {
  if (ok()) return {};
  // Avoids a leading ": " when no context was given.
  if (context_.empty()) return Reason();
  return context_ + ": " + Reason();
}

}  // namespace trova
