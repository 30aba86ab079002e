#!/usr/bin/env bash
# A throwaway Samba Active Directory domain controller on 127.0.0.1 for the
# tests and benchmarks: provision, start, stop, populate.
#
#   scripts/samba-dc.sh start [--fresh]   provision on first use, populate, start, wait
#                                         until LDAP (389, StartTLS) and LDAPS (636)
#                                         answer, write the facts file, print it.
#                                         While it is up, only prints the facts.
#   scripts/samba-dc.sh stop              stop the DC (data stays; `start` resumes)
#   scripts/samba-dc.sh stop --if-started stop it only when a `start` found it stopped and
#                                         started it (the test suite's clean-up: a DC that
#                                         was running before the suite keeps running)
#   scripts/samba-dc.sh status            "running" (exit 0) or "stopped" (exit 3)
#   scripts/samba-dc.sh facts             print the facts file
#   scripts/samba-dc.sh bulk-group NAME COUNT
#                                         make sure group NAME (in OU=Bench) has exactly
#                                         COUNT disabled users as members; prints its DN
#
# Environment:
#   SAMBA_DC_DIR            where everything lives (default /tmp/trova-samba-dc); the
#                           script refuses a folder it did not make
#   SAMBA_DC_PROCESS_MODEL  samba's process model (default single: 1 process, ~50 MB)
#   SAMBA_DC_POPULATE       0 skips the test data on first provisioning
#
# One DC per network namespace: Samba's LDAP ports are fixed (389, 636, 3268,
# 3269), so every test run on the machine shares this one. Concurrent calls of
# the script are serialised with a lock file ($SAMBA_DC_DIR.lock).
#
# FACTS FILE: $SAMBA_DC_DIR/facts.env, written at every start. One KEY=VALUE per
# line, no quotes, no spaces around "=", the value runs to the end of the line
# (it may contain spaces, commas, and UTF-8). Lines starting with "#" are
# comments. Keys:
#   SAMBA_DC_HOST            127.0.0.1
#   SAMBA_DC_LDAP_PORT       389 (StartTLS required for simple binds)
#   SAMBA_DC_LDAPS_PORT      636
#   SAMBA_DC_CA_FILE         PEM CA that signed the DC's certificate (SAN: IP:127.0.0.1,
#                            localhost, dc1.test.local, dc1, test.local, this host's name)
#   SAMBA_DC_REALM           TEST.LOCAL
#   SAMBA_DC_DOMAIN          TEST (NetBIOS name)
#   SAMBA_DC_BASE_DN         DC=test,DC=local
#   SAMBA_DC_ADMIN_USER      Administrator@test.local
#   SAMBA_DC_ADMIN_PASSWORD  password of Administrator
#   SAMBA_DC_USER            alice (bare logon name; binds as alice@test.local)
#   SAMBA_DC_USER_DN         her DN
#   SAMBA_DC_USER_PASSWORD   her password
#   SAMBA_DC_GROUP_DN        CN=HSM Users,OU=Sync Test,DC=test,DC=local
#   SAMBA_DC_NESTED_GROUP_DN CN=HSM Admins,OU=Sync Test,DC=test,DC=local
#   SAMBA_DC_EMPTY_GROUP_DN  CN=Empty Group,OU=Sync Test,DC=test,DC=local
#   SAMBA_DC_BIG_GROUP_DN    CN=Big Group,OU=Sync Test,DC=test,DC=local
#   SAMBA_DC_BIG_GROUP_SIZE  2000
#   SAMBA_DC_TEST_OU         OU=Sync Test,DC=test,DC=local (tests may add objects below
#                            it, with names of their own)
#   SAMBA_DC_LDAPI_URL       ldapi:// URL of the root-only socket (no TLS needed)
#   SAMBA_DC_PID             pid of the samba process
#
# Test data below OU=Sync Test (passwords are test fixtures of this throwaway DC):
#   HSM Users (group) members, in no particular order (Samba does not keep it):
#     CN=Alice Martins      sAMAccountName Alice    password, enabled
#     CN=José Núñez         sAMAccountName JNunez   password, enabled
#     CN=Doe\, Carol        sAMAccountName CDoe     password, enabled
#     CN=HSM Admins         group (nested): member CN=Bob Silva (BOB.Silva)
#     CN=Contato Externo    contact (not a user)
#     CN=WS01               computer WS01$ (not a user)
#   Segurança da Informação (group): member Alice (a non-ASCII group name).
#   Empty Group: no members.   Big Group: 2000 disabled users bulk0001..bulk2000 (OU=Bulk).
set -euo pipefail

