#include <windows.h>

#include <cstdio>
#include <string>

#include "common/windows_util.h"
#include "service/host/install.h"

namespace trova {
namespace {

// Room for the program's path, as the manager's own paths have.
constexpr DWORD kPathRoom = MAX_PATH;

// The program's full path in double quotes, so that a path with spaces is
// one command; false with the error code when it cannot be had whole.
bool QuotedProgramPath(std::wstring* command, DWORD* error) {
  wchar_t path[kPathRoom];
  const DWORD length = GetModuleFileNameW(nullptr, path, kPathRoom);
  if (length == 0) {
    *error = GetLastError();
    return false;
  }
  // A path cut at the end of the room would name another file.
  if (length >= kPathRoom) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  *command = L"\"" + std::wstring(path, length) + L"\"";
  return true;
}

}  // namespace

void PrintInstallLine(const std::string& line) {
  // A console shows wide text as it is; a pipe or a file gets UTF-8.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    const std::wstring wide = win::WideFromUtf8(line + "\n");
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void InstallService() {
  const std::string contact = LoadSupportContact();

  // 1. The program's own full path.
  std::wstring command;
  DWORD error = 0;
  if (!QuotedProgramPath(&command, &error)) {
    PrintServiceActionFailure(ServiceAction::kInstall, 1, error, contact);
    return;
  }

  // 2. The service control manager of this machine.
  const win::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.ok()) {
    PrintServiceActionFailure(ServiceAction::kInstall, 2, GetLastError(), contact);
    return;
  }

  // 3. The service: own process, started on demand, as the local system
  // account (no account and no password given). An existing entry of the
  // same name, or one still marked for deletion, is refused and left as it
  // is.
  const std::wstring name = win::WideFromUtf8(kServiceName);
  const std::wstring displayName = win::WideFromUtf8(kServiceDisplayName);
  const win::ServiceHandle service(
      CreateServiceW(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service.ok()) {
    PrintServiceActionFailure(ServiceAction::kInstall, 3, GetLastError(), contact);
    return;
  }

  // 4. The description; without it the service is still whole.
  std::wstring description = win::WideFromUtf8(ServiceDescriptionText(contact));
  SERVICE_DESCRIPTIONW config{description.data()};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &config);

  PrintInstallLine("Servico instalado com sucesso.");
}

void UninstallService() {
  const std::string contact = LoadSupportContact();

  // 1. The service control manager of this machine.
  const win::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.ok()) {
    PrintServiceActionFailure(ServiceAction::kRemove, 1, GetLastError(), contact);
    return;
  }

  // 2. The service, opened for deletion only.
  const std::wstring name = win::WideFromUtf8(kServiceName);
  const win::ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), DELETE));
  if (!service.ok()) {
    PrintServiceActionFailure(ServiceAction::kRemove, 2, GetLastError(), contact);
    return;
  }

  // 3. Deleting it. A running service keeps running; the manager drops the
  // entry once it has stopped and every handle to it is closed.
  if (!DeleteService(service.get())) {
    PrintServiceActionFailure(ServiceAction::kRemove, 3, GetLastError(), contact);
    return;
  }
  PrintInstallLine("Servico desinstalado com sucesso.");
}

}  // namespace trova
