// The Windows manager program's start: it answers a lone --help or
// --version, refuses any other argument, loads the deployment file, writes
// the desktop shortcut and runs the one dialog modally; the program ends
// when the dialog ends. Administrator rights come from the manifest
// (requireAdministrator): Windows asks for them before the program starts.
//
// Texts for the administrator go to standard output or error when the
// program was given one (a GUI program has none unless it was redirected),
// else to a message box.
//
// Not thread-safe: call once from the program's entry.
#pragma once

#include <functional>

namespace trova {

// What the program asks of the Windows shell; each is silent on failure.
struct ShellActions {
  std::function<void()> writeDesktopShortcut;
  std::function<void()> openLog;
};

// Exit codes: 0 after the dialog (or after --help or --version given
// alone), 1 when the dialog could not be made, 2 for any other argument, 3
// when the deployment file is missing or unsafe.
inline constexpr int kPanelExitNoDialog = 1;
inline constexpr int kPanelExitUsage = 2;
inline constexpr int kPanelExitDeployment = 3;

int RunPanelApplication(int argc, wchar_t** argv, const ShellActions& shell);

}  // namespace trova
