#include <windows.h>

#include "common/process_privacy.h"

namespace trova {

bool KeepSecretsOutOfCoreDumps() {
  // Windows writes no core file of its own. A crash shows no dialog and
  // queues no error report with the process's memory (a dump is kept only
  // where an administrator configured one for every program). Reading the
  // memory of another account's process needs administrator rights already.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return true;
}

}  // namespace trova
