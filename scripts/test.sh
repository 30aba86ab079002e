#!/usr/bin/env bash
# The whole test suite: set-up (packages, build), then every CTest test of
# the Linux build but those of label windows, then the Windows programs'
# tests under wine (scripts/windows-test.sh, which also runs the Linux
# build's windows tests: they drive the Windows programs). Tests that need
# the Samba domain controller or the HSM simulator start them. Arguments go
# to the Linux build's CTest.
#   TROVA_SKIP_WINDOWS=1 scripts/test.sh   # the Linux build's tests only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The tree is formatted: a change that is not fails here, before any test.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  find . -path ./build -prune -o \( -name '*.cc' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
fi
BUILD_DIR=${TROVA_BUILD_DIR:-build}
WINDOWS=1
[ "${TROVA_SKIP_WINDOWS:-0}" = 1 ] && WINDOWS=0
# The Windows side's set-up (the cross compiler, wine and the cross-built
# libraries, kept in a cache outside the clone) comes before the snapshot,
# as the Linux packages do.
if [ "$WINDOWS" = 1 ]; then scripts/windows-deps.sh >/dev/null; fi
# A run leaves the machine as it found it: nothing new in /opt, /etc or
# /var/lib, no package installed and no test program still running (the
# Samba DC the run started is stopped by CTest's last step).
state="$BUILD_DIR/machine-state-before.json"
python3 tests/machine/machine_state.py snapshot "$state"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -j"${TROVA_TEST_JOBS:-2}" \
  -LE windows "$@" ||
  status=$?
if [ "$WINDOWS" = 1 ]; then scripts/windows-test.sh || status=1; fi
# The system scratch root serves when the checkout lies below a folder
# others can write (tests/support/files.cc); only the tests use it.
python3 tests/machine/machine_state.py compare "$state" /var/lib/trova-test-scratch || status=1
exit "$status"
