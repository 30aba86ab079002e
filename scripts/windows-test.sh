#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows-build.sh) and runs their tests
# under wine: the cross-built unit tests through CTest, then the end-to-end
# tests of trovasync.exe and of the manager's dialog (driven through its
# controls by trova_panel_driver.exe) against the Samba DC and orvhsmd,
# Linux tests (label windows) built in the Linux build (TROVA_BUILD_DIR,
# default build) that are told the Windows programs' folder in
# TROVA_WINDOWS_BIN. Wine runs in a private prefix below the build folder,
# kept alive by one persistent wine server for the whole run (a cold wine
# start costs seconds, a warm one a tenth), and stopped at the end, so the
# run leaves no wine process behind.
#   scripts/windows-test.sh [ctest arguments...]   # given to both CTest runs
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-test: $*" >&2; }

scripts/windows-build.sh
BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
export WINEPREFIX=${WINEPREFIX:-$PWD/$BUILD_DIR/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "criando o prefixo do wine em $WINEPREFIX"
  # wineboot's own status says little; the prefix is ready once the server
  # that wrote it has ended and its registry is on disk.
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { say "o wine não criou o prefixo em $WINEPREFIX"; exit 1; }
fi
# The prefix's settings for tests, which wine reads when a session starts
# (so a session that began without them is ended first):
# - windows the tests open (Notepad, the manager's) need a window driver:
#   the X display when there is one, else wine's null driver, whose windows
#   exist and answer but are drawn nowhere;
# - wine's menu builder is off: it would turn every shell link a test saves
#   into launchers and icons in the Linux user's home folder.
prefix_settings=(
  'HKCU\Software\Wine\Drivers|Graphics|x11,null'
  'HKCU\Software\Wine\DllOverrides|winemenubuilder.exe|'
)
missing=()
for setting in "${prefix_settings[@]}"; do
  IFS='|' read -r key name value <<<"$setting"
  grep -qxF "\"$name\"=\"$value\"" "$WINEPREFIX/user.reg" || missing+=("$setting")
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "ajustando o prefixo do wine para os testes (driver de janelas, construtor de menus)"
  for setting in "${missing[@]}"; do
    IFS='|' read -r key name value <<<"$setting"
    wine reg add "$key" /v "$name" /d "$value" /f >/dev/null 2>&1
  done
  wineserver -k 2>/dev/null || true
  wineserver -w
  for setting in "${missing[@]}"; do
    IFS='|' read -r key name value <<<"$setting"
    grep -qxF "\"$name\"=\"$value\"" "$WINEPREFIX/user.reg" ||
      { say "o wine não gravou $name em $WINEPREFIX"; exit 1; }
  done
fi
# A server already running for this prefix (a developer's) serves as well.
wineserver -p 2>/dev/null || true
# The first program of a fresh wine server sets up the session; CTest's
# listing of the tests must not pay for that within its time limit.
wine cmd /c exit >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -j"${TROVA_TEST_JOBS:-2}" "$@" ||
  status=$?
LINUX_BUILD_DIR=${TROVA_BUILD_DIR:-build}
say "testes de ponta a ponta do trovasync.exe e do trovapanel.exe (compilados em $LINUX_BUILD_DIR/)"
TROVA_BUILD_DIR=$LINUX_BUILD_DIR TROVA_BUILD_TARGETS="windows_e2e_tests windows_panel_e2e_tests" \
  scripts/setup.sh
TROVA_WINDOWS_BIN=$(cd "$BUILD_DIR/bin" && pwd)
export TROVA_WINDOWS_BIN
ctest --test-dir "$LINUX_BUILD_DIR" --output-on-failure --timeout 900 -L windows "$@" ||
  status=$?
exit "$status"
