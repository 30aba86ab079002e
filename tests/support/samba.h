// The shared Samba AD test domain controller (scripts/samba-dc.sh): its
// facts, changes to it as its administrator over the root-only LDAPI socket,
// and values computed by outside tools rather than by the code under test.
// Test-only; every tool runs as a child process, so nothing here links
// libldap.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/deployment.h"

namespace trova::testkit {

// KEY=VALUE lines of $SAMBA_DC_DIR/facts.env (default /tmp/trova-samba-dc).
// SAMBA_DC_CA_FILE names a copy of the DC's CA below ScratchRoot() (files.h),
// where the programs accept it; the DC's own file lies below /tmp.
class SambaFacts {
 public:
  SambaFacts();
  bool ok() const { return !kv_.empty(); }
  std::string Get(const std::string& key) const;  // empty when absent
  static std::string Path();

 private:
  std::map<std::string, std::string> kv_;
};

// A deployment for in-process directory tests: the DC's CA, the given time
// limit.
Deployment TestDeployment(const SambaFacts& facts, int timeoutSeconds = 30);

// ldapmodify as the domain administrator; throws with its output on failure.
void DirectoryModify(const SambaFacts& facts, const std::string& ldif);

// The values of `attribute` ("dn": the entries' names) that ldapsearch
// finds as the domain administrator with `arguments` (scope, base, filter,
// attributes), base64 values decoded, in the order of the answer; throws
// with its output when ldapsearch fails.
std::vector<std::string> LdapsearchValues(const SambaFacts& facts,
                                          const std::vector<std::string>& arguments,
                                          const std::string& attribute);

// The `member` values of a group as ldapsearch returns them, in the order of
// the answer.
std::vector<std::string> MemberValuesByLdapsearch(const SambaFacts& facts, const std::string& dn);

// "A" + hexadecimal digits 2..15 of the MD5 of the bytes, computed by the
// coreutils tool md5sum.
std::string Md5SumId(const std::string& bytes);
// The HSM user id of a logon name: Md5SumId of the ASCII-lower-cased name.
std::string IndependentHsmId(const std::string& logon);

// A short tag unique to this process and call, for object names: ten
// hexadecimal digits, so that "E" + tag + a short word still fits the
// 20 characters of a logon name.
std::string UniqueTag();

struct TestUser {
  std::string dn;
  std::string cn;
  std::string logon;  // as stored (mixed case)
  std::string hsmId;  // computed independently of the service's code
};

// Users and groups in the DC's test OU.
class Directory {
 public:
  explicit Directory(const SambaFacts& facts) : facts_(facts) {}
  TestUser AddUser(const std::string& cn, const std::string& logon);
  std::string AddGroup(const std::string& cn, const std::vector<std::string>& memberDns);
  void AddMember(const std::string& groupDn, const std::string& memberDn);
  void RemoveMember(const std::string& groupDn, const std::string& memberDn);
  void Delete(const std::string& dn);

 private:
  const SambaFacts& facts_;
};

}  // namespace trova::testkit
