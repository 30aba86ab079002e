#!/usr/bin/env bash
# Builds the Debian packages (trovasync, liborvclient1, orvhsmd) with Debian's
# own tooling and leaves the .deb files in build/packages/. The build runs in
# a copy of the source (build/packages/src: the tracked and new files of the
# working tree), so the tree itself gets no debian/ build leftovers.
# Installs the build tools and the package's build dependencies when missing
# (needs root then). lintian checks the result: an error fails the script.
#
#   scripts/package.sh            # TROVA_PACKAGE_JOBS=2 by default
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/packages
src=$out/src
jobs=${TROVA_PACKAGE_JOBS:-2}

apt_install() {
  if [ "$(id -u)" -ne 0 ]; then echo "package: missing packages ($*) and not root" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@"
}

tools=(build-essential devscripts debhelper lintian dpkg-dev fakeroot git)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

# The package's version is the CMake project's version.
cmake_version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -n1)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ -z "$cmake_version" ] || [ "$cmake_version" != "$deb_version" ]; then
  echo "package: debian/changelog says $deb_version, CMakeLists.txt's project() says ${cmake_version:-nothing};" \
       "add a changelog entry (dch -v $cmake_version)" >&2
  exit 1
fi

rm -rf "$src"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not ignored, as they are in the working tree.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

# Build dependencies from debian/control.
if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  if [ "$(id -u)" -ne 0 ]; then echo "package: build dependencies missing and not root" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 build-dep -y -q \
    --no-install-recommends "$src"
fi

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)

ls -1 "$out"/*.deb
# Errors fail the build; warnings and information are printed for the notes.
changes=$(ls "$out"/*.changes)
lintian --fail-on error --display-info "$changes"
echo "package: .deb files in $out"
