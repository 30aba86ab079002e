#!/usr/bin/env bash
# The client library exports exactly the Orv* functions its header declares:
# every function of orvclient.h, and nothing else (no C++ symbol of the
# wire protocol, no OpenSSL).
#   exports_check.sh LIBRARY HEADER    (a Linux .so or a Windows DLL)
set -euo pipefail
library=$1 header=$2
declared=$(grep -oE '\bOrv[A-Za-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
case "$library" in
  *.dll) exported=$(x86_64-w64-mingw32-objdump -p "$library" |
           sed -n '/Name Pointer\] Table/,/^$/{/Name Pointer/!p}' | grep -oE '\] [A-Za-z0-9_]+' |
           cut -c3- | sort -u) ;;
  *) exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
       sed 's/@.*//' | sort -u) ;;
esac
if [ "$declared" != "$exported" ]; then
  echo "exports of $library differ from $header (< declared, > exported):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$library exports the $(echo "$declared" | wc -l) functions of the header and nothing else"
