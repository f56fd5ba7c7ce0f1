#!/bin/bash
# Checks the directory files of this folder against a throw-away slapd:
#   1. slaptest of a slapd.conf that loads core, cosine, inetorgperson, misc
#      and valmora.schema, with indexes.conf and the sssvlv overlay;
#   2. slapadd of base.ldif and sample.ldif (the way the start scripts load
#      them; slapadd checks the schema but not repeated values);
#   3. a second database loaded with base.ldif, served by slapd on a free
#      loopback port, sample.ldif added over LDAP (which refuses repeated
#      values as the programs would see it), and the searches and changes
#      the programs rely on: the default-domain filter, the propagation
#      filters, server-side sorting of rules by management number, values
#      that are empty or differ only in blanks, and the sample passwords.
# Usage: ldap/check.sh [-k]   (-k keeps the work folder for a look)
# Exits 0 when everything passes, 1 at the first failure.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BASEDN=dc=valmora,dc=test
ROOTDN=cn=admin,$BASEDN
ROOTPW=secret
KEEP=0
[ "${1:-}" = -k ] && KEEP=1

T=$(mktemp -d /tmp/valmora-ldap.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then
    kill -TERM "$PID" 2> /dev/null || true
    wait "$PID" 2> /dev/null || true
  fi
  if [ $KEEP = 1 ]; then echo "work folder kept: $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT

fail() { echo "check.sh: FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# slapd.conf for a database in folder $1
make_conf() {
  mkdir -p "$1/db"
  "$HERE/../tests/support/slapd-conf.sh" "$1" "$BASEDN" "$ROOTPW" > "$1/slapd.conf"
}

# LDIF file with the base DN put in
fill() { sed "s/@BASEDN@/$BASEDN/g" "$1"; echo; }

# ---- 1. configuration
make_conf "$T/offline"
slaptest -Q -u -f "$T/offline/slapd.conf" || fail "slaptest refused the configuration"
pass "slaptest"

# ---- 2. offline load of both files
{ fill "$HERE/base.ldif"; fill "$HERE/sample.ldif"; } > "$T/load.ldif"
slapadd -q -f "$T/offline/slapd.conf" -l "$T/load.ldif" > "$T/slapadd.log" 2>&1 ||
  { cat "$T/slapadd.log" >&2; fail "slapadd of base.ldif and sample.ldif"; }
pass "slapadd of base.ldif and sample.ldif ($(grep -c '^dn:' "$T/load.ldif") entries)"

# ---- 3. live server
make_conf "$T/live"
fill "$HERE/base.ldif" > "$T/base.ldif"
slapadd -q -f "$T/live/slapd.conf" -l "$T/base.ldif" > "$T/slapadd2.log" 2>&1 ||
  { cat "$T/slapadd2.log" >&2; fail "slapadd of base.ldif"; }
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
URI=ldap://127.0.0.1:$PORT/
slapd -d 0 -f "$T/live/slapd.conf" -h "$URI" > "$T/slapd.log" 2>&1 < /dev/null &
PID=$!
for _ in $(seq 1 200); do
  ldapsearch -x -LLL -H "$URI" -s base -b "" namingContexts > /dev/null 2>&1 && break
  kill -0 $PID 2> /dev/null || { cat "$T/slapd.log" >&2; PID=; fail "slapd did not start"; }
  sleep 0.05
done

search() { ldapsearch -x -LLL -o ldif-wrap=no -H "$URI" -D "$ROOTDN" -w "$ROOTPW" "$@"; }
change() { ldapmodify -x -H "$URI" -D "$ROOTDN" -w "$ROOTPW" "$@" > "$T/modify.log" 2>&1; }

fill "$HERE/sample.ldif" > "$T/sample.ldif"
change -a -f "$T/sample.ldif" || { cat "$T/modify.log" >&2; fail "ldapadd of sample.ldif"; }
pass "ldapadd of sample.ldif"

# The default domain as the start-up lookup finds it.
got=$(search -b "ou=domainconfig,$BASEDN" \
  "(&(objectClass=postwickServerDomain)(pwkDefaultDomainStatus=1))" pwkDomain | grep '^pwkDomain:' || true)
[ "$got" = "pwkDomain: example.test" ] || fail "default domain lookup gave '$got'"
pass "default domain example.test"

# The propagation filters see every sample account.
DOM="ou=example.test,$BASEDN"
count() { search -b "$1" "$2" dn | grep -c '^dn:' || true; }
n=$(count "ou=People,$DOM" "(&(objectClass=postwickServerUser)(modifyTimestamp>=20020101000000Z))")
[ "$n" = 3 ] || fail "user propagation filter found $n users"
n=$(count "ou=Group,$DOM" "(&(objectClass=postwickServerAlias)(cn=alias)(modifyTimestamp>=20020101000000Z))")
[ "$n" = 2 ] || fail "alias propagation filter found $n aliases"
n=$(count "ou=Group,$DOM" "(&(objectClass=postwickServerAlias)(cn=ml)(modifyTimestamp>=20020101000000Z))")
[ "$n" = 3 ] || fail "list alias propagation filter found $n list aliases"
n=$(count "ou=People,$DOM" "(uid=ca*)")
[ "$n" = 1 ] || fail "wildcard user search found $n users"
pass "propagation filters: 3 users, 2 aliases, 3 list aliases; wildcard uid search"

# Delivery rules added out of order (one with an empty resolver name) come
# back sorted numerically by the server.
DC="ou=Deliver Config,ou=Smtp Config,$BASEDN"
rules=""
for r in "late 1000000000" "early 999" "middle 1000"; do
  set -- $r
  rules+="dn: cn=$1.example,$DC
objectClass: organizationalRole
objectClass: postwickServerSmtpDeliverConfig
cn: $1.example
pwkManagementNumber: $2
pwkPattern: $1.example
pwkType: dns
pwkRes:
pwkFlag: 0
pwkSsl: off

"
done
printf '%s' "$rules" > "$T/rules.ldif"
change -a -f "$T/rules.ldif" || { cat "$T/modify.log" >&2; fail "adding delivery rules"; }
search -b "$DC" -E '!sss=pwkManagementNumber' '(objectClass=postwickServerSmtpDeliverConfig)' \
  pwkManagementNumber > "$T/sorted.txt" 2>&1 || { cat "$T/sorted.txt" >&2; fail "sorted search"; }
order=$(grep '^pwkManagementNumber:' "$T/sorted.txt" | awk '{printf "%s ", $2}')
[ "$order" = "999 1000 1000000000 " ] || fail "server-side sort gave '$order'"
grep -q 'sortResult: (0) Success' "$T/sorted.txt" || fail "no successful sortResult"
pass "server-side sort on pwkManagementNumber: $order"

# Help text pieces are added and removed value by value; a line that
# differs from a stored one only in blanks is a different value.
HELP="cn=sample-ml,ou=helpmsg for ml,$DOM"
change <<EOF || { cat "$T/modify.log" >&2; fail "adding help lines"; }
dn: $HELP
changetype: modify
add: pwkmlhelpmsg
pwkmlhelpmsg: help this text
pwkmlhelpmsg:: IGhlbHAgICAgICAgICB0aGlzIHRleHQ=
EOF
change <<EOF || { cat "$T/modify.log" >&2; fail "deleting a help line"; }
dn: $HELP
changetype: modify
delete: pwkmlhelpmsg
pwkmlhelpmsg: help this text
EOF
n=$(search -b "$HELP" -s base '(objectClass=*)' pwkmlhelpmsg | grep -c '^pwkmlhelpmsg:' || true)
[ "$n" = 9 ] || fail "help text holds $n lines, expected 9"
pass "help lines added and deleted one by one; blank-only differences kept apart"

# The sample passwords match their stored forms.
python3 - "$HERE/sample.ldif" <<'PY' || fail "sample passwords"
import base64, re, subprocess, sys, warnings
warnings.simplefilter("ignore")
import crypt
text = open(sys.argv[1], encoding="utf-8").read()
clear = dict(re.findall(r"^#   pw (\S+) +(\S+)", text, re.M))
stored = {}
for block in text.split("\n\n"):
    m = re.search(r"^dn: uid=(\w+),ou=People,", block, re.M)
    if not m:
        continue
    for attr, b64, val in re.findall(r"^(userPassword|pwkPasswd)(::?) (.*)$", block, re.M):
        stored[m.group(1)] = (attr, base64.b64decode(val).decode() if b64 == "::" else val)
std = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
own = b"./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
assert set(clear) == set(stored) == {"alice", "bob", "carol"}, (clear, stored)
for user, pw in clear.items():
    attr, value = stored[user]
    if value.startswith("{CRYPT}"):
        h = value[7:]
        ok = crypt.crypt(pw[:8], h[:2]) == h
    elif value.startswith("{MD5}"):
        h = value[5:]
        salt = h.split("$")[2]
        out = subprocess.run(["openssl", "passwd", "-1", "-salt", salt, pw],
                             capture_output=True, text=True, check=True).stdout.strip()
        ok = out == h
    else:
        ok = attr == "pwkPasswd" and base64.b64decode(
            value.encode().translate(bytes.maketrans(own, std))).decode() == pw
    if not ok:
        sys.exit("password of %s does not match its stored form" % user)
PY
pw_alice=$(awk '/^#   pw alice /{print $4}' "$HERE/sample.ldif")
ldapwhoami -x -H "$URI" -D "uid=alice,ou=People,$DOM" -w "$pw_alice" > /dev/null ||
  fail "alice cannot bind with her {CRYPT} password"
pass "sample passwords: {CRYPT}, {MD5} and reversible forms match; alice binds"

echo "all checks passed"
