#!/usr/bin/env bash
# Pictures of the manager dialog for the README: as root, it installs what
# is missing, builds, starts a real X server (Xvfb), uses the Samba test DC
# (scripts/samba-dc.sh) and an HSM simulator (orvhsmd), writes settings with
# trovactl, runs one service cycle so there is a log, then starts trovapanel
# against all of that and saves PNGs to docs/screenshots/:
#
#   dialog.png          the dialog with the stored settings and the domain's groups,
#                       the service installed and stopped
#   running.png         the same once the service runs
#   question.png        "Fechar" after a change: the question box
#   log-window.png      "Abrir o LOG": the log window on a log grown past what
#                       it shows (the cycle's lines repeated ahead of them, as
#                       after weeks of cycles), with its notice
#   root-question.png   trovapanel started by a user without root: the question
#                       before the restart through pkexec
#   win32-dialog.png    trovapanel.exe, the Windows build's dialog, under wine on
#                       the same display: the same stored settings and groups,
#                       trovasync.exe installed with its own -i and stopped
#   win32-running.png   the same once the Windows service runs
#
# Each picture is of its window alone. The dialog must be a normal top-level
# window (what a task bar lists), not a dialog kept transient for another:
# the script stops if the X properties say otherwise.
#
# The service is installed as a unit of a private systemd user manager, run
# the way the tests run it: in a mount namespace of its own with a tmpfs on
# /run/systemd (so the machine's own manager is never touched), in a cgroup
# of its own, with its own runtime and configuration folders. trovapanel
# follows that manager (TROVA_SYSTEMD_SCOPE=user).
#
# The Windows pictures come from the cross-built programs
# (scripts/windows-build.sh) in a wine prefix of the script's own, in its
# temporary folder, kept alive by one wine server and ended with it: the
# product's folder below that prefix's Program Files holds the same settings
# file and the deployment file with its CA paths named through drive Z:,
# and trovasync.exe runs under wine's service control manager.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/docs/screenshots

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then echo "screenshots: run as root" >&2; exit 1; fi

say "Pacotes e compilação"
need=()
for p in xvfb imagemagick xdotool x11-utils fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends "${need[@]}"
fi
TROVA_BUILD_TARGETS="trovapanel trovasync trovactl orvhsmd orvtool" scripts/setup.sh >/dev/null
BIN=$ROOT/build/bin
# The Windows programs (this installs wine and the cross compiler when missing).
scripts/windows-build.sh --target trovapanel trovasync >/dev/null
WIN_BIN=$ROOT/${TROVA_WINDOWS_BUILD_DIR:-build-windows}/bin

work=$(mktemp -d /tmp/trova-shots.XXXXXX)
chmod 700 "$work"
# The programs trust only CA files that nobody but root can change: below
# /tmp they would refuse them. trovactl set-ca copies them into a root-owned
# folder of the script's own instead of /etc/trovasync (wherever this
# checkout lives, a clone below /tmp too), removed at the end.
ca_dir=$(mktemp -d /var/lib/trova-shots-ca.XXXXXX)
chmod 755 "$ca_dir"
pids=()
. "$ROOT/scripts/lib/one-cycle.sh"
. "$ROOT/scripts/lib/wine.sh"
# Wine in a prefix of its own below $work; its programs never see the
# Linux base folder (TROVA_BASE_DIR), so they use the prefix's Program Files.
wine_prefix=$work/wine
in_wine() {
  env -u TROVA_BASE_DIR -u TROVA_CA_DIR WINEPREFIX="$wine_prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' "$@"
}
cleanup() {
  set +e
  [ -d "$wine_prefix" ] && in_wine wineserver -k 2>/dev/null
  [ -n "$cycle_pid" ] && kill -9 "$cycle_pid" 2>/dev/null
  if [ -n "${manager:-}" ] && kill -0 "$manager" 2>/dev/null; then
    in_manager systemctl --user exit >/dev/null 2>&1
    for _ in $(seq 1 300); do kill -0 "$manager" 2>/dev/null || break; sleep 0.2; done
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work" "$ca_dir"
}
trap cleanup EXIT

say "Controlador de domínio Samba AD"
scripts/samba-dc.sh start >/dev/null
dc_dir=${SAMBA_DC_DIR:-/tmp/trova-samba-dc}
. "$ROOT/scripts/lib/samba-facts.sh"
read_samba_facts "$dc_dir"

say "HSM simulado (orvhsmd em 127.0.0.5:4433)"
HSM_ADDR=127.0.0.5
export SHOT_MASTER_PW="Mestre-$RANDOM" SHOT_OPERATOR_PW="Oper-$RANDOM"
"$BIN/orvhsmd" init --data "$work/hsm" --master-password-env SHOT_MASTER_PW >/dev/null
"$BIN/orvhsmd" serve --data "$work/hsm" --address "$HSM_ADDR" --port 4433 >"$work/orvhsmd.log" 2>&1 &
pids+=($!)
tool() {
  local user=$1 envvar=$2; shift 2
  "$BIN/orvtool" --host "$HSM_ADDR" --port 4433 --ca "$work/hsm/ca.pem" --user "$user" \
    --password-env "$envvar" "$@"
}
for _ in $(seq 1 100); do tool master SHOT_MASTER_PW list-users >/dev/null 2>&1 && break; sleep 0.2; done
tool master SHOT_MASTER_PW --new-password-env SHOT_OPERATOR_PW create-user operador 255 >/dev/null

