/*
 * Builds the request for one window of a member list and checks the answer against it.
 * ReadMemberWindow starts from an invalid window and marks it valid only once the answer fits; its
 * next is the first of the following request, until last is set. IsDirectoryUser separately sorts
 * members by objectClass.
 */
#include "service/group/member_range.h"

#include <charconv>

#include "common/text.h"

namespace trova {
namespace {

bool ParseNumber(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size() && *out >= 0;
}

}  // namespace

std::string MemberWindowAttribute(int64_t first, int step) {
  // Both ends are inclusive: first 1500 with step 1500 asks for 1500-2999.
  return "member;range=" + std::to_string(first) + "-" + std::to_string(first + step - 1);
}

MemberWindow ReadMemberWindow(const LdapEntry& entry, int64_t first, int step) {
  MemberWindow w;
  static constexpr std::string_view kRanged = "member;range=";
  for (const LdapAttribute& a : entry.attributes) {
    if (AsciiEqualsIgnoreCase(a.name, "member")) {
      // The whole list at once: only an answer to the first window.
      w.valid = first == 0;
      w.last = true;
      w.values = &a.values;
      return w;
    }
    if (a.name.size() <= kRanged.size() ||
        !AsciiEqualsIgnoreCase(std::string_view(a.name).substr(0, kRanged.size()), kRanged)) {
      continue;
    }
    std::string_view range = std::string_view(a.name).substr(kRanged.size());
    size_t dash = range.find('-');
    int64_t low = 0;
    if (dash == std::string_view::npos || !ParseNumber(range.substr(0, dash), &low) ||
        low != first) {
      return w;
    }
    std::string_view high = range.substr(dash + 1);
    if (step > 0 && static_cast<int64_t>(a.values.size()) > step) return w;
    // Set before the upper end is checked, so a rejected window may carry values; valid must be
    // tested first.
    w.values = &a.values;
    if (high == "*") {
      w.valid = true;
      w.last = true;
      return w;
    }
    int64_t end = 0;
    // A range of 0-1499 must bring exactly 1500 values, and next then becomes 1500.
    if (!ParseNumber(high, &end) || end < low ||
        static_cast<int64_t>(a.values.size()) != end - low + 1) {
      return w;
    }
    w.valid = true;
    w.next = end + 1;
    return w;
  }
  w.valid = first == 0;
  w.last = true;
  return w;
}

bool IsDirectoryUser(const std::vector<std::string>& objectClasses) {
  bool user = false;
  for (const std::string& c : objectClasses) {
    // Returns at once, so computer wins even when user came earlier in the list.
    if (AsciiEqualsIgnoreCase(c, "computer")) return false;
    if (AsciiEqualsIgnoreCase(c, "user")) user = true;
  }
  return user;
}

}  // namespace trova
