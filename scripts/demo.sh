#!/usr/bin/env bash
# The main job, start to finish: on a fresh Debian 12 machine as root it
# installs what is missing, builds, starts a throwaway Samba AD domain
# controller and an HSM simulator (orvhsmd) with an operator and the
# integration account, writes the deployment and settings files in a
# temporary base folder, runs `trovasync -c` through one full cycle, shows
# what it did (the log and the HSM's users before and after) and cleans up.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Preparando pacotes e compilação"
TROVA_SETUP_QUIET=1 TROVA_BUILD_TARGETS="trovasync trovactl orvhsmd orvtool" scripts/setup.sh
BIN=$ROOT/build/bin

work=$(mktemp -d /tmp/trova-demo.XXXXXX)
chmod 700 "$work"
# The programs trust only CA files that nobody but root can change: below
# /tmp they would refuse them. trovactl set-ca copies them into a root-owned
# folder of the demo's own instead of /etc/trovasync (wherever this checkout
# lives), removed at the end.
ca_dir=$(mktemp -d /var/lib/trova-demo-ca.XXXXXX)
chmod 755 "$ca_dir"
hsm_pid=""
. "$ROOT/scripts/lib/one-cycle.sh"
own_dc=0
cleanup() {
  set +e
  [ -n "$cycle_pid" ] && kill -9 "$cycle_pid" 2>/dev/null
  [ -n "$hsm_pid" ] && kill "$hsm_pid" 2>/dev/null && wait "$hsm_pid" 2>/dev/null
  if [ "$own_dc" = 1 ]; then SAMBA_DC_DIR=$work/dc "$ROOT/scripts/samba-dc.sh" stop >/dev/null 2>&1; fi
  rm -rf "$work" "$ca_dir"
}
trap cleanup EXIT

say "Controlador de domínio Samba AD (127.0.0.1)"
# Samba's LDAP ports are fixed: when the tests' DC is already up, use it.
if scripts/samba-dc.sh status >/dev/null 2>&1; then
  dc_dir=${SAMBA_DC_DIR:-/tmp/trova-samba-dc}
  echo "usando o controlador de testes já em execução ($dc_dir)"
else
  dc_dir=$work/dc
  own_dc=1
  SAMBA_DC_DIR=$dc_dir scripts/samba-dc.sh start >/dev/null
fi
. "$ROOT/scripts/lib/samba-facts.sh"
read_samba_facts "$dc_dir"
echo "grupo observado: ${F[SAMBA_DC_GROUP_DN]}"

say "HSM simulado (orvhsmd em 127.0.0.2:4433)"
HSM_ADDR=127.0.0.2
export DEMO_MASTER_PW="Mestre-$RANDOM"
export DEMO_OPERATOR_PW="Oper-$RANDOM"
"$BIN/orvhsmd" init --data "$work/hsm" --master-password-env DEMO_MASTER_PW >/dev/null
"$BIN/orvhsmd" serve --data "$work/hsm" --address "$HSM_ADDR" --port 4433 >"$work/orvhsmd.log" 2>&1 &
hsm_pid=$!
tool() {  # tool USER PASSWORD_ENV COMMAND...
  local user=$1 envvar=$2; shift 2
  "$BIN/orvtool" --host "$HSM_ADDR" --port 4433 --ca "$work/hsm/ca.pem" --user "$user" --password-env "$envvar" "$@"
}
for _ in $(seq 1 100); do
  tool master DEMO_MASTER_PW list-users >/dev/null 2>&1 && break
  sleep 0.2
done
tool master DEMO_MASTER_PW list-users >/dev/null

say "Pasta base, arquivo de implantação e configurações"
export TROVA_BASE_DIR=$work/base
mkdir -p "$TROVA_BASE_DIR/Orvane Networks/HSM Orvane/data"
scripts/make-deployment.sh --directory-ca "${F[SAMBA_DC_CA_FILE]}" --hsm-ca "$work/hsm/ca.pem" \
  --support-email suporte@orvane.example --support-messenger orvane.suporte >/dev/null
deployment="$TROVA_BASE_DIR/Orvane Networks/HSM Orvane/deployment.ini"
TROVA_CA_DIR=$ca_dir "$BIN/trovactl" set-ca --directory "${F[SAMBA_DC_CA_FILE]}" \
  --hsm "$work/hsm/ca.pem"
DEMO_INTEGRATION_PW=$(sed -n 's/^integrationpassword=//p' "$deployment" | tr -d '\r')
export DEMO_INTEGRATION_PW

# The HSM's own administrator creates the operator; everything after that is
# what an administrator does with trovactl (the manager without a screen):
# check the AD account, pick the group and policy, and let the HSM check
# create the integration account and its grant.
tool master DEMO_MASTER_PW --new-password-env DEMO_OPERATOR_PW create-user operador 255

export DEMO_AD_PW=${F[SAMBA_DC_USER_PASSWORD]}
"$BIN/trovactl" apply-ad --host "${F[SAMBA_DC_HOST]}" --user "${F[SAMBA_DC_USER]}" --password-env DEMO_AD_PW
"$BIN/trovactl" apply-group --group "${F[SAMBA_DC_GROUP_DN]}" --policy block
"$BIN/trovactl" apply-hsm --host "$HSM_ADDR" --user operador --password-env DEMO_OPERATOR_PW
"$BIN/trovactl" show

say "Usuários do HSM antes"
tool operador DEMO_OPERATOR_PW list-users

say "trovasync -c: um ciclo completo"
log="$TROVA_BASE_DIR/Orvane Networks/HSM Orvane/data/trovasync.log"
run_one_cycle "$log" "$work/trovasync.out" "$BIN/trovasync" -c || true
# The log is ISO-8859-1 with CR LF line ends; the terminal speaks UTF-8.
iconv -f ISO-8859-1 -t UTF-8 "$log" | sed 's/\r$//'
echo
echo "addb (objeto de estado em IntegracaoAD):"
tool IntegracaoAD DEMO_INTEGRATION_PW read addb | iconv -f ISO-8859-1 -t UTF-8 | sed 's/\r$//' 

say "Usuários do HSM depois"
tool operador DEMO_OPERATOR_PW list-users
echo
echo "Estado completo do HSM (orvhsmd dump):"
"$BIN/orvhsmd" dump --data "$work/hsm"