DIR=${SAMBA_DC_DIR:-/tmp/trova-samba-dc}
PROCESS_MODEL=${SAMBA_DC_PROCESS_MODEL:-single}
POPULATE=${SAMBA_DC_POPULATE:-1}
PY=/usr/bin/python3   # Samba's Python modules are only in Debian's own python3

REALM=TEST.LOCAL
DOMAIN=TEST
BASE_DN=DC=test,DC=local
ADMIN_PASSWORD='Passw0rd!Test'
USER_PASSWORD='Alic3!Senha'
OU_DN="OU=Sync Test,$BASE_DN"
BIG_GROUP_SIZE=2000
MARKER=.trova-samba-dc

die() { echo "samba-dc: $*" >&2; exit 1; }
log() { echo "samba-dc: $*" >&2; }

need_tools() {
  local t
  for t in samba samba-tool ldapsearch openssl flock; do
    command -v "$t" >/dev/null || die "$t not found; run scripts/setup.sh (it installs the packages)"
  done
  "$PY" -c 'import samba.samdb' 2>/dev/null || die "$PY cannot import samba; install python3-samba"
}

lock() {
  exec 9>"$DIR.lock"
  flock 9
}

own_dir_or_die() {
  if [ -e "$DIR" ] && [ ! -e "$DIR/$MARKER" ]; then
    die "$DIR exists and was not made by this script; refusing to touch it"
  fi
}

# Samba renames its processes ("samba: root process"), so a process counts as
# ours when it runs the samba binary and holds a file below $DIR open.
is_our_samba() {
  local pid=$1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(command -v samba)" ] || return 1
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF -- " -> $DIR/"
}

# The pid of our samba's root process, or nothing when it is not running.
samba_pid() {
  local pidfile="$DIR/run/samba.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(tr -dc '0-9' <"$pidfile")
  [ -n "$pid" ] || return 0
  if is_our_samba "$pid"; then echo "$pid"; fi
}

# Every process of our samba (the prefork model has workers besides the root).
all_samba_pids() {
  local d pid
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    if is_our_samba "$pid"; then echo "$pid"; fi
  done
}

ldap_answers() {
  LDAPTLS_CACERT="$DIR/tls/ca.pem" ldapsearch -x -LLL -o nettimeout=2 -H "$1" -s base -b "" \
    defaultNamingContext >/dev/null 2>&1
}

make_tls() {
  local t="$DIR/tls" host san
  mkdir -p "$t"
  host=$(hostname)
  san="IP:127.0.0.1,DNS:localhost,DNS:dc1.test.local,DNS:dc1,DNS:test.local"
  for name in "$host" "$(hostname -f 2>/dev/null || true)" \
    "$(getent hosts 127.0.0.1 | awk '{print $2}' | head -n1)"; do
    case ",$san," in *",DNS:$name,"*) ;; *) [ -n "$name" ] && san="$san,DNS:$name" ;; esac
  done
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=trovasync test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$t/ca.key" -out "$t/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=dc1.test.local" \
    -keyout "$t/key.pem" -out "$t/req.pem" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    "$san" >"$t/ext.cnf"
  openssl x509 -req -in "$t/req.pem" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial \
    -days 3650 -extfile "$t/ext.cnf" -out "$t/cert.pem" 2>/dev/null
  chmod 600 "$t/key.pem" "$t/ca.key"
}

