#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/trusted_file_platform.h"

namespace trova::trust_platform {
namespace {

// %M is the part's permission bits, %U its owner's uid.
constexpr PairedText<TrustProblem> kTexts[] = {
    {TrustProblem::kNotAbsolute, "o caminho %P nao comeca na pasta raiz (/)",
     "o caminho %P não começa na pasta raiz (/)"},
    {TrustProblem::kForeignOwner, "%P pertence a outro usuario (uid %U), nao ao root",
     "%P pertence a outro usuário (uid %U), não ao root"},
    {TrustProblem::kWritable, "outros usuarios podem alterar %P (permissao %M)",
     "outros usuários podem alterar %P (permissão %M)"},
};

bool Refuse(TrustRefusal* out, TrustProblem problem, const std::string& part) {
  out->problem = problem;
  out->part = part;
  return false;
}

// The folder that holds `part`.
std::string ParentOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : part.substr(0, slash);
}

// The owner rule for every part, the write rule for everything but links
// (whose own permission bits mean nothing). On a file system with ACLs the
// group bits show the ACL mask, so a write grant to another user shows up
// there too.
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

}  // namespace

std::string_view Separators() {
  return "/";
}

size_t RootLength(std::string_view path) {
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string RootOf(std::string_view) {
  return "/";
}

bool Examine(const std::string& part, PartKind* kind, TrustRefusal* out) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) {
    if (errno == ENOENT) return Refuse(out, TrustProblem::kMissing, part);
    if (errno == ENOTDIR) return Refuse(out, TrustProblem::kNotFolder, ParentOf(part));
    out->errorNumber = errno;
    return Refuse(out, TrustProblem::kUnreadable, part);
  }
  if (!Acceptable(part, st, out)) return false;
  *kind = S_ISLNK(st.st_mode)   ? PartKind::kLink
          : S_ISDIR(st.st_mode) ? PartKind::kFolder
          : S_ISREG(st.st_mode) ? PartKind::kFile
                                : PartKind::kOther;
  return true;
}

bool ReadLink(const std::string& link, std::string* target, TrustRefusal* out) {
  struct stat st {};
  const off_t size = ::lstat(link.c_str(), &st) == 0 ? st.st_size : 0;
  target->assign(static_cast<size_t>(size > 0 ? size : 4096) + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), target->data(), target->size());
  if (n < 0) {
    out->errorNumber = errno;
    return Refuse(out, TrustProblem::kUnreadable, link);
  }
  target->resize(static_cast<size_t>(n));
  return true;
}

std::span<const PairedText<TrustProblem>> PlatformTexts() {
  return kTexts;
}

std::string ErrorDetail(int error, bool forLog) {
  if (forLog) return "errno " + std::to_string(error);
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace trova::trust_platform
