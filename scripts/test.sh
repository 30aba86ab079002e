#!/usr/bin/env bash
# The whole test suite: set-up (packages, build), then every CTest test.
# Tests that need the Samba domain controller or the HSM simulator start them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${TROVA_BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -j"${TROVA_TEST_JOBS:-2}" "$@"
