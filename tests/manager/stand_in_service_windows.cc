// A stand-in for trovasync under the service control manager, for the
// manager's service control tests on Windows: a service named "trovasync"
// that takes `--pending MS` milliseconds in the start-pending state before
// it runs and as long in the stop-pending state before it stops, so that a
// test sees every state the manager shows. Test-only.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

DWORD g_pendingMs = 0;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void Report(DWORD state, DWORD waitHint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = waitHint;
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  Report(SERVICE_STOP_PENDING, g_pendingMs + 1000);
  SetEvent(g_stop);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_status = RegisterServiceCtrlHandlerExW(L"trovasync", Control, nullptr);
  if (g_status == nullptr) return;
  Report(SERVICE_START_PENDING, g_pendingMs + 1000);
  Sleep(g_pendingMs);
  Report(SERVICE_RUNNING, 0);
  WaitForSingleObject(g_stop, INFINITE);
  Sleep(g_pendingMs);
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pending") == 0) {
      g_pendingMs = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"trovasync";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
