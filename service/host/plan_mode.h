// The dry run, `trovasync --plan`: the read phases of one cycle with the
// stored settings (group query, HSM listing, addb read) and, for each user,
// what the reconciliation would do, printed on standard output with totals.
// Nothing in the HSM is touched and nothing but the log is written; the
// decisions come from the reconciliation's own decision functions.
#pragma once

namespace trova {

struct ServiceContext;

// Exit codes of the dry run, for scripts that gate a change on it.
inline constexpr int kPlanNothingLeaves = 0;  // no block and no removal
inline constexpr int kPlanSomeoneLeaves = 3;  // blocks or removals, held back by the guard or not
inline constexpr int kPlanReadFailed = 4;     // a read failed: no plan (the log says why)

// Runs the dry run; the log and the deployment are ready. Without
// `listUsers` only the counts, the guard's and the allowance's lines and the
// totals are printed (`--plan-totals`: what trovactl shows after a change of
// group or policy). Returns the exit code.
int RunPlan(ServiceContext& context, bool listUsers = true);

}  // namespace trova
