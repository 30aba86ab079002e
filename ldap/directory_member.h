// One member of the watched group as the rest of the service sees it, and the
// ordered list of one cycle's members.
#pragma once

#include <string>
#include <vector>

namespace trova {

struct DirectoryMember {
  std::string logonName;   // sAMAccountName, narrowed, ASCII lower-cased
  std::string commonName;  // cn, narrowed, case as stored
  std::string hsmUserId;   // DeriveHsmUserId(logonName): 15 characters, or empty
};

// In the order the directory returns the members; no sorting, no removal of
// duplicates. A member that is not a user yields a record of three empty fields.
using MemberList = std::vector<DirectoryMember>;

}  // namespace trova