provision() {
  log "provisioning in $DIR"
  mkdir -p "$DIR"
  touch "$DIR/$MARKER"
  mkdir -p "$DIR/etc" "$DIR/run" "$DIR/log" "$DIR/private" "$DIR/state" "$DIR/cache"
  : >"$DIR/etc/provision-base.conf"
  make_tls
  samba-tool domain provision -s "$DIR/etc/provision-base.conf" \
    --targetdir="$DIR" --realm="$REALM" --domain="$DOMAIN" --server-role=dc \
    --dns-backend=NONE --host-name=dc1 --host-ip=127.0.0.1 --adminpass="$ADMIN_PASSWORD" \
    --option="interfaces = 127.0.0.1" --option="bind interfaces only = yes" \
    --option="server services = ldap, cldap, kdc" \
    --option="ldb:nosync = true" \
    --option="pid directory = $DIR/run" \
    --option="ncalrpc dir = $DIR/run/ncalrpc" \
    --option="winbindd socket directory = $DIR/run/winbindd" \
    --option="ntp signd socket directory = $DIR/run/ntp_signd" \
    --option="log file = $DIR/log/log.samba" \
    --option="tls enabled = yes" \
    --option="tls keyfile = $DIR/tls/key.pem" \
    --option="tls certfile = $DIR/tls/cert.pem" \
    --option="tls cafile = $DIR/tls/ca.pem" \
    >"$DIR/log/provision.log" 2>&1 || { tail -n 20 "$DIR/log/provision.log" >&2; die "provision failed"; }
}

# Python over Samba's own samdb API: one transaction, no network, fast.
run_samdb() {
  "$PY" - "$DIR/etc/smb.conf" "$DIR/private/sam.ldb" "$@"
}

populate() {
  log "adding the test data"
  run_samdb "$ADMIN_PASSWORD" "$USER_PASSWORD" "$BIG_GROUP_SIZE" <<'PYEOF'
import sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB

conf, url, admin_pw, user_pw, big = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
lp = LoadParm()
lp.load(conf)
db = SamDB(url=url, session_info=system_session(), lp=lp)
base = str(db.get_default_basedn())
ou = "OU=Sync Test," + base
bulk_ou = "OU=Bulk," + ou
dns = db.domain_dns_name()

def pw(text):
    return ('"%s"' % text).encode("utf-16-le")

def user(cn_escaped, sam, password=None, disabled=False, where=ou):
    dn = "CN=%s,%s" % (cn_escaped, where)
    msg = {"dn": dn, "objectClass": "user", "sAMAccountName": sam,
           "userPrincipalName": "%s@%s" % (sam, dns)}
    if password is not None:
        msg["unicodePwd"] = pw(password)
        msg["userAccountControl"] = "512"
    else:
        msg["userAccountControl"] = "514"
    db.add(msg)
    return dn

db.transaction_start()
try:
    db.add({"dn": ou, "objectClass": "organizationalUnit"})
    db.add({"dn": bulk_ou, "objectClass": "organizationalUnit"})
    alice = user("Alice Martins", "Alice", user_pw)
    jose = user("José Núñez", "JNunez", user_pw)
    carol = user("Doe\\, Carol", "CDoe", user_pw)
    bob = user("Bob Silva", "BOB.Silva", user_pw)
    contact = "CN=Contato Externo," + ou
    db.add({"dn": contact, "objectClass": "contact", "displayName": "Contato Externo"})
    computer = "CN=WS01," + ou
    db.add({"dn": computer, "objectClass": "computer", "sAMAccountName": "WS01$",
            "userAccountControl": "4096"})
    admins = "CN=HSM Admins," + ou
    db.add({"dn": admins, "objectClass": "group", "sAMAccountName": "HSM Admins", "member": [bob]})
    db.add({"dn": "CN=HSM Users," + ou, "objectClass": "group", "sAMAccountName": "HSM Users",
            "member": [alice, jose, carol, admins, contact, computer]})
    db.add({"dn": "CN=Empty Group," + ou, "objectClass": "group", "sAMAccountName": "Empty Group"})
    db.add({"dn": "CN=Segurança da Informação," + ou, "objectClass": "group",
            "sAMAccountName": "Seguranca da Informacao", "member": [alice]})
    members = [user("bulk%04d" % i, "bulk%04d" % i, where=bulk_ou) for i in range(1, big + 1)]
    db.add({"dn": "CN=Big Group," + ou, "objectClass": "group", "sAMAccountName": "Big Group",
            "member": members})
except Exception:
    db.transaction_cancel()
    raise
db.transaction_commit()
PYEOF
  touch "$DIR/populated"
}

