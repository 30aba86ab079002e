#!/usr/bin/env bash
# Builds the Windows installer (an MSI, with Debian's wixl) of the service
# side from the Windows programs of scripts/windows-build.sh, into
# build/packages/trovasync-<version>-x64.msi. The installer is described by
# packaging/windows/trovasync.wxs; the service's display name and
# description are taken from the program's own (service/host/install.h), with
# the default support contact the installer's deployment file gets.
#
#   scripts/windows-package.sh
# Environment:
#   TROVA_WINDOWS_BUILD_DIR       the Windows build (default build-windows)
#   TROVA_WINDOWS_PACKAGE_SKIP_BUILD=1  use the programs as they are
#   TROVA_MSI_VERSION             another product version (four numbers; tests
#                                 build an upgrade with it); default CMake's
#   TROVA_PACKAGE_DIR             the output folder (default build/packages)
# Prints the MSI's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "windows-package: $*" >&2; }
die() { say "$*"; exit 1; }

BUILD_DIR=${TROVA_WINDOWS_BUILD_DIR:-build-windows}
OUT=${TROVA_PACKAGE_DIR:-$PWD/build/packages}
programs=(trovasync orvclient orvtool trovactl trovaconf)
if [ "${TROVA_WINDOWS_PACKAGE_SKIP_BUILD:-0}" != 1 ]; then
  targets=()
  for p in "${programs[@]}"; do targets+=(--target "$p"); done
  # The manager joins the installer when the build has it.
  if grep -q '^build trovapanel\b\|^build bin/trovapanel\.exe:' "$BUILD_DIR/build.ninja" 2>/dev/null; then
    targets+=(--target trovapanel)
  fi
  scripts/windows-build.sh "${targets[@]}" >&2
fi
command -v wixl >/dev/null || die "wixl não está instalado (scripts/windows-deps.sh o instala)"
bin=$BUILD_DIR/bin
for p in trovasync.exe orvclient.dll orvtool.exe trovactl.exe trovaconf.exe; do
  [ -f "$bin/$p" ] || die "falta $bin/$p; rode scripts/windows-build.sh"
done
have_panel=no
[ -f "$bin/trovapanel.exe" ] && have_panel=yes

version=${TROVA_MSI_VERSION:-$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -n1)}
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || die "versão inválida: '$version'"
next_release=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packaging/windows/service_texts.py "$PWD" "$work/service-texts.wxi"

mkdir -p "$OUT"
msi=$OUT/trovasync-$version-x64.msi
say "gerando $msi (wixl $(wixl --version), trovapanel: $have_panel)"
# An attribute wixl does not know is only a warning to it, and is left out
# of the MSI: any output fails the build.
log=$work/wixl.log
# wixl takes a source file's path only relative to where it runs.
bin=$(realpath --relative-to=. "$bin")
if ! wixl -a x64 -o "$msi.partial" -I "$work" \
     -D "Version=$version" -D "NextRelease=$next_release" -D "BinDir=$bin" -D "HavePanel=$have_panel" \
     packaging/windows/trovasync.wxs >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$msi.partial"
  die "wixl falhou"
fi
if grep -q . "$log"; then
  cat "$log" >&2
  rm -f "$msi.partial"
  die "wixl avisou de algo que não entendeu no .wxs"
fi
mv "$msi.partial" "$msi"
echo "$msi"
