// What Windows tells of one path and of the process, as the plain facts of
// file_security.h: the path's kind (folder, file, link), its owner and its
// access list, the account the process runs as, and an account's name.
// Included only by *_windows.cc files.
//
// Header-only; every function is thread-safe.
#pragma once

#include <windows.h>
// Needs the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/file_security.h"
#include "common/windows_util.h"

namespace trova::win {

// A SID as the system writes it ("S-1-5-18"); empty when it cannot be.
inline std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string result = Utf8FromWide(text);
  LocalFree(text);
  return result;
}

// The account the process runs as (its token's user), read once; empty when
// the token cannot be read.
inline const std::string& ProcessUserSid() {
  static const std::string sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      return std::string();
    }
    return SidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  }();
  return sid;
}

// "DOMAIN\name" of an account, or just the name when it has no domain
// (Everyone), in UTF-8; empty when the system knows no name for it.
inline std::string AccountNameOf(const std::string& sidText) {
  PSID sid = nullptr;
  if (sidText.empty() || !ConvertStringSidToSidW(WideFromUtf8(sidText).c_str(), &sid)) return {};
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  const bool found = LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
  LocalFree(sid);
  if (!found) return {};
  std::wstring account = domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : name;
  return Utf8FromWide(account);
}

// One entry of an access list as plain data; false when the entry is not
// one that allows or denies access (it is then left out). The object
// entries keep their SID after the GUIDs their flags say are present.
inline bool ReadAclEntry(const void* ace, AclEntry* out) {
  struct Kind {
    BYTE type;
    bool allow;
    bool object;
  };
  static constexpr Kind kKinds[] = {
      {ACCESS_ALLOWED_ACE_TYPE, true, false},
      {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, true, false},
      {ACCESS_ALLOWED_OBJECT_ACE_TYPE, true, true},
      {ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, true, true},
      {ACCESS_DENIED_ACE_TYPE, false, false},
      {ACCESS_DENIED_CALLBACK_ACE_TYPE, false, false},
      {ACCESS_DENIED_OBJECT_ACE_TYPE, false, true},
      {ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE, false, true},
  };
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (k.type == header->AceType) kind = &k;
  }
  if (kind == nullptr) return false;
  const auto* bytes = static_cast<const BYTE*>(ace);
  DWORD mask = 0;
  std::memcpy(&mask, bytes + sizeof(ACE_HEADER), sizeof mask);
  size_t sidAt = sizeof(ACE_HEADER) + sizeof(DWORD);
  if (kind->object) {
    DWORD flags = 0;
    std::memcpy(&flags, bytes + sidAt, sizeof flags);
    sidAt += sizeof flags;
    if ((flags & ACE_OBJECT_TYPE_PRESENT) != 0) sidAt += sizeof(GUID);
    if ((flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sidAt += sizeof(GUID);
  }
  out->allow = kind->allow;
  out->mask = mask;
  out->inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
  // An entry too short for its SID names nobody known: an allowing one is
  // then another account's, which the rules refuse.
  out->sid = sidAt < header->AceSize ? SidText(const_cast<BYTE*>(bytes + sidAt)) : std::string();
  return true;
}

inline SecurityFacts SecurityFactsOf(PSID owner, PACL dacl) {
  SecurityFacts facts;
  facts.ownerSid = SidText(owner);
  facts.hasDacl = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    AclEntry entry;
    if (!GetAce(dacl, i, &ace)) {
      // An entry that cannot be read is counted as another account's.
      facts.dacl.push_back(AclEntry{"", true, GENERIC_ALL, false});
    } else if (ReadAclEntry(ace, &entry)) {
      facts.dacl.push_back(std::move(entry));
    }
  }
  return facts;
}

// What one path itself (never what a link there names) tells.
struct PathFacts {
  DWORD attributes = 0;
  DWORD reparseTag = 0;   // with FILE_ATTRIBUTE_REPARSE_POINT
  bool onDisk = false;    // a file or folder of a file system, not a device or pipe
  int64_t lastWrite = 0;  // 100 ns units since 1601-01-01
  SecurityFacts security;

  bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  // A symbolic link, a junction or a mounted folder: reparse points that
  // name another place. Other reparse points (deduplicated or cloud files)
  // are the file's own data.
  bool IsLink() const {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(reparseTag);
  }
};

// Reads the facts of `path` through one handle opened on the path itself;
// ERROR_SUCCESS or the error of the call that failed.
inline DWORD ReadPathFacts(const std::wstring& path, PathFacts* out) {
  Handle file(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!file.ok()) return GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return GetLastError();
  }
  out->attributes = tag.FileAttributes;
  out->reparseTag = tag.ReparseTag;
  out->onDisk = GetFileType(file.get()) == FILE_TYPE_DISK;
  out->lastWrite = basic.LastWriteTime.QuadPart;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return read;
  out->security = SecurityFactsOf(owner, dacl);
  LocalFree(descriptor);
  return ERROR_SUCCESS;
}

}  // namespace trova::win
