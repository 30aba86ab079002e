#!/usr/bin/env bash
# Checks the Debian packages under a real system manager: boots a Debian 12
# container (debootstrap, then systemd-nspawn with systemd as its PID 1,
# sharing this machine's network so the test Samba DC on 127.0.0.1 is
# reachable) and, inside it, as an administrator would:
#   - installs the packages with apt-get: the unit is there, not enabled, not
#     running; `systemctl start` refuses, the unit's journal says why, and
#     the refused start is not retried; `systemd-analyze security` rates the
#     unit without its sandbox drop-in and with it (both figures printed);
#   - configures with trovactl against the Samba DC and an orvhsmd started
#     inside the container (127.0.0.79:4433), enables and starts the service
#     (systemctl enable --now) and waits for a cycle, run in the sandbox,
#     that creates HSM users;
#   - reboots: the enabled service runs; killed with SIGSEGV, it is started
#     again (a new main pid) and runs a cycle;
#   - upgrades while the service runs (it is restarted: a new main pid) and
#     while it is stopped (it stays stopped); settings, deployment file and
#     log survive both;
#   - removes (the running service is stopped, the files stay) and purges
#     (the files go, and with them the administrator's enablement link).
# The upgrade packages are the built ones with a higher version
# (<version>+ct1, +ct2), repacked with dpkg-deb: the maintainer scripts that
# run are the real ones.
#
# Exit status: 0 passed, 1 failed, 77 skipped because this machine cannot
# boot a container (the reason is printed).
#
#   scripts/container-test.sh    # TROVA_PACKAGE_TEST_SKIP_BUILD=1 reuses build/packages/*.deb
#                                # TROVA_CONTAINER_KEEP=1 leaves the container running at the end
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
check_name=container-test
. "$top/scripts/lib/checks.sh"
require_root

state=${TROVA_CONTAINER_DIR:-$top/build/container}
rootfs=$state/rootfs
hsm_addr=127.0.0.79
mkdir -p "$state"

install_missing systemd-container debootstrap

. "$top/scripts/lib/built-debs.sh"
built_debs "$top"
version=$(dpkg-deb -f "${debs[0]}" Version)

. "$top/scripts/lib/container.sh"
# The base system is made once and kept in build/container/rootfs; every run
# works on a copy, so nothing a run installs or writes is seen by the next.
container_rootfs "$rootfs"

run=$state/run
share=$state/share
cleanup() {
  set +e
  [ "${TROVA_CONTAINER_KEEP:-0}" = 1 ] || container_stop
  if [ "${TROVA_CONTAINER_KEEP:-0}" = 1 ] && [ -n "$leader" ]; then
    echo "container-test: container left running; enter it with: nsenter --target $leader --all"
  else
    rm -rf "$run" "$share"
  fi
}
trap cleanup EXIT

step "Cópia do sistema base e as versões de atualização"
rm -rf "$run" "$share"
cp -a "$rootfs" "$run"
mkdir -p "$share/debs" "$share/up1" "$share/up2"
chmod 700 "$share"
cp "${debs[@]}" "$share/debs/"
# repack DIR NEWVERSION: every package of share/debs again with another
# version (and the exact-version dependencies that name it).
repack() {
  local out=$1 new=$2 f tmp
  for f in "$share"/debs/*.deb; do
    tmp=$(mktemp -d "$state/repack.XXXXXX")
    dpkg-deb -R "$f" "$tmp/pkg"
    sed -i -e "s/^Version: .*/Version: $new/" -e "s/(= $version)/(= $new)/g" "$tmp/pkg/DEBIAN/control"
    dpkg-deb -b "$tmp/pkg" "$out/" >/dev/null
    rm -rf "$tmp"
  done
}
repack "$share/up1" "$version+ct1"
repack "$share/up2" "$version+ct2"

. "$top/scripts/lib/samba-facts.sh"
use_test_dc "$top" "$share"
# Secrets reach the container's commands through a private file, not their
# command lines.
umask 077
{
  printf 'CT_AD_PW=%q\n' "${F[SAMBA_DC_USER_PASSWORD]}"
  printf 'CT_MASTER_PW=%q\n' "Mestre-$RANDOM"
  printf 'CT_OPERATOR_PW=%q\n' "Oper-$RANDOM"
} >"$share/secrets.env"
umask 022

