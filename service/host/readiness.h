// `trovasync --check`: whether a run could do its work, checked before the
// service starts (the packaged unit runs it as its start condition) and by
// hand. The settings must be complete for a cycle, the deployment file
// safe and valid, and both CA files it names readable and safe from anyone
// but root.
//
// Every problem found is one line, so one look at the unit's status says
// all that is missing. Nothing is contacted and nothing is written (no log
// either: a refused start should not leave lines of a run that never was).
#pragma once

#include <string>
#include <vector>

namespace trova {

inline constexpr char kCheckSwitch[] = "--check";

// Exit codes of the check.
inline constexpr int kCheckReady = 0;
inline constexpr int kCheckNotReady = 1;

// The problems of the set-up at the current base folder, as console texts
// (with accents), in the order an administrator would fix them; empty when
// the service is ready to run.
std::vector<std::string> FindReadinessProblems();

// Prints each problem on standard error as "trovasync: não iniciado: ..."
// and returns the exit code.
int RunReadinessCheck();

}  // namespace trova
