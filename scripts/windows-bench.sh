#!/usr/bin/env bash
# Runs the cycle's benchmark of the Windows build under wine: the Linux
# cycle_bench (built in TROVA_BUILD_DIR, default build) makes a group of N
# members on the Samba test DC, a private orvhsmd on port 4433 and the base
# folder, then runs build-windows/bin/cycle_bench.exe under wine on them and
# prints its figures, the same phases and floors as the Linux run
# (`build/bin/cycle_bench N`), then the idle CPU of trovasync.exe -c.
# Builds both programs first; starts the DC when it is not running (and
# stops it again at the end) and a wine server for the private prefix.
# It takes port 4433 and the DC, so run it as the tests run, under the
# peers' lock: flock -o /tmp/trova-peers.lock scripts/windows-bench.sh 200
#   scripts/windows-bench.sh [N]    (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-bench: $*" >&2; }
. scripts/lib/wine.sh

N=${1:-200}
BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
LINUX_BUILD_DIR=${TROVA_BUILD_DIR:-build}
scripts/windows-build.sh --target cycle_bench
TROVA_BUILD_DIR=$LINUX_BUILD_DIR TROVA_BUILD_TARGETS=cycle_bench TROVA_SETUP_QUIET=1 scripts/setup.sh
wine_prepare
trap 'wineserver -k 2>/dev/null || true; scripts/samba-dc.sh stop --if-started >/dev/null || true' EXIT
scripts/samba-dc.sh start >/dev/null
say "cycle_bench.exe com $N membros sob o wine"
"$LINUX_BUILD_DIR/bin/cycle_bench" --wine "$(cd "$BUILD_DIR/bin" && pwd)" "$N"