step "Boot do container (systemd-nspawn, systemd como PID 1)"
container_boot "$run" "trova-ct-$$" "$state/console.log" --bind-ro="$share:/share"

step "apt-get install dos pacotes"
in_ct sh -c 'apt-get -q update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get -q -y \
  -o DPkg::Lock::Timeout=600 install --no-install-recommends /share/debs/*.deb' >"$state/apt.log" 2>&1 ||
  { tail -n 30 "$state/apt.log" >&2; fail "apt-get install failed"; }
folder="/opt/Orvane Networks/HSM Orvane"
deployment="$folder/deployment.ini"
settings="$folder/trovasync.ini"
log="$folder/data/trovasync.log"
in_ct test -f /lib/systemd/system/trovasync.service || fail "unit not installed"
enabled=$(in_ct systemctl is-enabled trovasync || true)
[ "$enabled" = disabled ] || fail "unit is '$enabled', expected disabled (installed, not enabled)"
active=$(in_ct systemctl is-active trovasync || true)
[ "$active" = inactive ] || fail "service is '$active' right after install"

step "Sem configuração: systemctl start recusa e diz por quê"
if in_ct systemctl start trovasync 2>/dev/null; then fail "the service started without settings"; fi
# One line per problem: no settings yet, and the HSM's CA file not chosen.
reasons=$(in_ct journalctl -u trovasync --no-pager -o cat | grep 'não iniciado' || true)
echo "journal: $reasons"
grep -q 'não iniciado: sem configuração: falta .*trovasync.ini' <<<"$reasons" ||
  fail "the journal does not say what is missing"
status=$(in_ct systemctl status trovasync --no-pager 2>&1 || true)
grep -q 'não iniciado: sem configuração' <<<"$status" ||
  { echo "$status"; fail "systemctl status does not show the reason"; }
# The refusal is final: no restart once the restart pause has passed.
restart_pause=$(in_ct systemctl show -P RestartUSec trovasync)
echo "RestartUSec=$restart_pause"
sleep 12
[ "$(in_ct systemctl show -P NRestarts trovasync)" = 0 ] || fail "the refused start was retried"
[ "$(in_ct systemctl is-active trovasync || true)" = failed ] || fail "the refused start is not failed"

step "systemd-analyze security: sem e com a caixa de areia"
# exposure: the overall exposure figure systemd-analyze gives the unit.
exposure() {
  in_ct systemd-analyze security --no-pager trovasync.service |
    sed -n 's/.*Overall exposure level for trovasync.service: \([0-9.]*\).*/\1/p'
}
sandbox=/lib/systemd/system/trovasync.service.d/trovasync-sandbox.conf
in_ct test -f "$sandbox" || fail "sandbox drop-in not installed"
# A link to /dev/null of the same name in /etc turns the drop-in off.
in_ct mkdir -p /etc/systemd/system/trovasync.service.d
in_ct ln -s /dev/null /etc/systemd/system/trovasync.service.d/trovasync-sandbox.conf
in_ct systemctl daemon-reload
open_exposure=$(exposure)
in_ct rm /etc/systemd/system/trovasync.service.d/trovasync-sandbox.conf
in_ct systemctl daemon-reload
sandboxed_exposure=$(exposure)
in_ct systemd-analyze security --no-pager trovasync.service | grep -E '^✗' || true
echo "exposição (systemd-analyze security): sem a caixa de areia $open_exposure, com ela $sandboxed_exposure"
[ -n "$open_exposure" ] && [ -n "$sandboxed_exposure" ] || fail "systemd-analyze security gave no figure"
awk -v a="$sandboxed_exposure" -v b="$open_exposure" 'BEGIN { exit !(a < b) }' ||
  fail "the sandbox does not lower the exposure"

step "HSM simulado dentro do container ($hsm_addr:4433) e trovactl"
in_ct orvhsmd init --data /root/hsm --master-password-env CT_MASTER_PW >/dev/null
# start_hsm: the simulator as a transient unit (gone after a reboot).
start_hsm() {
  in_ct systemd-run -q --unit=trova-test-hsm /usr/sbin/orvhsmd serve --data /root/hsm \
    --address "$hsm_addr" --port 4433
}
start_hsm
tool() {  # tool USER PASSWORD_ENV COMMAND...
  local user=$1 envvar=$2
  shift 2
  in_ct orvtool --host "$hsm_addr" --port 4433 --ca /root/hsm/ca.pem --user "$user" --password-env "$envvar" "$@"
}
for _ in $(seq 1 100); do
  tool master CT_MASTER_PW list-users >/dev/null 2>&1 && break
  sleep 0.2
