#!/usr/bin/env bash
# Creates the deployment file <base>/Orvane Networks/HSM Orvane/deployment.ini
# with fresh random secrets, when it does not exist yet. An existing file is
# never touched. The base folder is $TROVA_BASE_DIR, or /opt.
#
#   scripts/make-deployment.sh --directory-ca FILE --hsm-ca FILE \
#       [--support-email ADDRESS] [--support-messenger ID]
#
# Prints the file's path. The secrets (password key, integration password,
# initial password rule) come from the system's random source and are never
# printed; read them from the file (mode 0600) when they must be handed on.
set -euo pipefail
umask 077

usage() {
  echo "uso: $0 --directory-ca ARQUIVO --hsm-ca ARQUIVO [--support-email ENDERECO] [--support-messenger ID]" >&2
  exit 2
}

support_email="suporte@orvane.com.br"
support_messenger=""
directory_ca=""
hsm_ca=""
while (($#)); do
  case "$1" in
    --support-email) [ $# -ge 2 ] || usage; support_email=$2; shift 2 ;;
    --support-messenger) [ $# -ge 2 ] || usage; support_messenger=$2; shift 2 ;;
    --directory-ca) [ $# -ge 2 ] || usage; directory_ca=$2; shift 2 ;;
    --hsm-ca) [ $# -ge 2 ] || usage; hsm_ca=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "opção desconhecida: $1" >&2; usage ;;
  esac
done

base=${TROVA_BASE_DIR:-/opt}
while [ "${#base}" -gt 1 ] && [ "${base%/}" != "$base" ]; do base=${base%/}; done
folder="$base/Orvane Networks/HSM Orvane"
file="$folder/deployment.ini"

if [ -e "$file" ] || [ -L "$file" ]; then
  echo "$file"
  exit 0
fi

# Every value is one line of the file: nothing may break its structure.
for pair in "supportemail:$support_email" "supportmessenger:$support_messenger" \
            "directorycafile:$directory_ca" "hsmcafile:$hsm_ca"; do
  value=${pair#*:}
  if [[ "$value" == *$'\n'* || "$value" == *$'\r'* ]]; then
    echo "valor inválido para ${pair%%:*}" >&2
    exit 2
  fi
done
[ -n "$directory_ca" ] && [ -n "$hsm_ca" ] || usage
[ -n "$support_email" ] || { echo "o e-mail de suporte não pode ser vazio" >&2; exit 2; }

# Random bytes from the kernel's CSPRNG, as unsigned decimal numbers.
random_bytes() {
  od -An -v -tu1 -N "$1" /dev/urandom | tr -s ' \n' '\n' | sed '/^$/d'
}

# $1 characters drawn uniformly from the alphabet $2 (rejection sampling, so
# no character is more likely than another).
random_chars() {
  local count=$1 alphabet=$2 out="" n=${#2} limit b
  limit=$((256 - 256 % n))
  while [ "${#out}" -lt "$count" ]; do
    for b in $(random_bytes 64); do
      if [ "$b" -lt "$limit" ] && [ "${#out}" -lt "$count" ]; then
        out+=${alphabet:$((b % n)):1}
      fi
    done
  done
  printf '%s' "$out"
}

# A position 2..15, uniformly.
random_position() {
  local b
  while :; do
    for b in $(random_bytes 16); do
      if [ "$b" -lt 252 ]; then echo $((2 + b % 14)); return; fi
    done
  done
}

alnum="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
password_key=$(od -An -v -tx1 -N 16 /dev/urandom | tr -d ' \n' | tr 'a-f' 'A-F')
integration_password=$(random_chars 8 "$alnum")
initial_char=$(random_chars 1 "$alnum!#\$%&*+-?@")
first=$(random_position)
second=$(random_position)
while [ "$second" = "$first" ]; do second=$(random_position); done
if [ "${#password_key}" -ne 32 ] || [ "${#integration_password}" -ne 8 ] || [ -z "$initial_char" ]; then
  echo "falha ao obter números aleatórios do sistema" >&2
  exit 1
fi

# The folders themselves are ordinary (only the file is private).
(umask 022 && mkdir -p "$folder")
tmp=$(mktemp "$folder/.deployment.ini.XXXXXX")
trap 'rm -f "$tmp"' EXIT
chmod 0600 "$tmp"
printf '[deployment]\r\npasswordkey=%s\r\nintegrationpassword=%s\r\ninitialpasswordchar=%s\r\ninitialpasswordswap=%s,%s\r\nsupportemail=%s\r\nsupportmessenger=%s\r\ndirectorycafile=%s\r\nhsmcafile=%s\r\n' \
  "$password_key" "$integration_password" "$initial_char" "$first" "$second" \
  "$support_email" "$support_messenger" "$directory_ca" "$hsm_ca" > "$tmp"
sync "$tmp" 2>/dev/null || true
# A hard link never replaces a file that appeared meanwhile.
if ! ln "$tmp" "$file" 2>/dev/null; then
  if [ ! -e "$file" ]; then
    echo "não foi possível criar $file" >&2
    exit 1
  fi
fi
echo "$file"
