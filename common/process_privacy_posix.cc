#include <sys/prctl.h>
#include <sys/resource.h>

#include "common/process_privacy.h"

namespace trova {

bool KeepSecretsOutOfCoreDumps() {
  rlimit none{0, 0};
  const bool noCore = setrlimit(RLIMIT_CORE, &none) == 0;
  // Not dumpable also means: /proc/<pid> belongs to root and ptrace is
  // refused to anyone without CAP_SYS_PTRACE.
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && noCore;
}

}  // namespace trova
