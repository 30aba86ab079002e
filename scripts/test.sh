#!/usr/bin/env bash
# The whole test suite: set-up (packages, build), then every CTest test.
# Tests that need the Samba domain controller or the HSM simulator start them.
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
# A run leaves the machine as it found it: nothing new in /opt, /etc or
# /var/lib, no package installed and no test program still running (the
# Samba DC the run started is stopped by CTest's last step).
state="$BUILD_DIR/machine-state-before.json"
python3 tests/machine/machine_state.py snapshot "$state"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -j"${TROVA_TEST_JOBS:-2}" "$@" ||
  status=$?
# The system scratch root serves when the checkout lies below a folder
# others can write (tests/support/files.cc); only the tests use it.
python3 tests/machine/machine_state.py compare "$state" /var/lib/trova-test-scratch || status=1
exit "$status"