# bulk-group NAME COUNT: users <prefix>00001.. in OU=Bench,OU=Sync Test, prefix from NAME.
bulk_group() {
  local name=$1 count=$2
  [[ "$count" =~ ^[0-9]+$ ]] || die "COUNT must be a number"
  [[ "$name" =~ ^[A-Za-z0-9\ ._-]+$ ]] || die "NAME may hold letters, digits, blanks, . _ - only"
  run_samdb "$name" "$count" <<'PYEOF'
import re
import sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB

conf, url, name, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
lp = LoadParm()
lp.load(conf)
db = SamDB(url=url, session_info=system_session(), lp=lp)
base = str(db.get_default_basedn())
bench_ou = "OU=Bench,OU=Sync Test," + base
group = "CN=%s,%s" % (name, bench_ou)
prefix = re.sub(r"[^a-z0-9]", "", name.lower())[:8] or "bench"
dns = db.domain_dns_name()

def exists(dn):
    try:
        return len(db.search(base=dn, scope=ldb.SCOPE_BASE, attrs=["member"])) > 0
    except ldb.LdbError:
        return False

if exists(group):
    res = db.search(base=group, scope=ldb.SCOPE_BASE, attrs=["member"])
    if len(res[0].get("member", [])) == count:
        print(group)
        sys.exit(0)

# Short transactions: the running DC waits for each one, and other test runs
# use it meanwhile.
CHUNK = 250

def in_chunks(items, work):
    for i in range(0, len(items), CHUNK):
        db.transaction_start()
        try:
            work(items[i:i + CHUNK])
        except Exception:
            db.transaction_cancel()
            raise
        db.transaction_commit()

if not exists(bench_ou):
    db.add({"dn": bench_ou, "objectClass": "organizationalUnit"})
present = set(str(m["sAMAccountName"]).lower() for m in
              db.search(base=bench_ou, scope=ldb.SCOPE_ONELEVEL,
                        expression="(objectClass=user)", attrs=["sAMAccountName"]))
sams = ["%s%05d" % (prefix, i) for i in range(1, count + 1)]

def add_users(chunk):
    for sam in chunk:
        db.add({"dn": "CN=%s,%s" % (sam, bench_ou), "objectClass": "user",
                "sAMAccountName": sam, "userPrincipalName": "%s@%s" % (sam, dns),
                "userAccountControl": "514"})

in_chunks([s for s in sams if s not in present], add_users)
if exists(group):
    db.delete(group)
db.add({"dn": group, "objectClass": "group", "sAMAccountName": name})

def add_members(chunk):
    m = ldb.Message()
    m.dn = ldb.Dn(db, group)
    m["member"] = ldb.MessageElement(["CN=%s,%s" % (sam, bench_ou) for sam in chunk],
                                     ldb.FLAG_MOD_ADD, "member")
    db.modify(m)

in_chunks(sams, add_members)
print(group)
PYEOF
}

start_samba() {
  local conflict
  conflict=$(ss -Hltn '( sport = :389 or sport = :636 )' 2>/dev/null | awk '{print $4}' |
    grep -E '^(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]):' || true)
  [ -z "$conflict" ] || die "LDAP port already in use ($conflict); is another directory server running?"
  log "starting samba ($PROCESS_MODEL)"
  rm -f "$DIR/run/samba.pid"
  samba -s "$DIR/etc/smb.conf" -l "$DIR/log" -D -M "$PROCESS_MODEL" \
    --option="ldap server require strong auth = yes" 9>&-
  local i
  for ((i = 0; i < 300; i++)); do
    if [ -n "$(samba_pid)" ] && ldap_answers ldap://127.0.0.1 && ldap_answers ldaps://127.0.0.1; then
      return 0
    fi
    sleep 0.1
  done
  tail -n 20 "$DIR/log/log.samba" >&2 || true
  die "samba did not answer on 389 and 636 within 30 s"
}

