#!/usr/bin/env bash
# Installs the Debian packages the project needs (only when one is missing),
# then configures and builds into build/. Idempotent and quick when all is there.
#   scripts/setup.sh            # install + build (RelWithDebInfo, warnings as errors)
#   TROVA_SANITIZE=ON scripts/setup.sh   # build with ASan+UBSan into build-asan/
#   TROVA_SETUP_QUIET=1 scripts/setup.sh # one line per step on standard error and the
#                                        # build's progress every 10 %, the rest in a log
set -euo pipefail
cd "$(dirname "$0")/.."
QUIET=${TROVA_SETUP_QUIET:-0}
say() { echo "setup: $*" >&2; }
# quietly LOG COMMAND...: the command's output goes to LOG when quiet (its
# last lines are shown if it fails), straight through otherwise.
quietly() {
  local log=$1
  shift
  if [ "$QUIET" != 1 ]; then "$@"; return; fi
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; say "falhou; veja $log"; return 1; }
}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libsqlite3-dev libldap-dev libgnutls28-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest
  samba samba-dsdb-modules samba-vfs-modules samba-ad-provision ldap-utils
  python3 python3-samba
  clang clang-format libclang-rt-14-dev
  systemd dbus util-linux procps psmisc locales iproute2
  qt6-base-dev xvfb x11-apps imagemagick fonts-dejavu-core pkexec
  logrotate
  systemd-container debootstrap xdotool xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  say "instalando ${#missing[@]} pacotes do Debian que faltam (apt-get): ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then echo "setup: packages missing and not root" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  # Keep Debian's service scripts from starting smbd/nmbd/samba-ad-dc on install:
  # the tests run their own throwaway domain controller.
  policy_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; policy_added=1
  fi
  quietly /tmp/trova-setup-apt.log apt-get -o DPkg::Lock::Timeout=600 update -q
  quietly /tmp/trova-setup-apt.log apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
  rm -f /tmp/trova-setup-apt.log
  if [ "$policy_added" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

# Brazilian Portuguese locale for the console banner (the program goes on without it).
if ! locale -a 2>/dev/null | grep -qi '^pt_BR'; then
  if [ "$(id -u)" -eq 0 ] && [ -f /etc/locale.gen ]; then
    sed -i 's/^# *pt_BR.UTF-8 UTF-8/pt_BR.UTF-8 UTF-8/; s/^# *pt_BR ISO-8859-1/pt_BR ISO-8859-1/' /etc/locale.gen
    say "gerando o locale pt_BR"
    locale-gen >/dev/null 2>&1 || true
  fi
fi

BUILD_DIR=${TROVA_BUILD_DIR:-build}
SANITIZE=${TROVA_SANITIZE:-OFF}
if [ "$SANITIZE" = ON ] && [ -z "${TROVA_BUILD_DIR:-}" ]; then BUILD_DIR=build-asan; fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  say "configurando a compilação em $BUILD_DIR/ (cmake)"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DTROVA_WERROR=ON -DTROVA_SANITIZE="$SANITIZE" >/dev/null
fi
# TROVA_BUILD_TARGETS limits the build to some programs (the demo needs four).
targets=()
for t in ${TROVA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
say "compilando em $BUILD_DIR/ (${TROVA_BUILD_TARGETS:-tudo})"
if [ "$QUIET" != 1 ]; then
  cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
else
  # Ninja's "[done/total]" lines, shown at every tenth of the way.
  log="$BUILD_DIR/setup-build.log"
  set +e
  cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}" 2>&1 | tee "$log" |
    awk 'match($0, /^\[[0-9]+\/[0-9]+\]/) {
           split(substr($0, 2, RLENGTH - 2), n, "/")
           step = int(10 * n[1] / n[2])
           if (step > shown) { shown = step; printf "setup: compilando: %d%% (%d de %d)\n", 10 * step, n[1], n[2] > "/dev/stderr" }
         }'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" != 0 ]; then tail -n 30 "$log" >&2; say "a compilação falhou; veja $log"; exit 1; fi
fi
say "pronto"
