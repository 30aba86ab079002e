# Sourced by the check scripts (package, container and pkexec tests). The
# caller sets check_name first; messages start with it.
#
# step MESSAGE    a heading for what comes next
# fail MESSAGE    the check failed: exit 1
# skip MESSAGE    this machine cannot run the check: exit 77 (CTest's skip)
# require_root    fails unless running as root
# install_missing PACKAGE...
#                 installs the Debian packages that are missing (skips the
#                 check when apt-get cannot)
step() { printf '\n== %s\n' "$*"; }
fail() { echo "$check_name: FALHOU: $*" >&2; exit 1; }
skip() { echo "$check_name: IGNORADO: $*" >&2; exit 77; }
require_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$check_name: must run as root" >&2; exit 1; }
}
install_missing() {
  local p need=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  ((${#need[@]})) || return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${need[@]}" || skip "could not install ${need[*]}"
}
