#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows-build.sh) and runs their tests
# under wine: the cross-built unit tests through CTest. Wine runs in a
# private prefix below the build folder, kept alive by one persistent wine
# server for the whole run (a cold wine start costs seconds, a warm one a
# tenth), and stopped at the end, so the run leaves no wine process behind.
#   scripts/windows-test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-test: $*" >&2; }

scripts/windows-build.sh
BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
export WINEPREFIX=${WINEPREFIX:-$PWD/$BUILD_DIR/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "criando o prefixo do wine em $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  # The session that made the prefix ends by itself, service manager and
  # all; a test that ran before its end saw services come and go.
  wineserver -w
fi
wineserver -p
# Wine's service manager (services.exe) starts with the first program that
# needs it and keeps that program's standard error open: started here, it
# holds no pipe of a test's, which CTest would wait on until the timeout.
wine sc query >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j"${TROVA_TEST_JOBS:-2}" "$@" ||
  status=$?
exit "$status"