write_facts() {
  local pid=$1 f="$DIR/facts.env"
  cat >"$f.tmp" <<EOF
# Connection facts of the test domain controller (scripts/samba-dc.sh).
SAMBA_DC_HOST=127.0.0.1
SAMBA_DC_LDAP_PORT=389
SAMBA_DC_LDAPS_PORT=636
SAMBA_DC_CA_FILE=$DIR/tls/ca.pem
SAMBA_DC_REALM=$REALM
SAMBA_DC_DOMAIN=$DOMAIN
SAMBA_DC_BASE_DN=$BASE_DN
SAMBA_DC_ADMIN_USER=Administrator@test.local
SAMBA_DC_ADMIN_PASSWORD=$ADMIN_PASSWORD
SAMBA_DC_USER=alice
SAMBA_DC_USER_DN=CN=Alice Martins,$OU_DN
SAMBA_DC_USER_PASSWORD=$USER_PASSWORD
SAMBA_DC_GROUP_DN=CN=HSM Users,$OU_DN
SAMBA_DC_NESTED_GROUP_DN=CN=HSM Admins,$OU_DN
SAMBA_DC_EMPTY_GROUP_DN=CN=Empty Group,$OU_DN
SAMBA_DC_BIG_GROUP_DN=CN=Big Group,$OU_DN
SAMBA_DC_BIG_GROUP_SIZE=$BIG_GROUP_SIZE
SAMBA_DC_TEST_OU=$OU_DN
SAMBA_DC_LDAPI_URL=ldapi://$(printf '%s' "$DIR/private/ldap_priv/ldapi" | sed 's|/|%2F|g')
SAMBA_DC_PID=$pid
EOF
  mv "$f.tmp" "$f"
}

stop_samba() {
  local pid i
  pid=$(samba_pid)
  [ -n "$pid" ] || return 0
  log "stopping samba ($pid)"
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    [ -n "$(samba_pid)" ] || break
    sleep 0.1
  done
  [ -z "$(samba_pid)" ] || kill -9 "$pid" 2>/dev/null || true
  # The workers of the prefork model end by themselves once their parent is gone.
  for ((i = 0; i < 50; i++)); do
    [ -n "$(all_samba_pids)" ] || break
    sleep 0.1
  done
  rm -f "$DIR/run/samba.pid" "$DIR/run/started-by-script"
}

cmd=${1:-start}
shift || true
fresh=0
if_started=0
args=()
for a in "$@"; do
  case "$a" in
    --fresh) fresh=1 ;;
    --if-started) if_started=1 ;;
    *) args+=("$a") ;;
  esac
done

case "$cmd" in
  start)
    need_tools
    own_dir_or_die
    lock
    if [ "$fresh" = 1 ] && [ -e "$DIR" ]; then
      stop_samba
      rm -rf "$DIR"
    fi
    pid=$(samba_pid)
    if [ -n "$pid" ] && [ -f "$DIR/facts.env" ] && ldap_answers ldap://127.0.0.1; then
      cat "$DIR/facts.env"
      exit 0
    fi
    [ -f "$DIR/private/sam.ldb" ] || { rm -rf "$DIR"; provision; }
    if [ "$POPULATE" = 1 ] && [ ! -f "$DIR/populated" ]; then populate; fi
    [ -z "$pid" ] || stop_samba
    start_samba
    # Kept until the DC is stopped: `stop --if-started` stops only a DC
    # that some `start` had to start.
    touch "$DIR/run/started-by-script"
    write_facts "$(samba_pid)"
    cat "$DIR/facts.env"
    ;;
  stop)
    own_dir_or_die
    [ -e "$DIR" ] || exit 0
    lock
    if [ "$if_started" = 1 ] && [ ! -e "$DIR/run/started-by-script" ]; then
      log "left running: it was running before any start of this script"
      exit 0
    fi
    stop_samba
    ;;
  status)
    if [ -e "$DIR/$MARKER" ] && [ -n "$(samba_pid)" ]; then echo running; else echo stopped; exit 3; fi
    ;;
  facts)
    [ -f "$DIR/facts.env" ] || die "no facts file; run: $0 start"
    cat "$DIR/facts.env"
    ;;
  bulk-group)
    ((${#args[@]} == 2)) || die "usage: $0 bulk-group NAME COUNT"
    need_tools
    [ -f "$DIR/private/sam.ldb" ] || die "no DC in $DIR; run: $0 start"
    own_dir_or_die
    lock
    bulk_group "${args[0]}" "${args[1]}"
    ;;
  *)
    die "usage: $0 start [--fresh] | stop [--if-started] | status | facts | bulk-group NAME COUNT"
    ;;
esac
