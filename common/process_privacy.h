// Keeping a process's secrets to itself. The service and trovactl hold the
// password key, the integration account's password and the passwords of
// the directory account and the HSM operator; none of them may end up in a
// core file or be read through ptrace or /proc/<pid>/mem by another process
// of the same user. One implementation file per platform.
#pragma once

namespace trova {

// No core file and not dumpable, for the rest of the process's life. True
// when both took effect. Call once, early, from the main thread.
bool KeepSecretsOutOfCoreDumps();

}  // namespace trova
