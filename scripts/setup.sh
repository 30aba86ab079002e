#!/usr/bin/env bash
# Installs the Debian packages the project needs (only when one is missing),
# then configures and builds into build/. Idempotent and quick when all is there.
#   scripts/setup.sh            # install + build (RelWithDebInfo, warnings as errors)
#   TROVA_SANITIZE=ON scripts/setup.sh   # build with ASan+UBSan into build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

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
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then echo "setup: packages missing and not root" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  # Keep Debian's service scripts from starting smbd/nmbd/samba-ad-dc on install:
  # the tests run their own throwaway domain controller.
  policy_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; policy_added=1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
  if [ "$policy_added" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

# Brazilian Portuguese locale for the console banner (the program goes on without it).
if ! locale -a 2>/dev/null | grep -qi '^pt_BR'; then
  if [ "$(id -u)" -eq 0 ] && [ -f /etc/locale.gen ]; then
    sed -i 's/^# *pt_BR.UTF-8 UTF-8/pt_BR.UTF-8 UTF-8/; s/^# *pt_BR ISO-8859-1/pt_BR ISO-8859-1/' /etc/locale.gen
    locale-gen >/dev/null 2>&1 || true
  fi
fi

BUILD_DIR=${TROVA_BUILD_DIR:-build}
SANITIZE=${TROVA_SANITIZE:-OFF}
if [ "$SANITIZE" = ON ] && [ -z "${TROVA_BUILD_DIR:-}" ]; then BUILD_DIR=build-asan; fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DTROVA_WERROR=ON -DTROVA_SANITIZE="$SANITIZE" >/dev/null
fi
# TROVA_BUILD_TARGETS limits the build to some programs (the demo needs four).
targets=()
for t in ${TROVA_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
