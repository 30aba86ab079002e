#!/usr/bin/env bash
# The Windows installer as an administrator meets it, under wine: three MSIs
# of scripts/windows-package.sh (this version, the same with the next build
# number, the next release) installed, upgraded, refused and removed with
# msiexec in the Windows tests' private wine prefix.
#
#   installation: the programs in C:\Program Files\Orvane Networks\HSM Orvane,
#     data\ made, the service registered stopped as trovasync -i registers
#     it, a deployment file the programs' loader accepts (trovaconf
#     set-password reads its key), the Start menu entry when the manager is in;
#   upgrades (next build, next release): the programs replaced, one product
#     registered, the service registered stopped, the deployment file, the
#     settings and the log byte for byte the same;
#   an older release over a newer one: refused, nothing changed;
#   removal: the service stopped and deleted, the programs gone, data\ with
#     the log, the settings and the deployment file kept.
# Prints how long each step took.
#
# Environment: TROVA_WINDOWS_BIN (the Windows programs, default
# build-windows/bin), WINEPREFIX (default the build's wine-prefix). Leaves
# the prefix without the product: whatever it installed and the product
# folder are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
say() { echo "windows-package-test: $*" >&2; }
fail() {
  say "FALHOU: $*"
  exit 1
}

BIN=$(cd "${TROVA_WINDOWS_BIN:-build-windows/bin}" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(dirname "$BIN")/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
[ -f "$WINEPREFIX/system.reg" ] || fail "sem prefixo do wine em $WINEPREFIX (scripts/windows-test.sh o cria)"
# A server for the run: the one of windows-test.sh, or one that ends a
# minute after the last program.
wineserver -p60 2>/dev/null || true

work=$(mktemp -d)
product="$WINEPREFIX/drive_c/Program Files/Orvane Networks/HSM Orvane"
# The manager's Start menu entry: in the machine's menu on Windows; wine
# puts the machine's menu in its user's.
shortcut_name="Gerenciador da Integração HSM Brivet e AD.lnk"
shortcuts() {
  find "$WINEPREFIX/drive_c/ProgramData" "$WINEPREFIX/drive_c/users" -path "*/Start Menu/Programs/*" \
    -name "$shortcut_name" 2>/dev/null | wc -l
}
service_key='HKLM\System\CurrentControlSet\Services\trovasync'

# wine's output goes to files: its background processes inherit pipes.
win() { wine "$@" >"$work/wine.out" 2>&1; }
msiexec_run() { win msiexec "$@" /qn; }
service_state() {
  if win sc query trovasync; then
    sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' "$work/wine.out"
  else
    echo ABSENT
  fi
}
# The service's registry values as NAME=VALUE lines (strings unquoted,
# dwords in decimal), or nothing when the key is missing.
service_values() {
  rm -f "$work/service.reg"
  win reg export "$service_key" "$(winepath -w "$work/service.reg")" /y || true
  [ -f "$work/service.reg" ] || return 0
  python3 - "$work/service.reg" <<'EOF'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
for line in text.splitlines():
    m = re.match(r'^"([^"]+)"=(.*)$', line)
    if not m:
        continue
    name, value = m.groups()
    if value.startswith("dword:"):
        value = str(int(value[6:], 16))
    elif value.startswith('"'):
        value = value[1:-1].replace('\\\\', '\\').replace('\\"', '"')
    print("%s=%s" % (name, value))
EOF
}
value_of() { sed -n "s/^$1=//p" "$2"; }
wait_state() {
  local want=$1 state=""
  for _ in $(seq 1 100); do
    state=$(service_state)
    [ "$state" = "$want" ] && return 0
    sleep 0.1
  done
  fail "o serviço está $state, esperado $want"
}
sum() { sha256sum "$1" | cut -d' ' -f1; }
products() {
  win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || true
  grep -c "DisplayName.*Integra" "$work/wine.out" || true
}

cleanup() {
  local status=$?
  if [ "$(service_state)" != ABSENT ]; then
    win sc stop trovasync || true
    win sc delete trovasync || true
  fi
  for msi in "$work"/*.msi; do
    [ -f "$msi" ] && { msiexec_run /x "$(winepath -w "$msi")" || true; }
  done
  rm -rf "$product" "$(dirname "$product")" "$work"
  exit "$status"
}
trap cleanup EXIT

# --- the three installers ------------------------------------------------------
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -n1)
IFS=. read -r major minor patch build <<<"$version"
next_build="$major.$minor.$patch.$((build + 1))"
next_release="$major.$minor.$((patch + 1)).0"
SECONDS=0
for v in "$version" "$next_build" "$next_release"; do
  TROVA_WINDOWS_PACKAGE_SKIP_BUILD=1 TROVA_WINDOWS_BUILD_DIR=$(dirname "$BIN") \
    TROVA_MSI_VERSION=$v TROVA_PACKAGE_DIR=$work scripts/windows-package.sh >/dev/null
done
say "três MSIs gerados em ${SECONDS}s"
msi_of() { winepath -w "$work/trovasync-$1-x64.msi"; }

# A clean start: nothing of an earlier run in the prefix.
[ "$(service_state)" = ABSENT ] || { win sc stop trovasync || true; win sc delete trovasync || true; }
rm -rf "$product"

# --- installation --------------------------------------------------------------
SECONDS=0
msiexec_run /i "$(msi_of "$version")" || fail "msiexec /i $version: $(cat "$work/wine.out")"
say "instalação em ${SECONDS}s"
programs=(trovasync.exe orvclient.dll orvtool.exe trovactl.exe trovaconf.exe)
[ -f "$BIN/trovapanel.exe" ] && programs+=(trovapanel.exe)
for p in "${programs[@]}"; do
  cmp -s "$BIN/$p" "$product/$p" || fail "$p não foi instalado como está em $BIN"
done
[ -d "$product/data" ] || fail "a pasta data não foi criada"
[ -f "$product/deployment.ini" ] || fail "o arquivo de implantação não foi criado"
if [ -f "$BIN/trovapanel.exe" ]; then
  [ "$(shortcuts)" = 1 ] || fail "sem atalho do gerenciador no menu Iniciar"
fi
[ "$(service_state)" = STOPPED ] || fail "o serviço não está registrado e parado: $(service_state)"
service_values >"$work/msi-service"
expect_value() {
  local got
  got=$(value_of "$1" "$3")
  [ "$got" = "$2" ] || fail "serviço: $1 é '$got', esperado '$2'"
}
# Own process, on demand, normal error control, the local system account.
expect_value Type 16 "$work/msi-service"
expect_value Start 3 "$work/msi-service"
expect_value ErrorControl 1 "$work/msi-service"
expect_value ObjectName LocalSystem "$work/msi-service"
# Windows Installer quotes the program's path; wine's msi leaves the quotes
# out. Either way it names the installed program.
image=$(value_of ImagePath "$work/msi-service")
[ "${image//\"/}" = 'C:\Program Files\Orvane Networks\HSM Orvane\trovasync.exe' ] ||
  fail "serviço: ImagePath é '$image'"

# The deployment file is the programs' own: trovaconf set-password loads it
# (owner, access list, every key) before it protects a password with its key.
TROVA_TEST_PASSWORD=Op3rador win "$(winepath -w "$product/trovaconf.exe")" set-password hsm \
  --password-env TROVA_TEST_PASSWORD ||
  fail "o arquivo de implantação foi recusado: $(cat "$work/wine.out")"
grep -q '^pwd=[0-9A-F]\{16\}' "$product/trovasync.ini" || fail "a senha protegida não foi gravada"
deployment=$(sum "$product/deployment.ini")
settings=$(sum "$product/trovasync.ini")

# The service running writes its log.
win sc start trovasync || fail "o serviço instalado não inicia: $(cat "$work/wine.out")"
wait_state RUNNING
[ -s "$product/data/trovasync.log" ] || fail "o serviço não escreveu o log"
stop_service() {
  win sc stop trovasync || fail "o serviço não para: $(cat "$work/wine.out")"
  wait_state STOPPED
}

# --- upgrades ------------------------------------------------------------------
# Upgrades of a stopped service: wine's msiexec does not wait for a running
# service to stop before it replaces the program and registers the service
# anew (Windows Installer does), so here a running service would race the
# upgrade. The stop itself is the removal's, checked below.
for v in "$next_build" "$next_release"; do
  stop_service
  cp "$product/data/trovasync.log" "$work/log.before"
  printf 'old' >"$product/trovactl.exe"  # a replaced program shows
  SECONDS=0
  msiexec_run /i "$(msi_of "$v")" || fail "msiexec /i $v: $(cat "$work/wine.out")"
  say "atualização para $v em ${SECONDS}s"
  cmp -s "$BIN/trovactl.exe" "$product/trovactl.exe" || fail "$v: os programas não foram substituídos"
  [ "$(products)" = 1 ] || fail "$v: $(products) produtos registrados, esperado 1"
  [ "$(service_state)" = STOPPED ] || fail "$v: o serviço está $(service_state) após a atualização"
  [ "$(sum "$product/deployment.ini")" = "$deployment" ] || fail "$v: o arquivo de implantação mudou"
  [ "$(sum "$product/trovasync.ini")" = "$settings" ] || fail "$v: as configurações mudaram"
  [ "$(sum "$product/data/trovasync.log")" = "$(sum "$work/log.before")" ] || fail "$v: o log mudou"
  win sc start trovasync || fail "$v: o serviço não inicia"
  wait_state RUNNING
done

# An older release over a newer one is refused and changes nothing (the
# service, running, is not stopped).
if msiexec_run /i "$(msi_of "$version")"; then fail "a versão $version substituiu a $next_release"; fi
[ "$(service_state)" = RUNNING ] || fail "a recusa mexeu no serviço: $(service_state)"
[ "$(products)" = 1 ] || fail "a recusa registrou outro produto"

# --- removal ---------------------------------------------------------------------
# What a removal must keep, whatever else it does.
expect_kept() {
  [ -s "$product/data/trovasync.log" ] || fail "$1: o log não foi mantido"
  [ "$(sum "$product/deployment.ini")" = "$deployment" ] || fail "$1: o arquivo de implantação não foi mantido"
  [ "$(sum "$product/trovasync.ini")" = "$settings" ] || fail "$1: as configurações não foram mantidas"
}
expect_removed() {
  # A deleted service goes once the last handle to it is closed.
  wait_state ABSENT
  [ -z "$(service_values)" ] || fail "$1: a chave do serviço continua no registro"
  [ "$(products)" = 0 ] || fail "$1: o produto continua registrado"
  [ "$(shortcuts)" = 0 ] || fail "$1: o atalho do gerenciador continua no menu Iniciar"
  expect_kept "$1"
}
# A running service: the removal stops it (its closing lines end the log)
# and deletes it. Windows Installer waits for the stop before it removes
# the files; wine's does not, so the two files the service holds open may
# stay behind here: the others must go.
SECONDS=0
msiexec_run /x "$(msi_of "$next_release")" || fail "msiexec /x: $(cat "$work/wine.out")"
say "remoção com o serviço em execução em ${SECONDS}s"
expect_removed "remoção com o serviço em execução"
tail -n 1 "$product/data/trovasync.log" | grep -q "Log parado" || fail "o serviço não foi parado pela remoção"
for p in "${programs[@]}"; do
  case $p in trovasync.exe | orvclient.dll) continue ;; esac
  [ ! -e "$product/$p" ] || fail "$p não foi removido"
done

# Installed again (the deployment file stays as it is) and removed with the
# service stopped: every program goes.
msiexec_run /i "$(msi_of "$next_release")" || fail "reinstalação: $(cat "$work/wine.out")"
[ "$(sum "$product/deployment.ini")" = "$deployment" ] || fail "a reinstalação mudou o arquivo de implantação"
SECONDS=0
msiexec_run /x "$(msi_of "$next_release")" || fail "msiexec /x: $(cat "$work/wine.out")"
say "remoção com o serviço parado em ${SECONDS}s"
expect_removed "remoção com o serviço parado"
for p in "${programs[@]}"; do
  [ ! -e "$product/$p" ] || fail "$p não foi removido"
done

# The installer registered the service as the program itself does: the
# program's own -i (with the kept deployment file's support contact) gives
# the same display name, description and settings.
win "$BIN/trovasync.exe" -i || true
grep -q "Servico instalado com sucesso" "$work/wine.out" || fail "trovasync -i: $(cat "$work/wine.out")"
service_values >"$work/own-service"
win "$BIN/trovasync.exe" -d || true
for name in DisplayName Description Type Start ErrorControl ObjectName; do
  expect_value "$name" "$(value_of "$name" "$work/own-service")" "$work/msi-service"
done
say "ok"
