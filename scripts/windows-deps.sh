#!/usr/bin/env bash
# Prepares the Windows side of the build on a Debian 12 machine: installs the
# MinGW-w64 cross compiler (posix threads), Wine, the source of GoogleTest and
# wixl (the MSI builder of scripts/windows-package.sh) when missing, then cross-builds the libraries Debian has no MinGW build of:
# OpenSSL 3.0 (static, from Debian's source package), OpenLDAP 2.5's client
# libraries liblber and libldap (static, with that OpenSSL) and GoogleTest, all
# into one prefix.
#
#   scripts/windows-deps.sh                 build when needed; the prefix is the last line
#                                           of standard output: prefix=$(scripts/windows-deps.sh | tail -1)
#   scripts/windows-deps.sh --print-prefix  print the prefix of a complete cache without
#                                           building or using the network (exit 1 if none)
#
# Environment:
#   TROVA_WINDOWS_DEPS_DIR  parent of the caches (default /var/cache/trova-windows-deps)
#
# CACHE: <parent>/<key>, where <key> names the Debian source versions of
# OpenSSL and OpenLDAP, the GoogleTest version and the cross compiler's version.
# A build happens in <key>.partial.XXXXXX and is renamed to <key> only after
# every library is installed and a test program linked against them, with the
# stamp file <key>/.complete listing the versions; a folder without the stamp is
# never used, and a partial folder left by an interrupted or failed run (its
# build logs stay there for reading) is removed by the next run. Concurrent runs
# are serialised with <parent>/.lock. The build logs of a complete cache are in
# <key>/logs/.
#
# Needs root only to install missing packages and to write the default parent.
# One line per step on standard error; only the prefix goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

PARENT=${TROVA_WINDOWS_DEPS_DIR:-/var/cache/trova-windows-deps}
HOST=x86_64-w64-mingw32
CC_WIN=$HOST-gcc-posix
CXX_WIN=$HOST-g++-posix
GTEST_SRC=/usr/src/googletest
JOBS=$(nproc)
APT=(apt-get -o DPkg::Lock::Timeout=600)

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  make perl cmake pkg-config dpkg-dev xz-utils
  wine wine64 googletest
  wixl
)

installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

