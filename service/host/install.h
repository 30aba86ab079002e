// Installation and removal of the service registration (switches i and d).
// They run before the log exists, print their outcome on standard output and
// never change the process's exit code.
#pragma once

namespace trova {

void InstallService();
void UninstallService();

}  // namespace trova
