// trovactl, the manager without a screen: the same model, checks, writes and
// messages as the dialog, driven from a command line. Messages are printed
// (caption, then text) to standard output on success and to standard error
// on failure; passwords come from an environment variable named on the
// command line or from a terminal prompt without echo, never from argv.
//
// RunTrovactl is the whole program; main only hands it the arguments. It
// blocks (network peers, `log --follow`) and is meant for one thread.
#pragma once

namespace trova {

// Exit codes of trovactl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // refused, failed or not possible
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitDeployment = 3;  // the deployment file is missing or unsafe

int RunTrovactl(int argc, char** argv);

}  // namespace trova