done
tool master CT_MASTER_PW --new-password-env CT_OPERATOR_PW create-user operador 255 >/dev/null
in_ct install -m 0644 /share/dc-ca.pem /etc/trovasync/dc-ca.pem
in_ct trovactl set-ca --directory /etc/trovasync/dc-ca.pem --hsm /root/hsm/ca.pem
# set-ca installs copies of its own and names them in the deployment file.
in_ct grep -q '^directorycafile=/etc/trovasync/directory-ca.pem' "$deployment" ||
  fail "set-ca did not store the directory CA's copy"
in_ct grep -q '^hsmcafile=/etc/trovasync/hsm-ca.pem' "$deployment" ||
  fail "set-ca did not store the HSM CA's copy"
in_ct trovactl apply-ad --host "${F[SAMBA_DC_HOST]}" --user "${F[SAMBA_DC_USER]}" --password-env CT_AD_PW
in_ct trovactl apply-group --group "${F[SAMBA_DC_GROUP_DN]}" --policy block
in_ct trovactl apply-hsm --host "$hsm_addr" --user operador --password-env CT_OPERATOR_PW

# wait_cycle: until the service's status line tells of a finished cycle
# (at most 3 minutes). As a service it writes no separator line to the log.
wait_cycle() {
  for _ in $(seq 1 600); do
    case "$(in_ct systemctl show -P StatusText trovasync)" in *"Último ciclo"*) return 0 ;; esac
    sleep 0.3
  done
  return 1
}
main_pid() { in_ct systemctl show -P MainPID trovasync; }

step "systemctl enable --now: o serviço sincroniza na caixa de areia"
in_ct systemctl reset-failed trovasync
in_ct systemctl enable --now trovasync ||
  { in_ct systemctl status trovasync --no-pager || true; fail "enable --now failed"; }
[ "$(in_ct systemctl is-enabled trovasync)" = enabled ] || fail "enable --now did not enable the unit"
in_ct test -L /etc/systemd/system/multi-user.target.wants/trovasync.service ||
  fail "enable made no multi-user.target.wants link"
wait_cycle || {
  in_ct systemctl status trovasync --no-pager || true
  in_ct tail -n 20 "$log" | iconv -f ISO-8859-1 -t UTF-8 || true
  fail "no cycle finished"
}
users=$(tool operador CT_OPERATOR_PW list-users)
echo "$users"
grep -Eq '^A[0-9A-Fa-f]{14}$' <<<"$users" || fail "the cycle created no HSM user"
echo "status: $(in_ct systemctl show -P StatusText trovasync)"

step "Reinício do container: o serviço habilitado inicia no boot"
container_stop
container_boot "$run" "trova-ct-$$" "$state/console-2.log" --bind-ro="$share:/share"
start_hsm
[ "$(in_ct systemctl is-active trovasync)" = active ] || fail "the service did not start at boot"
wait_cycle || fail "no cycle after the reboot"
echo "status: $(in_ct systemctl show -P StatusText trovasync)"

step "Morte do serviço (SIGSEGV): reiniciado"
pid0=$(main_pid)
in_ct kill -SEGV "$pid0"
for _ in $(seq 1 200); do
  pid1=$(main_pid)
  [ "$pid1" != 0 ] && [ "$pid1" != "$pid0" ] && [ "$(in_ct systemctl is-active trovasync)" = active ] && break
  sleep 0.2
done
echo "MainPID antes $pid0, depois $pid1; NRestarts=$(in_ct systemctl show -P NRestarts trovasync)"
[ "$pid1" != 0 ] && [ "$pid1" != "$pid0" ] || fail "the service was not started again after SIGSEGV"
[ "$(in_ct systemctl show -P NRestarts trovasync)" = 1 ] || fail "expected one restart"
wait_cycle || fail "no cycle after the restart"

