// A sibling program on Windows: the running program's folder from
// GetModuleFileNameW, CreateProcessW with this process's environment and
// standard handles (made inheritable for the child), and its exit code
// once it has ended.
#include <windows.h>

#include <string>

#include "common/windows_util.h"
#include "tools/common/sibling_program.h"

namespace trova {
namespace {

// The folder of the running program, with its trailing separator; empty
// when it cannot be read.
std::wstring OwnFolder() {
  const std::wstring path = win::OwnProgramPath();
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// One word of a command line as CommandLineToArgvW and the C runtime read
// it back: quoted when it holds a blank or a quote, backslashes doubled
// before a quote.
std::wstring Quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

SiblingOutcome RunSiblingProgram(const std::string& name, const std::vector<std::string>& args) {
  SiblingOutcome outcome;
  const std::wstring program = OwnFolder() + win::WideFromUtf8(name) + L".exe";
  outcome.program = win::Utf8FromWide(program);
  std::wstring commandLine = Quoted(program);
  for (const std::string& arg : args) commandLine += L" " + Quoted(win::WideFromUtf8(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* slots[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (size_t i = 0; i < 3; ++i) {
    *slots[i] = GetStdHandle(kStandard[i]);
    // The child gets them only when they can be inherited; the program
    // itself creates no other inheritable handle.
    if (*slots[i] != nullptr && *slots[i] != INVALID_HANDLE_VALUE) {
      SetHandleInformation(*slots[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    outcome.startFailure = "código " + std::to_string(GetLastError()) + " do Windows";
    return outcome;
  }
  const win::Handle child(process.hProcess);
  const win::Handle thread(process.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(child.get(), INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(child.get(), &code)) {
    outcome.exited = true;
    outcome.exitCode = static_cast<int>(code);
  }
  return outcome;
}

}  // namespace trova
