# Sourced by the scripts that install the built packages.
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