say "Configurações (trovactl) e um ciclo do serviço"
export TROVA_BASE_DIR=$work/base
mkdir -p "$TROVA_BASE_DIR/Orvane Networks/HSM Orvane/data"
scripts/make-deployment.sh --directory-ca "${F[SAMBA_DC_CA_FILE]}" --hsm-ca "$work/hsm/ca.pem" \
  --support-email suporte@orvane.example >/dev/null
TROVA_CA_DIR=$ca_dir "$BIN/trovactl" set-ca --directory "${F[SAMBA_DC_CA_FILE]}" \
  --hsm "$work/hsm/ca.pem" >/dev/null
export SHOT_AD_PW=${F[SAMBA_DC_USER_PASSWORD]}
"$BIN/trovactl" apply-ad --host "${F[SAMBA_DC_HOST]}" --user "${F[SAMBA_DC_USER]}" --password-env SHOT_AD_PW >/dev/null
"$BIN/trovactl" apply-group --group "${F[SAMBA_DC_GROUP_DN]}" --policy block >/dev/null
"$BIN/trovactl" apply-hsm --host "$HSM_ADDR" --user operador --password-env SHOT_OPERATOR_PW >/dev/null
log="$TROVA_BASE_DIR/Orvane Networks/HSM Orvane/data/trovasync.log"
run_one_cycle "$log" "$work/trovasync.out" "$BIN/trovasync" -c || true

say "Gerenciador systemd de usuário privado e a unidade trovasync"
# The manager in a mount namespace and a cgroup of its own, as the tests
# start it (scripts/lib/user-manager.sh says how).
user_run=$work/user/run user_config=$work/user/config
mkdir -p "$user_config/systemd/user" "$user_run"
chmod 700 "$user_run"
in_manager() {
  XDG_RUNTIME_DIR=$user_run XDG_CONFIG_HOME=$user_config \
    nsenter --target "$manager" --mount -- "$@"
}
XDG_RUNTIME_DIR=$user_run XDG_CONFIG_HOME=$user_config env -u NOTIFY_SOCKET \
  -u DBUS_SESSION_BUS_ADDRESS unshare --mount --propagation private \
  /bin/sh "$ROOT/scripts/lib/user-manager.sh" /lib/systemd/systemd >"$work/manager.out" 2>&1 &
manager=$!
up=""
for _ in $(seq 1 300); do
  kill -0 "$manager" 2>/dev/null || break
  state=$(in_manager systemctl --user is-system-running 2>/dev/null || true)
  if [ "$state" = running ] || [ "$state" = degraded ]; then up=1; break; fi
  sleep 0.2
done
if [ -z "$up" ]; then
  echo "screenshots: the user manager did not come up:" >&2; cat "$work/manager.out" >&2; exit 1
fi
TROVA_UNIT_DIR=$user_config/systemd/user in_manager "$BIN/trovasync" -i >/dev/null
[ "$(in_manager systemctl --user show -p LoadState --value trovasync.service)" = loaded ] ||
  { echo "screenshots: the unit was not installed" >&2; exit 1; }

# The log as after weeks of cycles: the cycle's own lines again and again
# ahead of it, past the 4 MB the log window shows.
if [ -s "$log" ]; then
  seed=$work/seed.log
  cp "$log" "$seed"
  while [ "$(stat -c %s "$seed")" -lt $((6 * 1024 * 1024)) ]; do
    cat "$seed" "$seed" >"$seed.2" && mv "$seed.2" "$seed"
  done
  cat "$seed" "$log" >"$seed.2" && cat "$seed.2" >"$log"
  rm -f "$seed" "$seed.2"
fi

say "Xvfb e trovapanel"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