# sums: the administrator's files, to compare across upgrades.
sums() { in_ct sha256sum "$settings" "$deployment"; }
before=$(sums)
log_bytes=$(in_ct stat -c %s "$log")
in_ct head -c "$log_bytes" "$log" >"$state/log-before"
logs_kept() {
  in_ct head -c "$log_bytes" "$log" | cmp -s - "$state/log-before"
}

step "Atualização com o serviço em execução: reiniciado"
pid1=$(main_pid)
in_ct sh -c 'dpkg -i /share/up1/*.deb' >/dev/null
[ "$(in_ct dpkg-query -W -f='${Version}' trovasync)" = "$version+ct1" ] || fail "upgrade did not install $version+ct1"
[ "$(in_ct systemctl is-active trovasync)" = active ] || fail "service not running after the upgrade"
pid2=$(main_pid)
echo "MainPID antes $pid1, depois $pid2"
[ "$pid2" != 0 ] && [ "$pid2" != "$pid1" ] || fail "the running service was not restarted by the upgrade"
[ "$(sums)" = "$before" ] || fail "the upgrade changed settings or deployment file"
logs_kept || fail "the upgrade changed the log's earlier lines"
wait_cycle || fail "the upgraded service finished no cycle"

step "Atualização com o serviço parado: continua parado"
in_ct systemctl stop trovasync
in_ct sh -c 'dpkg -i /share/up2/*.deb' >/dev/null
[ "$(in_ct dpkg-query -W -f='${Version}' trovasync)" = "$version+ct2" ] || fail "upgrade did not install $version+ct2"
active=$(in_ct systemctl is-active trovasync || true)
[ "$active" = inactive ] || fail "the upgrade started a stopped service ($active)"
[ "$(sums)" = "$before" ] || fail "the upgrade changed settings or deployment file"
logs_kept || fail "the upgrade changed the log's earlier lines"

step "apt-get remove com o serviço em execução: parado, arquivos mantidos"
in_ct systemctl start trovasync
pid3=$(main_pid)
[ "$pid3" != 0 ] || fail "service did not start again"
hsm_before=$(tool operador CT_OPERATOR_PW list-users)
# orvhsmd (with orvtool) and the client library stay until the end: they
# read the HSM afterwards.
in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get -q -y remove trovapanel trovasync' >/dev/null 2>&1 ||
  fail "apt-get remove failed"
if in_ct kill -0 "$pid3" 2>/dev/null; then fail "trovasync (pid $pid3) still runs after remove"; fi
active=$(in_ct systemctl is-active trovasync || true)
[ "$active" != active ] || fail "service still active after remove"
for f in "$settings" "$deployment" "$log" /etc/trovasync/directory-ca.pem /etc/trovasync/hsm-ca.pem; do
  in_ct test -f "$f" || fail "remove deleted $f"
done
in_ct test ! -e /usr/sbin/trovasync || fail "program left after remove"

step "apt-get purge: arquivos removidos, HSM intacto"
# trovapanel left nothing behind to purge; trovasync keeps its files until now.
in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get -q -y purge trovasync' >/dev/null 2>&1 ||
  fail "apt-get purge failed"
in_ct test ! -e "/opt/Orvane Networks" || { in_ct find "/opt/Orvane Networks" || true; fail "purge left /opt/Orvane Networks"; }
in_ct test ! -e /etc/logrotate.d/trovasync || fail "purge left the logrotate file"
# The copies set-ca made go; the CA file the administrator put in
# /etc/trovasync is theirs and stays.
in_ct test ! -e /etc/trovasync/directory-ca.pem || fail "purge left the directory CA's copy"
in_ct test ! -e /etc/trovasync/hsm-ca.pem || fail "purge left the HSM CA's copy"
in_ct test -f /etc/trovasync/dc-ca.pem || fail "purge deleted the administrator's CA file"
in_ct test ! -L /etc/systemd/system/multi-user.target.wants/trovasync.service ||
  fail "purge left the enablement link"
# The package scripts never talk to the HSM: its users are as they were.
[ "$(tool operador CT_OPERATOR_PW list-users)" = "$hsm_before" ] || fail "the HSM's users changed across remove and purge"
in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get -q -y purge orvhsmd liborvclient1' >/dev/null 2>&1 ||
  fail "apt-get purge of orvhsmd and liborvclient1 failed"
echo "container-test: OK"
