# Sourced by the scripts that use the test Samba DC.
#
# read_samba_facts DIR
#   Fills the associative array F from DIR/facts.env (KEY=VALUE lines, as
#   scripts/samba-dc.sh writes them; blank and # lines skipped): F[SAMBA_DC_HOST],
#   F[SAMBA_DC_USER], F[SAMBA_DC_GROUP_DN], F[SAMBA_DC_CA_FILE], ...
declare -A F
read_samba_facts() {
  local line
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    F[${line%%=*}]=${line#*=}
  done <"$1/facts.env"
}
