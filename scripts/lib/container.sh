# Sourced by the scripts that run the packages inside a Debian 12 container
# booted with systemd-nspawn: systemd is its PID 1, and it shares this
# machine's network (the test Samba DC on 127.0.0.1 is reachable). The caller
# defines skip MESSAGE (exit 77: this machine cannot boot a container) and
# step MESSAGE.
#
# container_rootfs DIR
#   Makes DIR (the base system, with debootstrap) once; later calls reuse it.
# container_boot RUN NAME LOG NSPAWN-ARGS...
#   Boots RUN (the caller's copy of the base system) as machine NAME, console
#   in LOG, and waits until its systemd has finished starting. Sets
#   nspawn_pid and leader (the container's PID 1, as this machine sees it).
# in_ct COMMAND...
#   Runs COMMAND inside, as root, with a clean environment, plus the
#   variables of /share/secrets.env when the caller bound such a file:
#   secrets travel in a private file, never on a command line.
# container_stop
#   Powers the container off (SIGTERM to systemd-nspawn, which halts the
#   container's systemd), SIGKILL after 30 seconds.
nspawn_pid=""
leader=""

container_rootfs() {
  local rootfs=$1 mirror=${TROVA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  [ -e "$rootfs/.trova-ready" ] && return 0
  step "Sistema base Debian 12 (debootstrap)"
  rm -rf "$rootfs" "$rootfs.new"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,ca-certificates,logrotate,procps \
    bookworm "$rootfs.new" "$mirror" >"$rootfs.log" 2>&1 ||
    { tail -n 20 "$rootfs.log" >&2; rm -rf "$rootfs.new"; skip "debootstrap failed (log above)"; }
  # The host's sources (updates and security too), so the libraries match
  # the ones the packages were built against.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$rootfs.new/etc/apt/sources.list.d/"
    rm -f "$rootfs.new/etc/apt/sources.list"
  fi
  echo trova-ct >"$rootfs.new/etc/hostname"
  touch "$rootfs.new/.trova-ready"
  mv "$rootfs.new" "$rootfs"
}

container_boot() {
  local run=$1 name=$2 console=$3
  shift 3
  systemd-nspawn -D "$run" -M "$name" --register=no --keep-unit --boot --console=passive \
    "$@" >"$console" 2>&1 &
  nspawn_pid=$!
  for _ in $(seq 1 100); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$leader" ] || { tail -n 20 "$console" >&2; skip "systemd-nspawn could not boot a container here"; }
  # systemd answers once it has set up its own socket; until then systemctl
  # prints nothing on standard output.
  local state=""
  for _ in $(seq 1 240); do
    state=$(in_ct timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && break
    sleep 0.5
  done
  case "$state" in
    running|degraded) echo "systemd no container: $state" ;;
    *) tail -n 20 "$console" >&2; skip "the container's systemd did not finish starting (${state:-no answer})" ;;
  esac
  [ "$(in_ct cat /proc/1/comm)" = systemd ] || { echo "PID 1 of the container is not systemd" >&2; exit 1; }
}

in_ct() {
  nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    sh -c '[ -r /share/secrets.env ] && { set -a; . /share/secrets.env; set +a; }; exec "$@"' sh "$@"
}

container_stop() {
  [ -n "$nspawn_pid" ] || return 0
  kill "$nspawn_pid" 2>/dev/null || true
  for _ in $(seq 1 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
  kill -9 "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  leader=""
}
