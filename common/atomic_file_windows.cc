#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "common/atomic_file.h"
#include "common/file_security.h"
#include "common/text.h"
#include "common/windows_security.h"
#include "common/windows_util.h"

namespace trova {

PrivacyRules PlatformPrivacyRules() {
  return PrivacyRules::kWindowsAccessList;
}

namespace {

using win::ErrnoOf;
using win::Handle;

std::wstring Wide(const std::string& path) {
  return win::WideFromNarrow(path);
}

Status WindowsError(const std::string& context, DWORD error = GetLastError()) {
  return Status::PosixError(context, ErrnoOf(error));
}

// The security descriptor a new file gets: full control for its owner (the
// process's default owner: its account, or the Administrators group for an
// elevated administrator), SYSTEM and the Administrators group, and nothing
// for anyone else (a protected DACL: nothing is inherited from the folder),
// which is what FileFactsOf calls private; readable by all adds read access
// for Users.
class NewFileSecurity {
 public:
  explicit NewFileSecurity(FileAccess access) {
    const wchar_t* sddl = access == FileAccess::kPrivate
                              ? L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)"
                              : L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_,
                                                         nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~NewFileSecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  NewFileSecurity(const NewFileSecurity&) = delete;
  NewFileSecurity& operator=(const NewFileSecurity&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// 100 ns units since 1601-01-01 as seconds since the Unix epoch, which is
// 11644473600 s later.
int64_t UnixSeconds(int64_t fileTime) {
  return fileTime / 10000000LL - 11644473600LL;
}

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// What becomes of a file already at the target's name.
enum class Existing { kKeepItsAccess, kReplace, kLeave };

// Renames `from` to `to`, written through to the disk, over a file already
// there unless `atTarget` says to leave it (then the rename fails with
// ERROR_ALREADY_EXISTS); *error is ERROR_SUCCESS or the failure. A reader of
// the settings file may hold it open for a moment (the programs open it
// with delete sharing, so this is rare): the rename is tried again for about
// a second.
void MoveOver(const std::wstring& from, const std::wstring& to, Existing atTarget, DWORD* error) {
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (atTarget == Existing::kLeave ? 0 : MOVEFILE_REPLACE_EXISTING);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
      *error = ERROR_SUCCESS;
      return;
    }
    *error = GetLastError();
    const bool busy = *error == ERROR_SHARING_VIOLATION || *error == ERROR_ACCESS_DENIED ||
                      *error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt >= 20) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status Replace(const std::string& path, std::string_view content, FileAccess access,
               Existing atTarget) {
  const std::wstring target = Wide(path);
  std::random_device random;
  std::wstring temporary;
  NewFileSecurity security(access);
  if (!security.ok()) return WindowsError(path);
  // An existing file's access list carries over to its replacement. It is
  // given when the temporary file is created, not set afterwards: the file
  // never exists with other rights, and wine maps only a creation's list
  // faithfully onto the Unix mode bits.
  SECURITY_ATTRIBUTES* attributes = security.attributes();
  SECURITY_ATTRIBUTES kept{};
  PSECURITY_DESCRIPTOR existing = nullptr;
  if (atTarget == Existing::kKeepItsAccess &&
      GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &existing) == ERROR_SUCCESS) {
    kept.nLength = sizeof kept;
    kept.lpSecurityDescriptor = existing;
    attributes = &kept;
  }
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 10 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = target + L"." + std::to_wstring(random() % 1000000);
    created = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  const DWORD createError = GetLastError();
  if (existing != nullptr) LocalFree(existing);
  if (created == INVALID_HANDLE_VALUE) return WindowsError(path, createError);
  DWORD failure = ERROR_SUCCESS;
  {
    Handle file(created);
    if (failure == ERROR_SUCCESS && !WriteAll(file.get(), content)) failure = GetLastError();
    if (failure == ERROR_SUCCESS && !FlushFileBuffers(file.get())) failure = GetLastError();
  }
  if (failure == ERROR_SUCCESS) MoveOver(temporary, target, atTarget, &failure);
  if (failure != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return WindowsError(path, failure);
  }
  return Status::Ok();
}

}  // namespace

Status ReadFileBytes(const std::string& path, std::string* content, size_t maxBytes) {
  content->clear();
  // Shared for reading, writing and deleting: the manager may replace the
  // file while the service reads it; the reader keeps the old one.
  Handle file(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return WindowsError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Status::Invalid(path, "não é um arquivo comum");
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return Status::Invalid(path, "arquivo grande demais");
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      content->clear();
      return WindowsError(path);
    }
    if (n == 0) break;
    content->append(buf, n);
    if (content->size() > maxBytes) {  // grew while being read
      content->clear();
      return Status::Invalid(path, "arquivo grande demais");
    }
  }
  return Status::Ok();
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The path itself, through one handle that never follows a link: its kind
// and its security come from the same object.
Status FileFactsOf(const std::string& path, FileFacts* facts) {
  win::PathFacts found;
  const DWORD read = win::ReadPathFacts(Wide(path), &found);
  if (read != ERROR_SUCCESS) return WindowsError(path, read);
  facts->symlink = found.IsLink();
  facts->regular = found.onDisk && !facts->symlink && !found.IsFolder();
  facts->modifiedAt = UnixSeconds(found.lastWrite);
  facts->ownedBySelf = IsOwnAccount(found.security.ownerSid, win::ProcessUserSid());
  facts->othersHaveAccess = OpenToOthers(found.security);
  return Status::Ok();
}

Status CreateOwnFlagFile(const std::string& path) {
  const std::wstring wide = Wide(path);
  NewFileSecurity security(FileAccess::kPrivate);
  if (!security.ok()) return WindowsError(path);
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT never goes through a link:
  // one in the way makes the creation fail and is looked at below.
  Handle created(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (created.ok()) return Status::Ok();
  if (GetLastError() != ERROR_FILE_EXISTS) return WindowsError(path);
  FileFacts facts;
  if (Status found = FileFactsOf(path, &facts); !found.ok()) return found;
  if (facts.symlink) return Status::Invalid(path, "é um link simbólico");
  if (!facts.regular) return Status::Invalid(path, "não é um arquivo comum");
  if (!facts.ownedBySelf) return Status::Invalid(path, "pertence a outro usuário");
  // This user's flag already: its time is renewed.
  Handle existing(CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!existing.ok()) return WindowsError(path);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(existing.get(), nullptr, nullptr, &now)) return WindowsError(path);
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  return DeleteFileW(Wide(path).c_str()) ? Status::Ok() : WindowsError(path);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                             FileAccess newFileAccess) {
  return Replace(path, content, newFileAccess, Existing::kKeepItsAccess);
}

Status WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  return Replace(path, content, access, Existing::kReplace);
}

Status CreateFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  return Replace(path, content, access, Existing::kLeave);
}

Status CreateFolder(const std::string& path, FileAccess access) {
  NewFileSecurity security(access);
  if (!security.ok()) return WindowsError(path);
  if (CreateDirectoryW(Wide(path).c_str(), security.attributes())) return Status::Ok();
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS ? Status::Ok() : WindowsError(path, error);
}

}  // namespace trova
