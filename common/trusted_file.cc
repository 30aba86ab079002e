#include "common/trusted_file.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_security.h"
#include "common/text_table.h"
#include "common/trusted_file_platform.h"

namespace trova {
namespace {

namespace platform = trust_platform;
using platform::PartKind;

// As many links as the Linux kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

enum class Wanted { kFile, kFolder };

// Texts per problem that read the same on every platform; %P is the part
// that failed. The platform's rows (trusted_file_<platform>.cc) name its
// own terms: %M the permission bits and %U the owner's uid on POSIX, %A the
// account and %R the right on Windows.
constexpr PairedText<TrustProblem> kSharedTexts[] = {
    {TrustProblem::kMissing, "%P nao existe", "%P não existe"},
    {TrustProblem::kUnreadable, "nao foi possivel examinar %P", "não foi possível examinar %P"},
    {TrustProblem::kNotFolder, "%P nao eh uma pasta", "%P não é uma pasta"},
    {TrustProblem::kNotRegular, "%P nao eh um arquivo comum", "%P não é um arquivo comum"},
    {TrustProblem::kTooManyLinks, "o caminho %P passa por links simbolicos demais",
     "o caminho %P passa por links simbólicos demais"},
};

bool IsPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The account a Windows refusal names: its name and SID, or the SID alone
// when the system has no name for it or, in a log line, when the name has
// letters beyond ASCII.
std::string AccountText(const TrustRefusal& r, bool forLog) {
  if (r.account.empty() || (forLog && !IsPrintableAscii(r.account))) return r.sid;
  return r.account + " (" + r.sid + ")";
}

std::string Expand(const char* pattern, const TrustRefusal& r, bool forLog) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", r.mode & 07777);
  return FillPattern(pattern, {{'P', r.part},
                               {'M', mode},
                               {'U', std::to_string(r.owner)},
                               {'A', AccountText(r, forLog)},
                               {'R', WriteRightName(r.rights, forLog)}});
}

const PairedText<TrustProblem>& TextOf(TrustProblem problem) {
  for (const PairedText<TrustProblem>& row : platform::PlatformTexts()) {
    if (row.key == problem) return row;
  }
  const PairedText<TrustProblem>* row = FindPairedText(kSharedTexts, problem);
  return row != nullptr ? *row : kSharedTexts[0];  // unreachable: every problem has its row
}

bool IsSeparator(char c) {
  return platform::Separators().find(c) != std::string_view::npos;
}

// Pushes the parts of `path` onto `pending` so that the first part is
// popped first; empty parts and "." are left out.
void PushParts(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending->push_back(std::move(*it));
}

// The folder that holds `folder`; a root is its own parent.
std::string ParentOf(const std::string& folder) {
  const size_t root = platform::RootLength(folder);
  const size_t separator = folder.find_last_of(platform::Separators());
  if (separator == std::string::npos || separator < root) return folder.substr(0, root);
  return folder.substr(0, separator);
}

bool Refuse(TrustRefusal* out, TrustProblem problem, const std::string& part) {
  out->problem = problem;
  out->part = part;
  return false;
}

// Walks `path` from its root as the system would resolve it, judging every
// folder, link and the final part on the way.
bool Walk(const std::string& path, Wanted wanted, TrustRefusal* out) {
  const size_t rootLength = platform::RootLength(path);
  if (rootLength == 0) return Refuse(out, TrustProblem::kNotAbsolute, path);
  const std::string root = platform::RootOf(path);
  PartKind kind = PartKind::kOther;
  if (!platform::Examine(root, &kind, out)) return false;
  std::string current = root;
  std::vector<std::string> pending;
  PushParts(std::string_view(path).substr(rootLength), &pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      // `current` has no link in it any more, so its parent is the real one
      // (and was judged on the way down).
      current = ParentOf(current);
      continue;
    }
    std::string next = current;
    if (!IsSeparator(next.back())) next += platform::Separators().front();
    next += name;
    if (!platform::Examine(next, &kind, out)) return false;
    if (kind == PartKind::kLink) {
      if (++links > kMaxLinks) return Refuse(out, TrustProblem::kTooManyLinks, path);
      std::string target;
      if (!platform::ReadLink(next, &target, out)) return false;
      // The link's target takes the link's place; an absolute one starts
      // again at its root, judged already when it is the walk's own.
      const size_t targetRoot = platform::RootLength(target);
      if (targetRoot != 0) {
        current = platform::RootOf(target);
        if (current != root && !platform::Examine(current, &kind, out)) return false;
      }
      PushParts(std::string_view(target).substr(targetRoot), &pending);
      continue;
    }
    if (kind == PartKind::kFolder) {
      current = next;
      continue;
    }
    if (!pending.empty()) return Refuse(out, TrustProblem::kNotFolder, next);
    if (wanted == Wanted::kFile && kind == PartKind::kFile) return true;
    return Refuse(
        out, wanted == Wanted::kFile ? TrustProblem::kNotRegular : TrustProblem::kNotFolder, next);
  }
  // The walk ended on a folder.
  if (wanted == Wanted::kFolder) return true;
  return Refuse(out, TrustProblem::kNotRegular, current);
}

Status Check(const std::string& path, Wanted wanted, TrustRefusal* refusal) {
  TrustRefusal found;
  if (Walk(path, wanted, &found)) return Status::Ok();
  Status refused = Status::Invalid(path, found.ForConsole());
  if (refusal != nullptr) *refusal = std::move(found);
  return refused;
}

}  // namespace

// The log takes only the error's number: its text may be translated and
// carry accents, which log lines never do.
std::string TrustRefusal::ForLog() const {
  std::string text = Expand(TextOf(problem).log, *this, true);
  if (problem == TrustProblem::kUnreadable) {
    text += " (" + platform::ErrorDetail(errorNumber, true) + ")";
  }
  return text;
}

std::string TrustRefusal::ForConsole() const {
  std::string text = Expand(TextOf(problem).console, *this, false);
  if (problem == TrustProblem::kUnreadable) {
    text += " (" + platform::ErrorDetail(errorNumber, false) + ")";
  }
  return text;
}

Status CheckTrustedFile(const std::string& path, TrustRefusal* refusal) {
  return Check(path, Wanted::kFile, refusal);
}

Status CheckTrustedFolder(const std::string& path, TrustRefusal* refusal) {
  return Check(path, Wanted::kFolder, refusal);
}

}  // namespace trova
