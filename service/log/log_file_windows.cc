#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "common/os_basics.h"
#include "common/windows_util.h"
#include "service/log/log_file.h"

namespace trova::logfile {
namespace {

using win::ErrnoOf;
using win::Handle;

// The writers' lock is one byte far beyond any real end of the file.
// Windows byte-range locks are mandatory: a lock on the file's content would
// make the manager's log window fail its reads while a line is written,
// while a lock past the end keeps out only the next writer that asks for it
// (a second service instance, an administrator's tool).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffset = 0xFFFFFFFE;

OVERLAPPED LockPlace() {
  OVERLAPPED place{};
  place.Offset = kLockOffset;
  place.OffsetHigh = kLockOffsetHigh;
  return place;
}

// The open file under the writers' lock; released and closed when it goes.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(Handle file) : file_(std::move(file)) {}
  ~LockedFile() {
    if (!file_.ok()) return;
    // Closing would release the lock too, but only "when the system gets to
    // it"; the next line must find it free.
    OVERLAPPED place = LockPlace();
    UnlockFileEx(file_.get(), 0, 1, 0, &place);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  LockedFile(LockedFile&&) = default;
  LockedFile& operator=(LockedFile&&) = delete;
  bool ok() const { return file_.ok(); }
  HANDLE get() const { return file_.get(); }

 private:
  Handle file_;
};

Status WindowsError(const std::string& path, DWORD error) {
  return Status::PosixError(path, ErrnoOf(error));
}

// Why the open of `path` failed. A folder cannot be opened as a file and
// gives "access denied"; it is named for what it is, as open(2) does.
Status OpenFailure(const std::string& path, const std::wstring& wide, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status::PosixError(path, EISDIR);
    }
  }
  return WindowsError(path, error);
}

// What is in the way when the opened name is not a plain file on a disk,
// or "" for a plain file.
std::string NotAPlainFile(HANDLE file) {
  // A device (NUL, CON, a COM port) or a pipe would swallow the lines or
  // hold the writer.
  if (GetFileType(file) != FILE_TYPE_DISK) return "não é um arquivo comum";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return "não é um arquivo comum";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool link =
        GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    return link ? "é um link simbólico" : "não é um arquivo comum";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "não é um arquivo comum";
  return "";
}

// The open, locked file; not ok() with the cause in *status.
LockedFile OpenLocked(const std::string& path, Status* status) {
  const std::wstring wide = win::WideFromNarrow(path);
  // Appends and the cut-back of a fragment (write data). Sharing: the
  // manager's log window reads the file while lines are written; another
  // writer is kept out by the lock below rather than by the share mode, as
  // on Linux anyone may open the file and the lock decides; an
  // administrator may move or delete the file at any moment, and the next
  // line then creates a new one. A reparse point (a symbolic link, a
  // junction) is opened itself, not followed, so that nobody can point the
  // service's writes elsewhere; it is then refused.
  Handle file(CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!file.ok()) {
    *status = OpenFailure(path, wide, GetLastError());
    return {};
  }
  if (const std::string refused = NotAPlainFile(file.get()); !refused.empty()) {
    *status = Status::Invalid(path, refused);
    return {};
  }
  // A second holder of the lock makes this line fail rather than wait.
  OVERLAPPED place = LockPlace();
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &place)) {
    *status = WindowsError(path, GetLastError());
    return {};
  }
  return LockedFile(std::move(file));
}

// Writes at the end of the file, whatever the file pointer says (both
// offsets all ones: "to the end of file", as an append-only handle does).
bool AppendAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, &atEnd) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool AppendLocked(const std::string& path, std::string_view bytes) {
  Status status;
  const LockedFile file = OpenLocked(path, &status);
  if (!file.ok()) return false;
  // Under the lock nobody else appends: the size now is where this line begins.
  LARGE_INTEGER start{};
  const bool sized = GetFileSizeEx(file.get(), &start) != FALSE;
  bool whole = AppendAll(file.get(), bytes);
  // A full disk may show only at the flush: that line is not on disk either.
  if (whole && !FlushFileBuffers(file.get())) whole = false;
  // A fragment would glue the next line to it: take it back. A failed cut
  // leaves the fragment; the line is reported lost either way.
  if (!whole && sized && SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) &&
      SetEndOfFile(file.get())) {
    FlushFileBuffers(file.get());
  }
  return whole;
}

Status Probe(const std::string& path) {
  Status status;
  const LockedFile file = OpenLocked(path, &status);
  if (!file.ok()) return status;
  return Status::Ok();
}

namespace {

// A console takes the text as UTF-16, so accents show whatever its code
// page; a file or a pipe gets the UTF-8 bytes. Both are written at once
// (no stdio buffer, which wine would hold until the program ends). A
// failed write (a closed pipe, a console gone) drops the rest.
void WriteAllTo(DWORD which, std::string_view utf8) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = win::WideFromUtf8(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      // Old consoles take at most 64 KB a call.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
      DWORD written = 0;
      if (!WriteConsoleW(out, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!utf8.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(utf8.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(out, utf8.data(), chunk, &written, nullptr) || written == 0) return;
    utf8.remove_prefix(written);
  }
}

}  // namespace

void EchoToConsole(std::string_view utf8) {
  WriteAllTo(STD_OUTPUT_HANDLE, utf8);
}

void EchoToErrors(std::string_view utf8) {
  WriteAllTo(STD_ERROR_HANDLE, utf8);
}

uint64_t CurrentThreadId() {
  return GetCurrentThreadId();
}

LocalTime Now() {
  std::tm tm{};
  ToLocalTime(std::time(nullptr), &tm);
  return LocalTime{tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace trova::logfile
