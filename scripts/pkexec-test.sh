#!/usr/bin/env bash
# Starts the packaged manager the way a desktop user does, through pkexec and
# polkit, inside a Debian 12 container booted with systemd-nspawn (systemd,
# the system bus and polkitd are the container's own), showing on an Xvfb
# display of this machine:
#   - a user of the sudo group (polkit's administrators on Debian) runs
#     trovapanel; it asks whether to restart as administrator;
#   - "Não": it ends (status 1) and nothing runs as root;
#   - "Sim" and a wrong password: pkexec refuses, nothing runs as root;
#   - "Sim" and the right password (typed into pkttyagent, the text-mode
#     stand-in for the desktop's authentication agent): the dialog runs as
#     root on the user's display, under the package's polkit action, and the
#     desktop shortcut lands in the user's Desktop folder, owned by the user;
#   - the menu entry's command (Exec= of trovapanel.desktop) does the same.
# Pictures of the question and of the dialog go to build/container/.
#
# Exit status: 0 passed, 1 failed, 77 skipped because this machine cannot
# boot a container (the reason is printed).
#
#   scripts/pkexec-test.sh    # TROVA_PACKAGE_TEST_SKIP_BUILD=1 reuses build/packages/*.deb
#                             # TROVA_CONTAINER_KEEP=1 leaves container and display running
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
check_name=pkexec-test
. "$top/scripts/lib/checks.sh"
require_root
install_missing systemd-container debootstrap xvfb xdotool imagemagick xauth

. "$top/scripts/lib/built-debs.sh"
built_debs "$top"

state=${TROVA_CONTAINER_DIR:-$top/build/container}
mkdir -p "$state"
. "$top/scripts/lib/container.sh"
container_rootfs "$state/rootfs"

run=$state/desk-run
share=$state/desk-share
display=""
xvfb_pid=""
cleanup() {
  set +e
  if [ "${TROVA_CONTAINER_KEEP:-0}" = 1 ] && [ -n "$leader" ]; then
    echo "pkexec-test: container and Xvfb ($display) left running; enter with: nsenter --target $leader --all"
    return
  fi
  container_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$run" "$share"
}
trap cleanup EXIT

