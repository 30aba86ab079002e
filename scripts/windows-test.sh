#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows-build.sh) and runs their tests
# under wine: the cross-built unit tests through CTest, then the Linux
# build's tests of label windows (TROVA_BUILD_DIR, default build), told the
# Windows programs' folder in TROVA_WINDOWS_BIN: the end-to-end tests of
# trovasync.exe and of the manager's dialog (driven through its controls by
# trova_panel_driver.exe) against the Samba DC and orvhsmd, and the
# installer's test (scripts/windows-package-test.sh: the MSI installed,
# upgraded and removed with msiexec). Wine runs in a private prefix below
# the build folder, kept alive by one persistent wine server for the whole
# run (a cold wine start costs seconds, a warm one a tenth), and stopped at
# the end, so the run leaves no wine process behind.
# Last, the cycle's benchmark of the Windows build at a smoke size
# (scripts/windows-bench.sh; TROVA_WINDOWS_BENCH_SIZE, default 20 members).
#   scripts/windows-test.sh [ctest arguments...]   # given to both CTest runs
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-test: $*" >&2; }

scripts/windows-build.sh
BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
. scripts/lib/wine.sh
wine_prepare
trap 'wineserver -k 2>/dev/null || true' EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j"${TROVA_TEST_JOBS:-2}" "$@" ||
  status=$?
LINUX_BUILD_DIR=${TROVA_BUILD_DIR:-build}
say "testes de ponta a ponta do trovasync.exe, do trovapanel.exe e do instalador (compilados em $LINUX_BUILD_DIR/)"
TROVA_BUILD_DIR=$LINUX_BUILD_DIR TROVA_BUILD_TARGETS="windows_e2e_tests windows_panel_e2e_tests" \
  scripts/setup.sh
TROVA_WINDOWS_BIN=$(cd "$BUILD_DIR/bin" && pwd)
export TROVA_WINDOWS_BIN
ctest --test-dir "$LINUX_BUILD_DIR" --output-on-failure --timeout 900 -L windows "$@" ||
  status=$?
# The cycle's benchmark of the Windows build at a smoke size: figures, no
# assertion; it fails only when the bench cannot run.
say "benchmark do ciclo do cycle_bench.exe (tamanho de fumaça)"
scripts/windows-bench.sh "${TROVA_WINDOWS_BENCH_SIZE:-20}" || status=$?
exit "$status"
