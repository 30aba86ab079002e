// trovapanel.exe: a thin entry over the manager's Windows program.
#include <windows.h>

#include <shellapi.h>

#include "manager/win32/desktop_shortcut.h"
#include "manager/win32/log_opener.h"
#include "manager/win32/panel_application.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return trova::kPanelExitUsage;
  const trova::ShellActions shell{&trova::WriteDesktopShortcut, &trova::OpenLogInNotepad};
  const int code = trova::RunPanelApplication(argc, argv, shell);
  // CommandLineToArgvW hands back one block holding the pointers and the strings, so a single
  // LocalFree releases it, and only after the run that reads argv has returned.
  LocalFree(argv);
  return code;
}
