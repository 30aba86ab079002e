# Sourced by the scripts that show or check one synchronisation cycle.
#
# run_one_cycle LOG OUTPUT COMMAND...
#   Runs COMMAND (a `trovasync -c`) in the background, standard input from
#   /dev/null and its output in OUTPUT, until its first cycle has ended (the
#   separator line in LOG) or it exits, at most three minutes; then stops it
#   with SIGTERM and waits for it. While it runs, cycle_pid holds its pid for
#   the caller's EXIT trap. True when a cycle ended.
cycle_pid=""
run_one_cycle() {
  local log=$1 output=$2
  shift 2
  local separator
  separator=$(printf -- '-%.0s' $(seq 1 71))
  "$@" </dev/null >"$output" 2>&1 &
  cycle_pid=$!
  for _ in $(seq 1 900); do
    if grep -q -- "$separator" "$log" 2>/dev/null || ! kill -0 "$cycle_pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  kill -TERM "$cycle_pid" 2>/dev/null || true
  wait "$cycle_pid" || true
  cycle_pid=""
  grep -q -- "$separator" "$log" 2>/dev/null
}
