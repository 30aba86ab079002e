# Sourced by the scripts that install the built packages.
#
# built_debs TOP
#   Builds the packages with TOP/scripts/package.sh (unless
#   TROVA_PACKAGE_TEST_SKIP_BUILD=1 says to reuse TOP/build/packages), then
#   fills debs as find_built_debs does. The caller defines step MESSAGE.
#
# find_built_debs DIR
#   Fills the array debs with DIR's trovasync, liborvclient1, orvhsmd and
#   trovapanel packages, in that order; fails the script when one is missing.
find_built_debs() {
  local p f
  debs=()
  for p in trovasync liborvclient1 orvhsmd trovapanel; do
    f=$(ls "$1"/${p}_*.deb 2>/dev/null | head -n1)
    [ -n "$f" ] || { echo "$1 has no $p package (scripts/package.sh builds them)" >&2; exit 1; }
    debs+=("$f")
  done
}

built_debs() {
  if [ "${TROVA_PACKAGE_TEST_SKIP_BUILD:-0}" != 1 ]; then
    step "Pacotes (scripts/package.sh)"
    "$1/scripts/package.sh"
  fi
  find_built_debs "$1/build/packages"
}
