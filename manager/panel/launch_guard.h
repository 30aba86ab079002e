// What the manager program takes from whoever starts it. It runs as root
// (the polkit action lets a desktop user start it so), so its caller must
// not be able to make it load code: it takes no arguments at all (Qt would
// read -platformpluginpath, -plugin, -style and the like from them) but a
// lone --help or --version, answered before Qt exists, and as
// root it drops the environment variables through which Qt or the desktop
// libraries below it load plugins, styles or modules from other folders.
//
// Not thread-safe: call from main before any thread or QApplication exists.
#pragma once

namespace trova {

// Exit code of a refused command line.
inline constexpr int kPanelExitUsage = 2;

// True, after printing the usage or the version (program name and project
// version) on standard output, when the one and only argument is "--help" or
// "--version". The caller then ends with code 0: nothing else was looked at,
// and neither Qt nor pkexec was started.
bool AnswerInformationalArgument(int argc, char** argv);

// True (after a line on standard error naming the first argument, and the
// usage line) when the program was given any argument. Ask it after
// AnswerInformationalArgument.
bool RefuseArguments(int argc, char** argv);

// Removes every QT_ variable but the few that only choose among the
// system's own platforms or set scaling, the QML import paths, and the GTK
// and GIO module variables. Variables of other programs stay.
void DropCodeLoadingEnvironment();

}  // namespace trova
