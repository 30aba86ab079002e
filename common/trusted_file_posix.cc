#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/trusted_file.h"

namespace trova {
namespace {

// As many links as the kernel follows in one path lookup.
constexpr int kMaxLinks = 40;

enum class Wanted { kFile, kFolder };

// Pushes the parts of `path` onto `pending` so that the first part is
// popped first; empty parts and "." are left out.
void PushParts(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending->push_back(std::move(*it));
}

std::string ParentOf(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

bool Refuse(TrustRefusal* out, TrustProblem problem, const std::string& part) {
  out->problem = problem;
  out->part = part;
  return false;
}

// The owner rule for every part, the write rule for everything but links
// (whose own permission bits mean nothing).
bool Acceptable(const std::string& part, const struct stat& st, TrustRefusal* out) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    out->owner = st.st_uid;
    return Refuse(out, TrustProblem::kForeignOwner, part);
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    out->mode = st.st_mode & 07777;
    return Refuse(out, TrustProblem::kWritable, part);
  }
  return true;
}

// Walks `path` from the root folder as the kernel would resolve it, judging
// every folder, link and the final part on the way.
bool Walk(const std::string& path, Wanted wanted, TrustRefusal* out) {
  if (path.empty() || path[0] != '/') return Refuse(out, TrustProblem::kNotAbsolute, path);
  struct stat st {};
  std::string current = "/";
  if (::lstat("/", &st) != 0) {
    out->errorNumber = errno;
    return Refuse(out, TrustProblem::kUnreadable, current);
  }
  if (!Acceptable(current, st, out)) return false;
  std::vector<std::string> pending;
  PushParts(path, &pending);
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
    if (next.back() != '/') next += '/';
    next += name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return Refuse(out, TrustProblem::kMissing, next);
      if (errno == ENOTDIR) return Refuse(out, TrustProblem::kNotFolder, current);
      out->errorNumber = errno;
      return Refuse(out, TrustProblem::kUnreadable, next);
    }
    if (!Acceptable(next, st, out)) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Refuse(out, TrustProblem::kTooManyLinks, path);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) {
        out->errorNumber = errno;
        return Refuse(out, TrustProblem::kUnreadable, next);
      }
      target.resize(static_cast<size_t>(n));
      // The link's target takes the link's place; an absolute one starts
      // again at the root folder, which is already judged.
      if (!target.empty() && target[0] == '/') current.erase(1);  // "/" stays
      PushParts(target, &pending);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      current = next;
      continue;
    }
    if (!pending.empty()) return Refuse(out, TrustProblem::kNotFolder, next);
    if (wanted == Wanted::kFile && S_ISREG(st.st_mode)) return true;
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

Status CheckTrustedFile(const std::string& path, TrustRefusal* refusal) {
  return Check(path, Wanted::kFile, refusal);
}

Status CheckTrustedFolder(const std::string& path, TrustRefusal* refusal) {
  return Check(path, Wanted::kFolder, refusal);
}

}  // namespace trova
