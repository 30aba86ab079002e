#!/usr/bin/env bash
# Builds the Debian packages and runs them the way an administrator would,
# as root, in a throwaway root: a copy of the Debian 12 base system that the
# container test also uses, entered with systemd-nspawn without booting it
# (no service manager: the packages' unit is only installed) and sharing this
# machine's network. Inside: apt-get installs the packages with their
# dependencies, the installed trovactl is configured against the test Samba
# DC and an orvhsmd (the installed simulator, on 127.0.0.77), one cycle of
# the installed trovasync -c runs, then the packages are removed (files kept)
# and purged (files gone). Nothing is installed on this machine, and the
# copy is deleted at the end; the Samba DC is only used, never stopped.
#
#   scripts/package-test.sh          # TROVA_PACKAGE_TEST_SKIP_BUILD=1 reuses build/packages/*.deb
#
# Exit status: 0 passed, 1 failed, 77 skipped because this machine cannot
# make the base system (the reason is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
check_name=package-test
. "$top/scripts/lib/checks.sh"
require_root

if [ "${1:-}" != --inside ]; then
  install_missing systemd-container debootstrap
  . "$top/scripts/lib/built-debs.sh"
  built_debs "$top"
  . "$top/scripts/lib/container.sh"
  state=${TROVA_CONTAINER_DIR:-$top/build/container}
  mkdir -p "$state"
  container_rootfs "$state/rootfs"
  root=$state/package-root
  share=$state/package-share
  cleanup() {
    set +e
    rm -rf "$root" "$share"
  }
  trap cleanup EXIT
  step "Raiz descartável (cópia do sistema base)"
  rm -rf "$root" "$share"
  cp -a "$state/rootfs" "$root"
  mkdir -p "$share/debs"
  chmod 700 "$share"
  cp "${debs[@]}" "$share/debs/"
  . "$top/scripts/lib/samba-facts.sh"
  use_test_dc "$top" "$share"
  # The facts the checks inside need; secrets in a private file, never on
  # a command line.
  umask 077
  {
    printf 'PT_DC_HOST=%q\n' "${F[SAMBA_DC_HOST]}"
    printf 'PT_DC_USER=%q\n' "${F[SAMBA_DC_USER]}"
    printf 'PT_DC_GROUP_DN=%q\n' "${F[SAMBA_DC_GROUP_DN]}"
    printf 'PT_AD_PW=%q\n' "${F[SAMBA_DC_USER_PASSWORD]}"
  } >"$share/facts.env"
  umask 022
  systemd-nspawn --quiet -D "$root" --register=no --keep-unit --as-pid2 \
    --bind-ro="$top:/src" --bind-ro="$share:/share" \
    /bin/bash /src/scripts/package-test.sh --inside
  exit $?
fi

# --- inside the throwaway root ---------------------------------------------
base="/opt/Orvane Networks"
folder="$base/HSM Orvane"
work=$(mktemp -d /root/trova-package-test.XXXXXX)
hsm_pid=""
. "$top/scripts/lib/one-cycle.sh"
set -a
. /share/facts.env
set +a
cleanup() {
  set +e
  [ -n "$cycle_pid" ] && kill -9 "$cycle_pid" 2>/dev/null && wait "$cycle_pid" 2>/dev/null
  [ -n "$hsm_pid" ] && kill "$hsm_pid" 2>/dev/null && wait "$hsm_pid" 2>/dev/null
}
trap cleanup EXIT
debs=(/share/debs/trovasync_*.deb /share/debs/liborvclient1_*.deb /share/debs/orvhsmd_*.deb
      /share/debs/trovapanel_*.deb)

step "apt-get install dos pacotes (com as dependências)"
{ apt-get -q update && DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 \
    install --no-install-recommends "${debs[@]}"; } >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; fail "apt-get install failed"; }

step "Estado depois da instalação"
deployment="$folder/deployment.ini"
[ -d "$folder/data" ] || fail "$folder/data was not created"
[ "$(stat -c '%a %U' "$deployment")" = "600 root" ] || fail "deployment file mode/owner: $(stat -c '%a %U' "$deployment")"
grep -q '^directorycafile=/etc/ssl/certs/ca-certificates.crt' "$deployment" || fail "directory CA default"
grep -q '^hsmcafile=/etc/trovasync/hsm-ca.pem' "$deployment" || fail "HSM CA default"
[ -f /lib/systemd/system/trovasync.service ] || fail "unit not installed"
[ ! -e /etc/systemd/system/multi-user.target.wants/trovasync.service ] || fail "unit enabled"
[ -x /usr/bin/trovapanel ] || fail "trovapanel not installed"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/trovapanel</annotate>' \
  /usr/share/polkit-1/actions/org.orvane.trovapanel.policy || fail "polkit action does not name /usr/bin/trovapanel"
