// "Abrir o LOG": the service's log file (the base folder followed by
// "Orvane Networks\HSM Orvane\data\trovasync.log", the file the service
// writes) in the system's plain-text editor, Notepad.
//
// The editor is the one in the Windows system folder, named by its full
// path: a bare "NOTEPAD" is looked for in the working folder first, where
// anyone who can write there would get a program of theirs run with the
// manager's (administrator's) rights. The log's path is made absolute and
// handed over as one quoted file name, so a folder with blanks opens the
// right file and no path can be taken for one of Notepad's switches
// (/P prints); Windows file names cannot hold a quotation mark, so a path
// with one (only a made-up base folder can have it) is not opened at all.
//
// Does not wait for the editor and does not check that the log exists (the
// editor reports a missing file itself). Every failure is silent.
// Thread-safe.
#pragma once

namespace trova {

void OpenLogInNotepad();

}  // namespace trova
