/*
 * Checks names against one ASCII character set and resolves object names to an account and a name.
 * The slash is outside that set, so it can only act as the separator.
 */
#include "hsmsim/names.h"

namespace orvsim {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool AllNameChars(std::string_view s) {
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace

bool IsValidUserName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxUserName && AllNameChars(name);
}

bool ParseObjectName(std::string_view text, const std::string& sessionAccount, ObjectRef* out) {
  std::string_view account = sessionAccount;
  std::string_view name = text;
  // Splits at the first slash: "a/b/c" gives account "a" and name "b/c", refused for its slash,
  // and "/x" is refused for its empty account.
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    account = text.substr(0, slash);
    name = text.substr(slash + 1);
    if (!IsValidUserName(account)) return false;
  }
  if (name.empty() || name.size() > kMaxObjectName || !AllNameChars(name)) return false;
  out->account = std::string(account);
  out->name = std::string(name);
  return true;
}

}  // namespace orvsim
