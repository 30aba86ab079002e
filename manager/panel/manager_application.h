// ManagerApplication: the manager program's start. It makes sure the program
// runs with administrator rights (offering a restart through pkexec), loads
// the deployment file, writes the desktop launcher, and runs the one dialog;
// the program ends when the dialog ends.
#pragma once

namespace trova {

class ManagerApplication {
 public:
  // The program's exit code: 0 after the dialog (or after --help or
  // --version given alone), 1 when the administrator declined the restart
  // or it failed, 2 when it was given any other argument, 3 when the
  // deployment file is missing or unsafe.
  int Run(int argc, char** argv);
};

}  // namespace trova