step "Xvfb com cookie de acesso"
rm -rf "$run" "$share"
mkdir -p "$share"
chmod 755 "$share"
for n in $(seq 57 90); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=:$n; break; }
done
[ -n "$display" ] || fail "no free X display"
# A cookie for any host name (family "wild"): the container has a host name
# of its own.
: >"$share/xauth.host"
: >"$share/xauthority"
xauth -q -f "$share/xauth.host" add "$display" . "$(mcookie)"
xauth -q -f "$share/xauth.host" nlist "$display" | sed 's/^..../ffff/' | xauth -q -f "$share/xauthority" nmerge -
rm -f "$share/xauth.host"
chmod 600 "$share/xauthority"
Xvfb "$display" -screen 0 1280x800x24 -auth "$share/xauthority" -nolisten tcp >"$state/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=$display XAUTHORITY=$share/xauthority
for _ in $(seq 1 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.2; done
xdotool getdisplaygeometry >/dev/null || fail "Xvfb did not start"

step "Container e pacotes (apt-get install)"
cp -a "$state/rootfs" "$run"
cp "${debs[@]}" "$share/"
container_boot "$run" "trova-desk-$$" "$state/desk-console.log" \
  --bind-ro="$share:/share" --bind-ro=/tmp/.X11-unix:/tmp/.X11-unix
# The fonts a desktop has; the packages themselves need only Qt's runtime.
in_ct sh -c 'apt-get -q update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get -q -y \
  -o DPkg::Lock::Timeout=600 install --no-install-recommends /share/*.deb fonts-dejavu-core' \
  >"$state/desk-apt.log" 2>&1 || { tail -n 30 "$state/desk-apt.log" >&2; fail "apt-get install failed"; }
in_ct test -f /usr/share/polkit-1/actions/org.orvane.trovapanel.policy || fail "polkit action not installed"

step "Usuário do desktop (grupo sudo)"
desk_user=operadorhsm
export PK_PASSWORD="Desk-$RANDOM-$RANDOM" PK_WRONG="Errada-$RANDOM"
in_ct useradd -m -s /bin/bash -G sudo "$desk_user"
# chpasswd reads the password from standard input.
printf '%s:%s\n' "$desk_user" "$PK_PASSWORD" | nsenter --target "$leader" --all -- chpasswd
in_ct install -o "$desk_user" -g "$desk_user" -m 0600 /share/xauthority "/home/$desk_user/.Xauthority"
in_ct install -d -o "$desk_user" -g "$desk_user" -m 0755 "/home/$desk_user/Desktop"
uid=$(in_ct id -u "$desk_user")
gid=$(in_ct id -g "$desk_user")
home=/home/$desk_user

# as_user COMMAND...: COMMAND inside the container as the desktop user, with
# the environment a desktop session gives (display, cookie, home).
as_user() {
  nsenter --target "$leader" --all -- setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$desk_user" LOGNAME="$desk_user" \
    LANG=C.UTF-8 DISPLAY="$display" XAUTHORITY="$home/.Xauthority" "$@"
}

root_panels() { in_ct pgrep -u 0 -x trovapanel || true; }
# stop_panels: ends every trovapanel and waits until none is left.
stop_panels() {
  in_ct pkill -x trovapanel || true
  for _ in $(seq 1 100); do
    [ -z "$(in_ct pgrep -x trovapanel || true)" ] && return 0
    sleep 0.1
  done
  fail "trovapanel did not end"
}
launcher_pid=""
launcher_job=""
# launch N COMMAND: prepares COMMAND as the user in a shell whose pid goes
# to launcher_pid (polkit's subject: trovapanel replaces itself by pkexec, so
# pkexec's parent is that shell); go N runs it; its exit status goes to
# /tmp/launch-N.status.
launch() {
  local n=$1
  shift
  in_ct rm -f "/tmp/launch-$n.pid" "/tmp/launch-$n.go" "/tmp/launch-$n.status"
  # The shell waits for /tmp/launch-N.go, so that an agent can be registered
  # for it before the command runs.
  as_user sh -c 'n=$1; shift; echo $$ >"/tmp/launch-$n.pid"
    while [ ! -e "/tmp/launch-$n.go" ]; do sleep 0.1; done
    "$@"; echo $? >"/tmp/launch-$n.status"' launcher "$n" "$@" >"$state/launch-$n.log" 2>&1 &
  launcher_job=$!
  launcher_pid=""
  for _ in $(seq 1 100); do
    launcher_pid=$(in_ct cat "/tmp/launch-$n.pid" 2>/dev/null || true)
    [ -n "$launcher_pid" ] && break
    sleep 0.1
  done
  [ -n "$launcher_pid" ] || fail "launcher $n did not start"
}
go() { in_ct touch "/tmp/launch-$1.go"; }
# launch_status N: the launcher's exit status, waiting up to 30 s.
launch_status() {
  for _ in $(seq 1 150); do
    in_ct cat "/tmp/launch-$1.status" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "none"
}
# wait_window TITLE: the id of a window whose name starts with TITLE (the
# dialog's title goes on with the service's state), 30 s at most.
wait_window() {
  local w="" pattern
  pattern=$(printf '%s' "$1" | sed 's@[][().*^$\+?{}|]@\\&@g')
  for _ in $(seq 1 150); do
    w=$(xdotool search --name "^$pattern" 2>/dev/null | head -n1 || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.2
  done
  return 1
}
# answer_question KEY: focuses the "Atenção" box and presses KEY (Return for
# the default "Sim", Escape for "Não").
answer_question() {
  local w
  w=$(wait_window "Atenção") || fail "the question did not appear"
  xdotool windowfocus --sync "$w" key --clearmodifiers "$1"
}
# agent N ANSWER_ENV DONE: a text authentication agent for launcher N's
# shell, answering its password prompt with the value of ANSWER_ENV.
agent() {
  scripts/lib/answer-prompt.py "Password:" "$2" "$3" 60 -- \
    nsenter --target "$leader" --all -- setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 pkttyagent --process "$launcher_pid" \
    >"$state/agent-$1.log" 2>&1
}

# agent_registered: waits until polkitd has registered the agent for the
# current launcher's shell (its journal says so), 30 s at most; pkexec must
# find it there.
agent_registered() {
  local line="Registered Authentication Agent for unix-process:$launcher_pid:"
  for _ in $(seq 1 150); do
    in_ct journalctl --no-pager -o cat -u polkit | grep -qF "$line" && return 0
    sleep 0.2
  done
  fail "polkitd registered no agent for process $launcher_pid"
}

# say_yes N ANSWER_ENV DONE: trovapanel as the user, "Sim" to its question,
# and a text agent that answers pkexec's password prompt with ANSWER_ENV and
# must report DONE.
say_yes() {
  launch "$1" trovapanel
  go "$1"
  wait_window "Atenção" >/dev/null || fail "no question"
  agent "$1" "$2" "$3" &
  local agent_job=$!
  agent_registered
  answer_question Return
  wait "$agent_job" || { cat "$state/agent-$1.log"; fail "the agent did not report '$3'"; }
}

title="Gerenciador da Integração HSM/Brivet e Active Directory (AD) v1.0"

step "Sem root: a pergunta, e \"Não\""
launch 1 trovapanel
go 1
wait_window "Atenção" >/dev/null || fail "trovapanel did not ask to restart as administrator"
import -window root "$state/pkexec-question.png"
answer_question Escape
status=$(launch_status 1)
[ "$status" = 1 ] || fail "declining ended with status $status, expected 1"
[ -z "$(root_panels)" ] || fail "a root trovapanel runs after declining"
wait "$launcher_job" 2>/dev/null || true

step "\"Sim\" e senha errada: pkexec recusa"
say_yes 2 PK_WRONG "AUTHENTICATION FAILED"
status=$(launch_status 2)
echo "pkexec terminou com $status"
[ "$status" != 0 ] && [ "$status" != none ] || fail "pkexec with a wrong password ended with $status"
[ -z "$(root_panels)" ] || fail "a root trovapanel runs after a wrong password"
wait "$launcher_job" 2>/dev/null || true

step "\"Sim\" e a senha certa: o Gerenciador como root"
say_yes 3 PK_PASSWORD "AUTHENTICATION COMPLETE"
grep -q "org.orvane.trovapanel" "$state/agent-3.log" || fail "pkexec did not use the package's polkit action"
wait_window "$title" >/dev/null || fail "the dialog did not open after authentication"
panel=$(root_panels)
[ -n "$panel" ] || fail "no trovapanel runs as root"
echo "trovapanel como root: pid $panel (pai $(in_ct ps -o ppid= -p "$panel" | tr -d ' '), shell $launcher_pid)"
sleep 1
import -window root "$state/pkexec-dialog.png"
shortcut="$home/Desktop/Gerenciador da Integração HSM Brivet e AD.desktop"
in_ct test -f "$shortcut" || fail "no desktop shortcut in $home/Desktop"
[ "$(in_ct stat -c %U "$shortcut")" = "$desk_user" ] || fail "the shortcut is not the user's"
in_ct grep -qx 'Exec="/usr/bin/trovapanel"' "$shortcut" || fail "the shortcut does not start /usr/bin/trovapanel"
stop_panels
status=$(launch_status 3)
wait "$launcher_job" 2>/dev/null || true

step "O comando do menu (Exec= de trovapanel.desktop)"
exec_line=$(in_ct sed -n 's/^Exec=//p' /usr/share/applications/trovapanel.desktop)
[ "$exec_line" = 'pkexec "/usr/bin/trovapanel"' ] || fail "menu entry runs '$exec_line'"
in_ct rm -f "$shortcut"
launch 4 pkexec /usr/bin/trovapanel
agent 4 PK_PASSWORD "AUTHENTICATION COMPLETE" &
agent_job=$!
agent_registered
go 4
wait "$agent_job" || { cat "$state/agent-4.log"; fail "authentication from the menu command did not complete"; }
wait_window "$title" >/dev/null || fail "the dialog did not open from the menu command"
[ -n "$(root_panels)" ] || fail "no trovapanel runs as root from the menu command"
in_ct test -f "$shortcut" || fail "the menu start wrote no desktop shortcut"
stop_panels
wait "$launcher_job" 2>/dev/null || true
echo "pkexec-test: OK (imagens em $state/pkexec-question.png e $state/pkexec-dialog.png)"
