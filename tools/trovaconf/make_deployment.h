// `trovaconf make-deployment`: creates the deployment file of a new
// installation with fresh secrets (common/deployment_maker.h), once.
//
//   trovaconf make-deployment --directory-ca FILE --hsm-ca FILE
//       [--support-email ADDRESS] [--support-messenger ID]
//
// The file is <base>/Orvane Networks/HSM Orvane/deployment.ini (base: the
// Program Files folder, or TROVA_BASE_DIR). Prints the file's path; an
// existing file is left untouched and its path printed all the same, so an
// installer may run the command on every installation and upgrade. The
// secrets are never printed. Exit codes: 0 created or already there, 1 the
// file could not be made, 2 a wrong command line or value.
//
// Not thread-safe (prints; meant for the program's one thread).
#pragma once

namespace trova {

// `argc`/`argv` are the options after "make-deployment", as UTF-8.
int RunMakeDeployment(int argc, char** argv);

}  // namespace trova
