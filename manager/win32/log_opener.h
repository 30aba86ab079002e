// "Abrir o LOG": the service's log file in the system's plain-text editor.
// Does not wait for the editor; silent on failure.
#pragma once

namespace trova {

void OpenLogInNotepad();

}  // namespace trova
