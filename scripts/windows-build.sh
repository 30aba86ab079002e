#!/usr/bin/env bash
# Builds the Windows programs: cross-builds the libraries they need when the
# cache lacks them (scripts/windows-deps.sh), then configures and builds with
# MinGW-w64 into build-windows/ (warnings as errors). The programs are in
# build-windows/bin/ (trovasync.exe, orvclient.dll, orvtool.exe, trovactl.exe,
# trovaconf.exe, trovapanel.exe) with the test programs.
#   scripts/windows-build.sh                 # everything
#   scripts/windows-build.sh --target X ...  # only some targets
# Environment: TROVA_WINDOWS_BUILD_DIR (default build-windows),
# TROVA_WINDOWS_DEPS_DIR (see windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-build: $*" >&2; }

prefix=$(scripts/windows-deps.sh | tail -n 1)
BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] ||
   ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" "$BUILD_DIR/CMakeCache.txt"; then
  say "configurando em $BUILD_DIR/ (MinGW-w64, dependencias em $prefix)"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
    -DCMAKE_PREFIX_PATH="$prefix" -DTROVA_WERROR=ON "${launcher[@]}" >/dev/null
fi
say "compilando em $BUILD_DIR/"
cmake --build "$BUILD_DIR" -j"$(nproc)" "$@"