grep -q '^Exec=pkexec' /usr/share/applications/trovapanel.desktop || fail "menu entry does not start through pkexec"
sum_before=$(sha256sum "$deployment")
# A reinstall (what an upgrade runs) keeps the deployment file as it is.
dpkg -i "${debs[0]}" >/dev/null
[ "$(sha256sum "$deployment")" = "$sum_before" ] || fail "reinstall changed the deployment file"
# Not configured yet: the readiness check refuses, saying why.
if reason=$(/usr/sbin/trovasync --check 2>&1); then fail "check passed without settings"; fi
echo "antes da configuração: $reason"
case "$reason" in *trovasync.ini*) ;; *) fail "unclear reason: $reason" ;; esac

step "HSM simulado (orvhsmd instalado, 127.0.0.77:4433)"
HSM_ADDR=127.0.0.77
export PT_MASTER_PW="Mestre-$RANDOM" PT_OPERATOR_PW="Oper-$RANDOM"
/usr/sbin/orvhsmd init --data "$work/hsm" --master-password-env PT_MASTER_PW >/dev/null
/usr/sbin/orvhsmd serve --data "$work/hsm" --address "$HSM_ADDR" --port 4433 >"$work/orvhsmd.log" 2>&1 &
hsm_pid=$!
tool() {  # tool USER PASSWORD_ENV COMMAND...
  local user=$1 envvar=$2; shift 2
  orvtool --host "$HSM_ADDR" --port 4433 --ca "$work/hsm/ca.pem" --user "$user" --password-env "$envvar" "$@"
}
for _ in $(seq 1 100); do
  tool master PT_MASTER_PW list-users >/dev/null 2>&1 && break
  sleep 0.2
done
tool master PT_MASTER_PW --new-password-env PT_OPERATOR_PW create-user operador 255 >/dev/null

step "Configuração: CA files and trovactl"
# What the administrator does: install the directory's CA (the test DC's own,
# not in the system bundle) and the HSM's CA. set-ca copies them into
# /etc/trovasync and points the deployment file at the copies.
trovactl set-ca --directory /share/dc-ca.pem --hsm "$work/hsm/ca.pem"
grep -q "^directorycafile=/etc/trovasync/directory-ca.pem" "$deployment" || fail "could not set the directory CA"
grep -q "^hsmcafile=/etc/trovasync/hsm-ca.pem" "$deployment" || fail "could not set the HSM CA"
[ "$(stat -c '%a %U' "$deployment")" = "600 root" ] || fail "set-ca changed the deployment file's mode"
[ "$(stat -c '%a %U' /etc/trovasync)" = "755 root" ] || fail "CA folder mode/owner: $(stat -c '%a %U' /etc/trovasync)"
for copy in directory-ca.pem hsm-ca.pem; do
  [ "$(stat -c '%a %U' "/etc/trovasync/$copy")" = "644 root" ] || fail "$copy mode/owner"
done
cmp -s "$work/hsm/ca.pem" /etc/trovasync/hsm-ca.pem || fail "the HSM CA copy differs from its certificate"
trovactl apply-ad --host "$PT_DC_HOST" --user "$PT_DC_USER" --password-env PT_AD_PW
trovactl apply-group --group "$PT_DC_GROUP_DN" --policy block
trovactl apply-hsm --host "$HSM_ADDR" --user operador --password-env PT_OPERATOR_PW
/usr/sbin/trovasync --check || fail "check refused a configured service"

step "Um ciclo do trovasync -c instalado"
log="$folder/data/trovasync.log"
run_one_cycle "$log" "$work/trovasync.out" env -u TROVA_BASE_DIR /usr/sbin/trovasync -c ||
  { cat "$work/trovasync.out"; fail "no cycle finished"; }
users=$(tool operador PT_OPERATOR_PW list-users)
echo "$users"
echo "$users" | grep -Eq '^A[0-9A-Fa-f]{14}$' || fail "the cycle created no HSM user"

step "Liberação única de remoções e uma gravação interrompida"
# Both must be gone after the purge: an allowance not yet taken, and the
# atomic writer's temporary file of an interrupted write.
trovactl allow-removals >/dev/null
allowance="$folder/data/allow-removals"
[ "$(stat -c '%a %U' "$allowance")" = "600 root" ] || fail "allowance mode/owner: $(stat -c '%a %U' "$allowance")"
trovactl show | grep -q '^Liberação única de remoções: armada até ' || fail "show does not say the allowance is armed"
mktemp "$deployment.XXXXXX" >/dev/null

step "dpkg -r: arquivos do administrador mantidos"
dpkg -r trovapanel trovasync orvhsmd liborvclient1
for f in "$folder/trovasync.ini" "$deployment" "$log" "$allowance" /etc/trovasync/directory-ca.pem \
         /etc/trovasync/hsm-ca.pem; do
  [ -f "$f" ] || fail "remove deleted $f"
done
[ ! -e /usr/sbin/trovasync ] || fail "program left after remove"

step "dpkg -P: arquivos removidos"
dpkg -P trovapanel trovasync orvhsmd liborvclient1
[ ! -e "$base" ] || { find "$base"; fail "purge left $base"; }
[ ! -e /etc/trovasync ] || fail "purge left /etc/trovasync"
[ ! -e /etc/logrotate.d/trovasync ] || fail "purge left the logrotate file"
echo "package-test: OK"