# The versions the key is made of that are known without the network.
local_versions() {
  GTEST_VERSION=$(sed -n 's/^ *set(GOOGLETEST_VERSION \([0-9.]*\)).*/\1/p' "$GTEST_SRC/CMakeLists.txt" 2>/dev/null)
  local gcc
  gcc=$(installed_version gcc-mingw-w64-x86-64-posix)
  gcc=${gcc#*:}
  GCC_VERSION=${gcc%%-*}
  [ -n "$GTEST_VERSION" ] && [ -n "$GCC_VERSION" ]
}

# The newest complete cache for this GoogleTest and this compiler, whatever the
# versions of OpenSSL and OpenLDAP it was built from.
newest_complete() {
  local stamp
  # shellcheck disable=SC2012 # the names are ours: no newlines in them
  stamp=$(ls -1t "$PARENT"/openssl-*_openldap-*_gtest-"$GTEST_VERSION"_gcc-"$GCC_VERSION"-posix/.complete 2>/dev/null | head -1)
  [ -n "$stamp" ] && dirname "$stamp"
}

if [ "${1:-}" = --print-prefix ]; then
  local_versions || die "o compilador MinGW ou o código-fonte do GoogleTest não está instalado"
  prefix=$(newest_complete) || die "nenhum cache completo em $PARENT; rode scripts/windows-deps.sh"
  echo "$prefix"
  exit 0
elif [ $# -gt 0 ]; then
  die "uso: scripts/windows-deps.sh [--print-prefix]"
fi

# --- packages -----------------------------------------------------------------
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  [ "$(id -u)" -eq 0 ] || die "faltam pacotes (${missing[*]}) e é preciso ser root para instalá-los"
  say "instalando ${#missing[@]} pacotes do Debian que faltam: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  aptlog=$(mktemp /tmp/trova-windows-deps-apt.XXXXXX)
  if ! { "${APT[@]}" update -q && "${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"; } >"$aptlog" 2>&1; then
    tail -n 30 "$aptlog" >&2
    die "a instalação dos pacotes falhou; veja $aptlog"
  fi
  rm -f "$aptlog"
fi
local_versions || die "não foi possível ler a versão do GoogleTest ($GTEST_SRC) ou do compilador MinGW"

mkdir -p "$PARENT"
exec 9>"$PARENT/.lock"
if ! flock -n 9; then
  say "outra execução está preparando $PARENT; aguardando"
  flock 9
fi
for stale in "$PARENT"/*.partial.*; do
  [ -e "$stale" ] || continue
  say "removendo uma compilação interrompida: $stale"
  rm -rf "$stale"
done

# --- the source versions, from a private APT configuration --------------------
# Its own sources list (deb-src only), lists and cache, so the machine's own APT
# state is never read for sources nor written.
APTDIR=$(mktemp -d /tmp/trova-windows-deps-apt.XXXXXX)
trap 'rm -rf "$APTDIR"' EXIT
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/parts" "$APTDIR/conf.d" "$APTDIR/prefs.d"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$APTDIR/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
cat >"$APTDIR/apt.conf" <<EOF
Dir::State "$APTDIR";
Dir::State::Lists "$APTDIR/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$APTDIR/cache";
Dir::Etc::SourceList "$APTDIR/sources.list";
Dir::Etc::SourceParts "$APTDIR/parts";
Dir::Etc::Parts "$APTDIR/conf.d";
Dir::Etc::PreferencesParts "$APTDIR/prefs.d";
APT::Sandbox::User "root";
EOF
export APT_CONFIG=$APTDIR/apt.conf

say "consultando as versões dos fontes do OpenSSL e do OpenLDAP no arquivo do Debian"
if ! apt-get update -q >"$APTDIR/update.log" 2>&1; then
  if prefix=$(newest_complete); then
    say "sem acesso ao arquivo do Debian; usando o cache existente"
    echo "$prefix"
    exit 0
  fi
  tail -n 30 "$APTDIR/update.log" >&2
  die "não foi possível ler os índices de fontes do Debian"
fi
# The newest version of a source package across bookworm, its updates and security.
source_version() {
  local v best=
  for v in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  printf '%s' "$best"
}
OPENSSL_VERSION=$(source_version openssl)
OPENLDAP_VERSION=$(source_version openldap)
if [ -z "$OPENSSL_VERSION" ] || [ -z "$OPENLDAP_VERSION" ]; then
  die "o arquivo do Debian não lista o openssl ou o openldap"
fi
case $OPENSSL_VERSION in 3.0.*) ;; *) die "esperava o OpenSSL 3.0, o Debian tem $OPENSSL_VERSION" ;; esac
case $OPENLDAP_VERSION in 2.5.*) ;; *) die "esperava o OpenLDAP 2.5, o Debian tem $OPENLDAP_VERSION" ;; esac

KEY="openssl-${OPENSSL_VERSION}_openldap-${OPENLDAP_VERSION}_gtest-${GTEST_VERSION}_gcc-${GCC_VERSION}-posix"
FINAL=$PARENT/$KEY
if [ -f "$FINAL/.complete" ]; then
  say "cache completo, nada a compilar: $FINAL"
  echo "$FINAL"
  exit 0
fi
rm -rf "$FINAL" # a folder without the stamp is not a cache

WORK=$(mktemp -d "$PARENT/$KEY.partial.XXXXXX")
chmod 755 "$WORK" # the cache is read by whoever builds, not only by root
started=$SECONDS
LOGS=$WORK/logs
SRC=$WORK/src
# Installs go under STAGE (DESTDIR) with the final folder as prefix, so the
# paths written into ldap.pc, openssl.pc and GoogleTest's CMake files are the
# ones the cache has after the rename.
STAGE=$WORK/stage$FINAL
mkdir -p "$LOGS" "$SRC"
say "compilando em $WORK (registros em $LOGS)"

# step LOG MESSAGE COMMAND...: one line on the console, the output in LOG, the
# last lines of LOG shown if the command fails. The command runs in a subshell
# outside any condition, so a function given as COMMAND stops at its first
# failing line.
step() {
  local log=$LOGS/$1 msg=$2 status
  shift 2
  say "$msg"
  set +e
  ("$@") >>"$log" 2>&1
  status=$?
  set -e
  if [ "$status" != 0 ]; then
    tail -n 30 "$log" >&2
    die "falhou: $msg (registro completo em $log)"
  fi
}

# fetch_source PACKAGE VERSION: Debian's source package, extracted with its
# patches, in $SRC/PACKAGE; Debian's .orig.tar.* of the same upstream version
# when the source package cannot be fetched.
fetch_source() {
  local pkg=$1 ver=$2 dir
  mkdir -p "$SRC/$pkg.get"
  if (cd "$SRC/$pkg.get" && apt-get source -q "$pkg=$ver") >>"$LOGS/$pkg-source.log" 2>&1; then
    say "fontes de $pkg $ver obtidos (pacote-fonte do Debian)"
    echo "debian-source-package" >"$SRC/$pkg.origin"
  else
    say "o pacote-fonte de $pkg $ver não pôde ser obtido; usando o .orig.tar do Debian"
    local line uri file hash
    line=$(apt-get source --print-uris -q "$pkg=$ver" 2>>"$LOGS/$pkg-source.log" | grep -E "\.orig\.tar\.[a-z0-9]+' " | head -1) ||
      die "o arquivo do Debian não lista o .orig.tar de $pkg $ver"
    read -r uri file _ hash <<<"$line"
    uri=${uri//\'/}
    (cd "$SRC/$pkg.get" &&
      { /usr/lib/apt/apt-helper download-file "$uri" "$file" "$hash" ||
        /usr/lib/apt/apt-helper download-file "${uri/debian-security\/pool\/updates/debian\/pool}" "$file" "$hash"; } &&
      tar -xf "$file") >>"$LOGS/$pkg-source.log" 2>&1 || {
      tail -n 30 "$LOGS/$pkg-source.log" >&2
      die "não foi possível obter os fontes de $pkg $ver"
    }
    echo "debian-orig-tarball $file" >"$SRC/$pkg.origin"
  fi
  dir=$(find "$SRC/$pkg.get" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -1)
  [ -n "$dir" ] || die "os fontes de $pkg não foram extraídos (veja $LOGS/$pkg-source.log)"
  mv "$dir" "$SRC/$pkg"
  rm -rf "$SRC/$pkg.get"
}

say "baixando os fontes do OpenSSL $OPENSSL_VERSION e do OpenLDAP $OPENLDAP_VERSION"
fetch_source openssl "$OPENSSL_VERSION"
fetch_source openldap "$OPENLDAP_VERSION"

# --- OpenSSL ------------------------------------------------------------------
cd "$SRC/openssl"
step openssl.log "configurando o OpenSSL para mingw64 (estático)" \
  ./Configure mingw64 no-shared no-tests --prefix="$FINAL" --libdir=lib \
  CC="$CC_WIN" AR="$HOST-ar" RANLIB="$HOST-ranlib" RC="$HOST-windres"
step openssl.log "compilando o OpenSSL (make build_libs; alguns minutos)" make -j"$JOBS" build_libs
step openssl.log "instalando os cabeçalhos e as bibliotecas do OpenSSL" make install_dev DESTDIR="$WORK/stage"

# --- OpenLDAP client libraries -------------------------------------------------
cd "$SRC/openldap"
# The regex probe needs a regex library MinGW lacks; liblber and libldap do not
# use it. CC/AR/RANLIB are explicit: configure would otherwise find the native cc.
step openldap.log "configurando o OpenLDAP (liblber e libldap, estáticas, com o OpenSSL)" \
  ./configure --host="$HOST" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
  --prefix="$FINAL" --disable-slapd --disable-shared --enable-static \
  --with-tls=openssl --without-cyrus-sasl \
  CC="$CC_WIN" AR="$HOST-ar" RANLIB="$HOST-ranlib" \
  CPPFLAGS="-I$STAGE/include" LDFLAGS="-L$STAGE/lib" LIBS="-lws2_32 -lgdi32 -lcrypt32" \
  ac_cv_header_regex_h=yes ac_cv_search_regfree="none required" ol_cv_c_posix_regex=yes
# Winsock 2 declares socklen_t itself; configure does not detect it.
adjust_portable_h() {
  local h=include/portable.h
  sed -i -e 's|^/\* #undef HAVE_WINSOCK2 \*/$|#define HAVE_WINSOCK2 1|' -e '/^#define socklen_t int$/d' "$h"
  grep -q '^#define HAVE_WINSOCK2' "$h" || sed -i 's|^#endif /\* _LDAP_PORTABLE_H \*/|#define HAVE_WINSOCK2 1\n&|' "$h"
  grep -q '^#define HAVE_WINSOCK2' "$h" && ! grep -q '^#define socklen_t int$' "$h"
}
step openldap.log "ajustando include/portable.h (HAVE_WINSOCK2, socklen_t do Winsock)" adjust_portable_h
step openldap.log "gerando as dependências do OpenLDAP (make depend)" make depend
step openldap.log "compilando a liblber" make -C libraries/liblber -j"$JOBS" liblber.la lber.pc
step openldap.log "compilando a libldap" make -C libraries/libldap -j"$JOBS" libldap.la ldap.pc
step openldap.log "compilando a liblutil (lutil_memcmp, usada pela libldap)" make -C libraries/liblutil -j"$JOBS" liblutil.a
install_openldap() {
  make -C include install DESTDIR="$WORK/stage"
  mkdir -p "$STAGE/lib/pkgconfig"
  install -m 644 libraries/liblber/.libs/liblber.a libraries/libldap/.libs/libldap.a \
    libraries/liblutil/liblutil.a "$STAGE/lib/"
  install -m 644 libraries/liblber/lber.pc libraries/libldap/ldap.pc "$STAGE/lib/pkgconfig/"
  # libldap calls lutil_memcmp from liblutil, which upstream never installs.
  sed -i 's/^Libs.private: /&-llutil /' "$STAGE/lib/pkgconfig/ldap.pc"
  grep -q '^Libs.private: -llutil ' "$STAGE/lib/pkgconfig/ldap.pc"
}
step openldap.log "instalando os cabeçalhos, as bibliotecas e ldap.pc/lber.pc do OpenLDAP" install_openldap

# --- GoogleTest ------------------------------------------------------------------
step gtest.log "configurando o GoogleTest $GTEST_VERSION (cmake, estático)" \
  cmake -S "$GTEST_SRC" -B "$SRC/gtest-build" -G "Unix Makefiles" \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
  -DCMAKE_C_COMPILER="$CC_WIN" -DCMAKE_CXX_COMPILER="$CXX_WIN" -DCMAKE_RC_COMPILER="$HOST-windres" \
  -DCMAKE_FIND_ROOT_PATH="/usr/$HOST" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DCMAKE_INSTALL_PREFIX="$FINAL"
step gtest.log "compilando o GoogleTest" cmake --build "$SRC/gtest-build" -j"$JOBS"
step gtest.log "instalando o GoogleTest" env DESTDIR="$WORK/stage" cmake --install "$SRC/gtest-build"

# --- check, stamp, rename ----------------------------------------------------------
# A program that needs both libraries must link statically against the prefix,
# with the libraries named by hand and with those pkg-config names, before the
# cache counts as complete.
link_check() {
  cat >"$SRC/link-check.c" <<'EOF'
#include <ldap.h>
#include <openssl/ssl.h>
int main(void) {
  LDAP *ld = NULL;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  int rc = ldap_initialize(&ld, "ldaps://127.0.0.1:636");
  if (ld != NULL) ldap_unbind_ext(ld, NULL, NULL);
  SSL_CTX_free(ctx);
  return rc == LDAP_SUCCESS && ctx != NULL ? 0 : 1;
}
EOF
  "$CC_WIN" -static -I"$STAGE/include" "$SRC/link-check.c" -o "$SRC/link-check.exe" -L"$STAGE/lib" \
    -lldap -llber -llutil -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32
  local flags
  flags=$(PKG_CONFIG_LIBDIR="$STAGE/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$WORK/stage" \
    pkg-config --static --cflags --libs ldap openssl)
  # shellcheck disable=SC2086 # pkg-config's answer is a list of words
  "$CC_WIN" -static "$SRC/link-check.c" -o "$SRC/link-check-pc.exe" $flags
}
step link-check.log "ligando um programa de teste com libldap e OpenSSL (estático)" link_check

finish() {
  mv "$STAGE"/* "$WORK/"
  # Anything that still names the staging folder is made to name the cache.
  grep -rlF "$STAGE" "$WORK/lib/pkgconfig" "$WORK/lib/cmake" 2>/dev/null | xargs -r sed -i "s|$STAGE|$FINAL|g"
  cp "$SRC/openssl.origin" "$SRC/openldap.origin" "$LOGS/"
  rm -rf "$WORK/stage" "$SRC"
  rmdir "$WORK/bin" 2>/dev/null || true # OpenSSL's install_dev leaves it empty
}
step finish.log "arrumando o prefixo" finish
{
  echo "key $KEY"
  echo "openssl $OPENSSL_VERSION from $(cat "$LOGS/openssl.origin")"
  echo "openldap $OPENLDAP_VERSION from $(cat "$LOGS/openldap.origin")"
  echo "googletest $GTEST_VERSION"
  echo "compiler $CC_WIN $GCC_VERSION ($(installed_version gcc-mingw-w64-x86-64-posix))"
  echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ)"
} >"$WORK/.complete.tmp"
cd /
mv "$WORK/.complete.tmp" "$WORK/.complete"
mv "$WORK" "$FINAL"
elapsed=$((SECONDS - started))
say "pronto em $((elapsed / 60)) min $((elapsed % 60)) s: $FINAL"
echo "$FINAL"
