/*
 * Loads the test domain controller's facts into a map and works on the controller through child
 * processes: ldapmodify for changes, ldapsearch for answers, base64 and md5sum for decoding and
 * ids. Both LDAP helpers take the address and the administrator's credentials from the SambaFacts
 * they are given, so the facts must be loaded first. Directory builds LDIF text and sends it
 * through DirectoryModify, which turns a failed tool run into an exception. Names and DNs go into
 * that text as they are, so callers pass values that need no LDIF or DN escaping.
 */
#include "tests/support/samba.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace trova::testkit {

std::string SambaFacts::Path() {
  // An empty SAMBA_DC_DIR counts as unset, so both give the default folder.
  const char* dir = std::getenv("SAMBA_DC_DIR");
  return std::string(dir != nullptr && *dir ? dir : "/tmp/trova-samba-dc") + "/facts.env";
}

SambaFacts::SambaFacts() {
  // A file that cannot be read counts as empty text: kv_ stays empty and ok() reports false
  // instead of the constructor throwing.
  std::istringstream in(ReadBytes(Path()).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line, so a value may hold more of them: "A=b=c" stores "b=c" under
    // "A". A line without '=' is skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The DC keeps its CA below /tmp, where the programs refuse a CA file
  // (anyone may create names there): the tests get a copy below the
  // scratch folder, written whole each time (the DC may have been made anew).
  auto ca = kv_.find("SAMBA_DC_CA_FILE");
  if (ca == kv_.end()) return;
  const std::optional<std::string> bytes = ReadBytes(ca->second);
  const std::string copy = ScratchRoot() + "/samba-dc-ca.pem";
  // The fact changes only after the copy is completely written; if reading or writing fails it
  // still names the DC's own file.
  if (bytes && WriteFileAtomically(copy, *bytes, FileAccess::kReadableByAll).ok())
    ca->second = copy;
}

std::string SambaFacts::Get(const std::string& key) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? std::string() : it->second;
}

Deployment TestDeployment(const SambaFacts& facts, int timeoutSeconds) {
  Deployment d;
  d.directoryCaFile = facts.Get("SAMBA_DC_CA_FILE");
  d.directoryTimeoutSeconds = timeoutSeconds;
  d.supportEmail = "suporte@orvane.example";
  return d;
}

void DirectoryModify(const SambaFacts& facts, const std::string& ldif) {
  RunOptions options;
  options.input = ldif;
  // The tool explains a failure on standard error; merging puts that text into r.out, which the
  // exception below carries along with the LDIF.
  options.mergeErrors = true;
  ProcessResult r =
      RunProcess({"ldapmodify", "-H", facts.Get("SAMBA_DC_LDAPI_URL"), "-x", "-D",
                  facts.Get("SAMBA_DC_ADMIN_USER"), "-w", facts.Get("SAMBA_DC_ADMIN_PASSWORD")},
                 options);
  if (r.exitCode != 0) throw std::runtime_error("ldapmodify failed: " + r.out + "\n" + ldif);
}

std::vector<std::string> LdapsearchValues(const SambaFacts& facts,
                                          const std::vector<std::string>& arguments,
                                          const std::string& attribute) {
  // The parsing below takes one line as one value, so ldif-wrap=no is needed: a folded long DN
  // would lose its tail. -LLL leaves out comments and the version line.
  std::vector<std::string> argv = {"ldapsearch",
                                   "-LLL",
                                   "-o",
                                   "ldif-wrap=no",
                                   "-x",
                                   "-H",
                                   facts.Get("SAMBA_DC_LDAPI_URL"),
                                   "-D",
                                   facts.Get("SAMBA_DC_ADMIN_USER"),
                                   "-w",
                                   facts.Get("SAMBA_DC_ADMIN_PASSWORD")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunOptions merged;
  merged.mergeErrors = true;
  ProcessResult r = RunProcess(argv, merged);
  if (r.exitCode != 0) throw std::runtime_error("ldapsearch failed: " + r.out);
  // The two prefixes cannot match the same line: "member:: eA==" has a second colon where "member:
  // " needs a space. The comparison is case-sensitive, so `attribute` must be spelled as
  // ldapsearch prints it.
  const std::string plain = attribute + ": ";
  const std::string encoded = attribute + ":: ";
  std::vector<std::string> values;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(encoded, 0) == 0) {
      // Values that are not plain ASCII come base64-encoded.
      RunOptions decode;
      decode.input = line.substr(encoded.size());
      values.push_back(RunProcess({"base64", "-d"}, decode).out);
    } else if (line.rfind(plain, 0) == 0) {
      values.push_back(line.substr(plain.size()));
    }
  }
  return values;
}

