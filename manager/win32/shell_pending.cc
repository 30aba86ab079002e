// Placeholder until desktop_shortcut.cc and log_opener.cc are in this
// folder: the program opens without writing a shortcut, and "Abrir o LOG"
// does nothing. Remove this file (and its CMake branch) when they arrive.
#include "manager/win32/desktop_shortcut.h"
#include "manager/win32/log_opener.h"

namespace trova {

void WriteDesktopShortcut() {}
void OpenLogInNotepad() {}

}  // namespace trova