window() {  # window TITLE-REGEX: the id of the first window whose name matches
  local id=""
  for _ in $(seq 1 100); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -1) && [ -n "$id" ] && break
    sleep 0.2
  done
  [ -n "$id" ] || { echo "screenshots: no window '$1'" >&2; cat "$work"/*.log >&2; exit 1; }
  echo "$id"
}
# shoot WINDOW FILE [TITLE-REGEX]: the window alone, once its title matches
# (for up to 30 s) when a title is given.
shoot() {
  if [ -n "${3:-}" ]; then
    for _ in $(seq 1 150); do
      xdotool getwindowname "$1" | grep -q "$3" && break
      sleep 0.2
    done
    sleep 0.5
  fi
  import -window "$1" "$OUT/$2"
  echo "$2: $(xdotool getwindowname "$1")"
}
keys() { xdotool windowfocus --sync "$1" >/dev/null 2>&1 || true; shift; xdotool key --delay 60 "$@"; }

mkdir -p "$OUT"
# A user without root is asked first; "Não" ends that program.
runuser -u nobody -- env -i DISPLAY="$display" HOME=/nonexistent PATH=/usr/bin:/bin LANG=C.UTF-8 \
  "$BIN/trovapanel" >"$work/nobody.log" 2>&1 &
asker=$!
box=$(window '^Atenção$')
sleep 1
import -window "$box" "$OUT/root-question.png"
keys "$box" Escape
wait "$asker" || true

# No desktop session: the launcher has no desktop folder to go to.
HOME=$work XDG_RUNTIME_DIR=$user_run TROVA_SYSTEMD_SCOPE=user "$BIN/trovapanel" >"$work/trovapanel.log" 2>&1 &
panel=$!
pids+=("$panel")

dialog=$(window '^Gerenciador da Integra')
props=$(xprop -id "$dialog" _NET_WM_WINDOW_TYPE WM_TRANSIENT_FOR)
echo "$props"
grep -q '_NET_WM_WINDOW_TYPE_NORMAL' <<<"$props" && ! grep -q 'WM_TRANSIENT_FOR(WINDOW)' <<<"$props" ||
  { echo "screenshots: the dialog is not a normal top-level window" >&2; exit 1; }
sleep 4  # the group list's first tick (500 ms) and the listing itself
shoot "$dialog" dialog.png

in_manager systemctl --user start trovasync.service
shoot "$dialog" running.png 'em Execução$'

# Tab from the first field to the AD user, type, then Tab on to "Fechar".
keys "$dialog" Tab x $(printf 'Tab %.0s' $(seq 1 14)) space
box=$(window '^Atenção$')
sleep 0.5
import -window "$box" "$OUT/question.png"
keys "$box" Escape  # "Não": the dialog stays
sleep 0.5
keys "$dialog" shift+Tab space  # "Abrir o LOG"
logwin=$(window '^LOG do Serviço')
sleep 1
import -window "$logwin" "$OUT/log-window.png"
# The Windows dialog has the same title: this one goes first.
kill "$panel" 2>/dev/null
wait "$panel" 2>/dev/null || true

say "trovapanel.exe e trovasync.exe no wine"
# Without a window manager on the display, wine draws the windows' frames
# and captions itself, so the picture shows the title.
wine_prefix_settings+=('HKCU\Software\Wine\X11 Driver|Decorated|N')
(unset TROVA_BASE_DIR TROVA_CA_DIR && WINEPREFIX=$wine_prefix wine_prepare) >"$work/wine-prepare.log" 2>&1 ||
  { echo "screenshots: wine's prefix:" >&2; cat "$work/wine-prepare.log" >&2; exit 1; }
product_dir="Orvane Networks/HSM Orvane"
win_product="$wine_prefix/drive_c/Program Files/$product_dir"
mkdir -p "$win_product/data"
cp "$WIN_BIN/trovasync.exe" "$WIN_BIN/trovapanel.exe" "$WIN_BIN"/*.dll "$win_product/"
# The same settings; the deployment file's CA copies named through drive Z:.
install -m 600 "$TROVA_BASE_DIR/$product_dir/trovasync.ini" "$win_product/trovasync.ini"
while IFS= read -r line; do
  line=${line%$'\r'}
  case $line in
    directorycafile=/* | hsmcafile=/*)
      value=${line#*=}
      line="${line%%=*}=Z:${value//\//\\}"
      ;;
  esac
  printf '%s\r\n' "$line"
done <"$TROVA_BASE_DIR/$product_dir/deployment.ini" >"$win_product/deployment.ini"
chmod 600 "$win_product/deployment.ini"
win_program="C:\\Program Files\\Orvane Networks\\HSM Orvane"
# Wine's programs go on in the background with what they inherited: their
# output goes to files, never to a pipe that would then stay open.
in_wine wine "$win_program\\trovasync.exe" -i >"$work/install.log" 2>&1 || true
grep -q "^Servico instalado com sucesso" "$work/install.log" ||
  { echo "screenshots: trovasync.exe -i:" >&2; cat "$work/install.log" >&2; exit 1; }
in_wine wine "$win_program\\trovapanel.exe" >"$work/trovapanel-win.log" 2>&1 &
pids+=($!)
windialog=$(window '^Gerenciador da Integra.*Serviço Parado$')
sleep 4  # the group list's first tick (500 ms) and the listing itself
shoot "$windialog" win32-dialog.png

in_wine wine sc start trovasync >"$work/sc-start.log" 2>&1
shoot "$windialog" win32-running.png 'em Execução$'
in_wine wine sc stop trovasync >"$work/sc-stop.log" 2>&1
echo "saved in $OUT: $(cd "$OUT" && ls *.png | tr '\n' ' ')"
