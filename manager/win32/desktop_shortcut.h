// The manager's shortcut on the desktop of the user who runs it: a shell
// link named "Gerenciador da Integração HSM Brivet e AD.lnk" in that user's
// desktop folder, pointing at the manager's own program file, so the
// program can be found again after installation. Written at every opening
// of the dialog, replacing a link of that name (whatever its target), so it
// always names the program that ran last; never removed.
//
// The folder, the program's path and the link's file name are wide text
// throughout, so a desktop or an installation folder whose name lies
// outside the system's ANSI code page still gets a working link.
//
// Uses COM on the calling thread (initialised and uninitialised around the
// write); call it from a thread that has not initialised COM for the
// multithreaded apartment (the dialog's thread). Every failure is silent:
// a missing shortcut must not stop the manager.
#pragma once

namespace trova {

inline constexpr wchar_t kDesktopShortcutFileName[] =
    L"Gerenciador da Integração HSM Brivet e AD.lnk";
inline constexpr wchar_t kDesktopShortcutDescription[] =
    L"Gerenciador da Integração HSM/Brivet e AD";

void WriteDesktopShortcut();

}  // namespace trova
