# Sourced by the scripts that use the test Samba DC.
#
# read_samba_facts DIR
#   Fills the associative array F from DIR/facts.env (KEY=VALUE lines, as
#   scripts/samba-dc.sh writes them; blank and # lines skipped): F[SAMBA_DC_HOST],
#   F[SAMBA_DC_USER], F[SAMBA_DC_GROUP_DN], F[SAMBA_DC_CA_FILE], ...
#
# use_test_dc TOP SHARE
#   The running test DC is used as it is (only a missing one is started with
#   TOP/scripts/samba-dc.sh); fills F from its facts and copies its CA
#   certificate to SHARE/dc-ca.pem, for a container that cannot see /tmp.
declare -A F
read_samba_facts() {
  local line
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    F[${line%%=*}]=${line#*=}
  done <"$1/facts.env"
}

use_test_dc() {
  local top=$1 share=$2
  "$top/scripts/samba-dc.sh" status >/dev/null 2>&1 || "$top/scripts/samba-dc.sh" start >/dev/null
  read_samba_facts "${SAMBA_DC_DIR:-/tmp/trova-samba-dc}"
  cp "${F[SAMBA_DC_CA_FILE]}" "$share/dc-ca.pem"
}
