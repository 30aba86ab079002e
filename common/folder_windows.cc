#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "common/folder.h"
#include "common/text.h"

namespace trova {
namespace {

// A folder named by the environment (tests), without trailing separators;
// empty when the variable is not set.
std::u16string FromEnvironment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || value[0] == L'\0') return {};
  std::u16string folder(reinterpret_cast<const char16_t*>(value));
  while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  return folder;
}

// The Program Files folder as the registry names it; "C:\Program Files"
// when the value cannot be read.
std::u16string ProgramFilesFromRegistry() {
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  const LSTATUS read =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                   L"ProgramFilesDir", RRF_RT_REG_SZ, nullptr, value, &size);
  if (read != ERROR_SUCCESS || value[0] == L'\0') return u"C:\\Program Files";
  return std::u16string(reinterpret_cast<const char16_t*>(value));
}

}  // namespace

std::u16string ResolveProgramFilesFolder() {
  std::u16string base = FromEnvironment(L"TROVA_BASE_DIR");
  // The documented limit of the original buffer (259 units, no trailing
  // separator): a longer folder falls back to the registry's rather than
  // being cut into a different, wrong folder.
  if (base.empty() || base.size() > 259) base = ProgramFilesFromRegistry();
  while (base.size() > 1 && base.back() == u'\\') base.pop_back();
  return base;
}

std::u16string PathBelow(const std::u16string& base, std::u16string_view relative) {
  std::u16string path = base + std::u16string(relative);
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end(), u'/', u'\\');
  return path;
}

std::string ResolveCaCopyFolder() {
  // Below the product's folder in Program Files, which only administrators
  // and SYSTEM may change.
  std::u16string folder = FromEnvironment(L"TROVA_CA_DIR");
  if (folder.empty())
    folder = PathBelow(ResolveProgramFilesFolder(), u"/Orvane Networks/HSM Orvane/ca");
  return NarrowText(folder);
}

}  // namespace trova