std::vector<std::string> MemberValuesByLdapsearch(const SambaFacts& facts, const std::string& dn) {
  // Base scope with a filter that matches any entry reads just the group itself; a group without
  // members gives an empty vector.
  return LdapsearchValues(facts, {"-s", "base", "-b", dn, "(objectClass=*)", "member"}, "member");
}

std::string Md5SumId(const std::string& bytes) {
  RunOptions options;
  options.input = bytes;
  ProcessResult r = RunProcess({"md5sum"}, options);
  // md5sum prints 32 hexadecimal digits before the file name, so shorter output holds no digest
  // and the id is empty.
  if (r.exitCode != 0 || r.out.size() < 32) return "";
  // Index 1 skips the first digit. Empty input has the MD5 d41d8cd98f00b204e9800998ecf8427e and so
  // gives "A41d8cd98f00b20", 15 characters.
  return "A" + r.out.substr(1, 14);
}

std::string IndependentHsmId(const std::string& logon) {
  std::string lower = logon;
  // Bytes outside A to Z stay as they are, accented UTF-8 letters included, so the result does not
  // depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Md5SumId(lower);
}

std::string UniqueTag() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char buf[32];
  // A width in the format is only a minimum, so the masks are what hold the tag to 5 + 2 + 3
  // digits. Process 4660 (0x1234) gets "0123401" and three random digits on its first call. The
  // counter part repeats after 256 calls, and from then on the random digits tell the tags apart.
  std::snprintf(buf, sizeof buf, "%05x%02x%03x", static_cast<unsigned>(::getpid()) & 0xFFFFFu,
                ++counter & 0xFFu, static_cast<unsigned>(rd()) & 0xFFFu);
  return buf;
}

TestUser Directory::AddUser(const std::string& cn, const std::string& logon) {
  TestUser u;
  u.cn = cn;
  u.logon = logon;
  u.dn = "CN=" + cn + "," + facts_.Get("SAMBA_DC_TEST_OU");
  u.hsmId = IndependentHsmId(logon);
  // The empty line at the end closes the LDIF record.
  DirectoryModify(facts_, "dn: " + u.dn + "\nchangetype: add\nobjectClass: user\nsAMAccountName: " +
                              logon + "\n\n");
  return u;
}

std::string Directory::AddGroup(const std::string& cn, const std::vector<std::string>& memberDns) {
  std::string dn = "CN=" + cn + "," + facts_.Get("SAMBA_DC_TEST_OU");
  std::string ldif = "dn: " + dn + "\nchangetype: add\nobjectClass: group\n";
  // An empty memberDns adds no member lines, which creates the group without members.
  for (const auto& m : memberDns) ldif += "member: " + m + "\n";
  DirectoryModify(facts_, ldif + "\n");
  return dn;
}

void Directory::AddMember(const std::string& groupDn, const std::string& memberDn) {
  // The "-" line ends this one change to the attribute and the empty line ends the record;
  // existing members stay, since the change adds a value and does not replace the list.
  DirectoryModify(facts_, "dn: " + groupDn +
                              "\nchangetype: modify\nadd: member\nmember: " + memberDn + "\n-\n\n");
}

void Directory::RemoveMember(const std::string& groupDn, const std::string& memberDn) {
  DirectoryModify(facts_, "dn: " + groupDn + "\nchangetype: modify\ndelete: member\nmember: " +
                              memberDn + "\n-\n\n");
}

void Directory::Delete(const std::string& dn) {
  DirectoryModify(facts_, "dn: " + dn + "\nchangetype: delete\n\n");
}

}  // namespace trova::testkit
