#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time over its seed corpus (tests/fuzz/corpus/<target>); new inputs
# are kept in build-fuzz/corpus/<target>, failing inputs in build-fuzz/crashes/.
#   scripts/fuzz.sh                         # every target, 60 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh ini_reader unprotect_password
# Targets: ini_reader, unprotect_password, ini_writer. Exit status is non-zero
# when a target finds a failing input.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${TROVA_FUZZ_BUILD_DIR:-build-fuzz}
if (($#)); then targets=("$@"); else targets=(ini_reader unprotect_password ini_writer); fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTROVA_BUILD_FUZZ=ON -DTROVA_BUILD_TESTS=OFF -DTROVA_BUILD_BENCH=OFF -DTROVA_WERROR=ON >/dev/null
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/crashes"
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t"; then
    echo "fuzz: $t found a failing input (see $build/crashes/)" >&2
    status=1
  fi
done
exit $status
