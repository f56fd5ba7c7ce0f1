#!/bin/bash
# Installs what the suite needs, builds it and starts a local suite under a
# temporary root: the directory (base tree and the sample domain example.test)
# and zad.conf pointing at it, the local account cache with the sample users,
# the queue tree, and smtp-inboundd, mq-retryd and the deliverers mq-deliverd
# started by the service launcher, the receiver on a free port.  Runs until interrupted; then stops it all.
#   scripts/run-local.sh [ROOT]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

# The suite runs in a mount namespace of its own, where a hosts file names
# this host store1.example.test, the sample domain's storage server (else
# the deliverers would take every sample user for a remote one).  The
# machine's /etc/hosts is not touched.
if [ -z "${VALMORA_MOUNT_NS:-}" ]; then
  exec env VALMORA_MOUNT_NS=1 unshare -m --propagation private "$0" "$@"
fi
HOSTS=$(mktemp /tmp/valmora-hosts.XXXXXX)
cat /etc/hosts > "$HOSTS"
echo "127.0.0.1 store1.example.test" >> "$HOSTS"
mount --bind "$HOSTS" /etc/hosts
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# Only what the suite runs (the tests and benchmarks are built by
# scripts/test.sh); pwform puts the administrator's password into its form.
cmake --build build -j "$(nproc)" --target deliverables pwform

ROOT=$(realpath -m "${1:-$(mktemp -d /tmp/valmora.XXXXXX)}")
export VALMORA_ROOT=$ROOT
BASEDN="dc=valmora,dc=test"
mkdir -p "$ROOT/opt/valmora/mail" "$ROOT/home/mail" "$ROOT/var/run/mail"
# Programs, libraries, modules and commands as they are installed.
DESTDIR=$ROOT cmake --install build --prefix / > "$ROOT/install.out"
M=$ROOT/opt/valmora/mail
BIN=$M/bin

pids=()
stop() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2> /dev/null; do sleep 0.1; done
  done
}
trap stop EXIT
trap 'exit 0' INT TERM

if [ -f "$ROOT/ldap/slapd.conf" ]; then
  read -r PORT PID < <(tests/support/slapd-start.sh "$ROOT/ldap")
else
  PW=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
  read -r PORT PID < <(tests/support/slapd-start.sh "$ROOT/ldap" "$BASEDN" "$PW" ldap/sample.ldif)
  umask 077
  cat > "$ROOT/opt/valmora/mail/zad.conf" <<CONF
uri=ldap://127.0.0.1:$PORT/
basedn=$BASEDN
binddn=cn=admin,$BASEDN
bindpw=$PW
timelimit=30
host=127.0.0.1
port=$PORT
userid=root
groupid=root
CONF
  umask 022
fi
BINDPW=$(sed -n 's/^bindpw=//p' "$ROOT/opt/valmora/mail/zad.conf")
pids+=("$PID")

# Command gate and the local account cache: this host is its own component
# server ("localhost", so that the name resolves without touching
# /etc/hosts), cmdgated listens on port 220 with a certificate for that name,
# and acctcache-build pushes the sample domain's accounts through it.
mkdir -p "$ROOT/home/mail/#cache"
"$BIN/acctcache-build" -i 1
mkdir -p "$ROOT/var/run/cmdgated" "$ROOT/home/mail/#cert"
if [ ! -f "$M/cmdgate.key" ]; then
  ( umask 077; printf 'id=gate\npassword=%s\n' "$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')" > "$M/cmdgate.key" )
fi
if [ ! -f "$ROOT/home/mail/#cert/ssl-self-crt" ]; then
  CERTROOT=$(mktemp -d)
  mkdir -p "$CERTROOT/home/mail"
  echo localhost > "$CERTROOT/home/mail/#hostname"
  VALMORA_ROOT=$CERTROOT "$BIN/cmdgated" -i
  cp -p "$CERTROOT/home/mail/#cert/ssl-self-crt" "$CERTROOT/home/mail/#cert/ssl-self-key" "$ROOT/home/mail/#cert/"
  rm -rf "$CERTROOT"
fi
cp "$ROOT/home/mail/#cert/ssl-self-crt" "$M/servers.pem"
# This host is the sample domain's storage server (see the hosts file above).
[ -f "$ROOT/home/mail/#hostname" ] || echo "store1.example.test" > "$ROOT/home/mail/#hostname"
rm -f "$ROOT/var/run/cmdgated/"*
"$BIN/cmdgated" -f > "$ROOT/cmdgated.out" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do [ -n "$(ls "$ROOT/var/run/cmdgated")" ] && break; sleep 0.1; done
ldapadd -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" > /dev/null 2>&1 <<LDIF || true
dn: uid=localhost,ou=Struct Server,$BASEDN
objectClass: uidobject
objectClass: organizationalRole
objectClass: postwickServerStructServer
uid: localhost
cn: localhost
pwkSyncTime: 20020101000000Z
LDIF
"$BIN/acctcache-build" -d example.test > "$ROOT/acctcache.out" || {
  echo "acctcache-build could not fill the cache (see $ROOT/acctcache.out and the log)" >&2; exit 1; }

# The sample list sample-ml (sample.ldif): the list engine below the install
# tree, the list's aliases in the cache, its control folder and archive made
# by `list-init -c`, the console's settings text and the members alice and
# bob added by `list-admin`.
ML=/opt/valmora/mail/listproc/listproc.so
MCMD="$ROOT/opt/valmora/mail/mcmd"
"$MCMD/mailaliasadd" -u sample-ml@example.test -h store1.example.test -c "$ML sample-ml" -t 2
"$MCMD/mailaliasadd" -u sample-ml-control@example.test -h store1.example.test -c "$ML sample-ml /c" -t 2
"$MCMD/mailaliasadd" -u owner-sample-ml@example.test -h store1.example.test -c alice@example.test -t 0
MLCTL="$ROOT/home/mail/#mlcontrol/example.test/sample-ml"
if [ ! -s "$MLCTL/init" ]; then
  "$M/listproc/list-init" -c example.test sample-ml
  printf '%s\r\n' "cmd=on on on on on on on on on on on" subject=edit "subjectf=[%M:%S]" vstrml=grant \
    vstrc=grant precedence=list journal=1000 time=13:00 replyedit=add replyto=sample-ml@example.test \
    defstatus=1 confirm=0 maxsummary=1000 > "$MLCTL/init"
  printf '%s\n' alice@example.test bob@example.test |
    "$M/listproc/list-admin" -r example.test sample-ml
fi

# Queue tree, hand-off folder, the receiver and the retry
# daemon (which hands queued mail off again at each retry interval).  The
# launcher starts a mail daemon that died by a signal again; mq-retryd then
# in reload mode (-r), which leaves the working files of the others alone.
# mq-retryd comes first, so its start-up clean-up of qrcv.tmp and qsnd.tmp
# begins before the receiver and the deliverers take work; what they hold
# by then is locked, and the clean-up passes it by.
Q="$ROOT/home/mail/#queue/example.test"
mkdir -p "$Q/qrcv" "$Q/qrcv.tmp" "$Q/qsnd" "$Q/qsnd.tmp" "$ROOT/home/mail/#notify" "$ROOT/tmp"
# The deliverers: as many as the directory's count (2 when unset), one
# mq-deliverd[k] each reading #notify/s<k>.
DELIVERERS=$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$PORT/" -b "ou=Services Config,ou=Smtp Config,$BASEDN" \
  -s base pwkSmtpSndMaxProcess 2> /dev/null | sed -n 's/^pwkSmtpSndMaxProcess: *//p')
[ -n "$DELIVERERS" ] && [ "$DELIVERERS" -gt 0 ] 2> /dev/null || DELIVERERS=2
mkdir -p "$ROOT/home/mail/#tmp"
# The vacation section of the user settings pages.
grep -qs '^prefweb_vacation=' "$ROOT/opt/valmora/mail/local.conf" ||
  echo "prefweb_vacation=1" >> "$ROOT/opt/valmora/mail/local.conf"
cat > "$ROOT/launch.conf" <<CONF
address = 127.0.0.1
deliverers = $DELIVERERS
[mq-retryd]
program = $BIN/mq-retryd
restart = signal
restart_arg2 = -r
[smtp-inboundd]
program = $BIN/smtp-inboundd
port = 0
restart = signal
[mq-deliverd]
program = $BIN/mq-deliverd
restart = signal
CONF

# Mail to other domains: the receiver takes a domain only with a delivery
# rule, and the deliverers need one naming a resolver rule.  One rule "*"
# sends everything else by MX through the resolver rule "default" (whose
# name server the base tree sets to 127.0.0.1).  Added once.
if ! ldapsearch -x -LLL -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" \
  -b "ou=Deliver Config,ou=Smtp Config,$BASEDN" '(pwkPattern=\2a)' dn 2> /dev/null | grep -q '^dn:'; then
  ldapadd -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" > /dev/null <<LDIF
dn: cn=9999,ou=Deliver Config,ou=Smtp Config,$BASEDN
objectClass: organizationalRole
objectClass: postwickServerSmtpDeliverConfig
cn: 9999
pwkManagementNumber: 9999
pwkPattern: *
pwkType: dns
pwkRes: default
pwkSsl: off
LDIF
fi

# Web servers: webhostd and adminhostd on free ports (written into
# ou=Http Config, where the TLS choice and the redirects read them), a
# self-signed certificate in #cert, a system administrator with a fresh
# password, and cgi-runnerd for the console programs.
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
HTTP=$(free_port) HTTPS=$(free_port) ADM=$(free_port) ADMS=$(free_port)
ldapmodify -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" > /dev/null <<LDIF
dn: ou=Http Config,$BASEDN
changetype: modify
replace: pwkHttpPort
pwkHttpPort: $HTTP
-
replace: pwkHttpSport
pwkHttpSport: $HTTPS
-
replace: pwkHttpAdminPort
pwkHttpAdminPort: $ADM
-
replace: pwkHttpAdminSslPort
pwkHttpAdminSslPort: $ADMS
LDIF
SYSADM_PW=$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')
ldapdelete -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" \
  "uid=sysadm,ou=People,$BASEDN" > /dev/null 2>&1 || true
ldapadd -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$BINDPW" > /dev/null <<LDIF
dn: uid=sysadm,ou=People,$BASEDN
objectClass: inetOrgPerson
objectClass: uidObject
objectClass: postwickServerUser
uid: sysadm
cn: System administrator
sn: sysadm
pwkPasswd: $("$SRC/build/tests/inbound/pwform" 1 "$SYSADM_PW")
pwkAuthority: 2
LDIF
CERT="$ROOT/home/mail/#cert"
mkdir -p "$CERT" "$ROOT/opt/valmora/mail/httpd-root" "$ROOT/opt/valmora/mail/mgcon/adm"
[ -f "$CERT/ssl-crt" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=mx.example.test \
  -addext subjectAltName=DNS:mx.example.test,DNS:store1.example.test -keyout "$CERT/ssl-key" -out "$CERT/ssl-crt" 2> /dev/null
[ -f "$ROOT/opt/valmora/mail/httpd-root/index.html" ] ||
  echo '<html><body>valmora webhostd</body></html>' > "$ROOT/opt/valmora/mail/httpd-root/index.html"
[ -f "$ROOT/opt/valmora/mail/mgcon/adm/index.html" ] ||
  echo '<html><body>valmora console</body></html>' > "$ROOT/opt/valmora/mail/mgcon/adm/index.html"
# Work files of the console programs go to #tmp.
mkdir -p "$ROOT/home/mail/#tmp"
cat >> "$ROOT/launch.conf" <<CONF
[webhostd]
program = $BIN/webhostd
port = $HTTP
tls_port = $HTTPS
[adminhostd]
program = $BIN/adminhostd
port = $ADM
tls_port = $ADMS
[cgi-runnerd]
program = $BIN/cgi-runnerd
CONF
"$BIN/svc-launcher" "$ROOT/launch.conf" > "$ROOT/launch.out" 2>&1 &
pids+=("$!")
SMTP=""
for _ in $(seq 100); do
  SMTP=$(sed -n 's/^listening smtp-inboundd plain 127.0.0.1:\([0-9]*\)$/\1/p' "$ROOT/launch.out")
  [ -n "$SMTP" ] && break
  sleep 0.1
done

cat <<INFO
valmora is running under $ROOT
  directory   ldap://127.0.0.1:$PORT/  base $BASEDN
              bind DN and password in $ROOT/opt/valmora/mail/zad.conf
  sample      domain example.test (users and passwords: ldap/sample.ldif)
  smtp        smtp-inboundd on 127.0.0.1:$SMTP (try: swaks --server 127.0.0.1 --port $SMTP --to alice@example.test)
  list        sample-ml@example.test (members alice, bob; commands to sample-ml-control@example.test):
              swaks --server 127.0.0.1 --port $SMTP --from you@remote.test --to sample-ml@example.test --header "Subject: hello"
  queue       accepted mail lands in $Q/qrcv/ (one file per message),
              handed off in $ROOT/home/mail/#notify/s0 .. s$((DELIVERERS - 1))
  deliver     $DELIVERERS mq-deliverd processes prepare each message in $Q/qsnd/<queue name>/
              (host store1.example.test, named in this suite's own hosts file)
  mailboxes   local users' mail lands in $ROOT/home/mail/example.test/<user>/INBOX/
              (#msg/<uid> and the index #mix); other domains go by MX (rule "*")
  retry       mq-retryd (launcher output in $ROOT/launch.out)
  gate        cmdgated on port 220 (component server "localhost"); push account
              changes with: VALMORA_ROOT=$ROOT $BIN/acctcache-build
  log         $ROOT/opt/valmora/mail/log/svclog.log
Run programs against it with VALMORA_ROOT=$ROOT.  Ctrl-C stops it.
INFO
cat <<WEBINFO
  web         webhostd   http://mx.example.test:$HTTP/  https://mx.example.test:$HTTPS/
              adminhostd http://mx.example.test:$ADM/adm/  https://mx.example.test:$ADMS/adm/
              (mx.example.test is 127.0.0.1: curl --resolve mx.example.test:$ADMS:127.0.0.1 -k ...)
              system administrator: sysadm / $SYSADM_PW; domain administrator: alice@example.test / alicepw1
              console programs (*.cgi below $ROOT/opt/valmora/mail/mgcon) run through cgi-runnerd
              users: https://mx.example.test:$ADMS/adm/domain/console-users.cgi?action=console-users&domain_name=example.test
  webmail     http://store1.example.test:$HTTP/webmail/ as alice@example.test / alicepw1 (reads what swaks sent);
              a browser here maps the name: chromium --host-resolver-rules="MAP store1.example.test 127.0.0.1"
  settings    http://store1.example.test:$HTTP/prefweb/ as alice@example.test / alicepw1 (password, forwarding,
              vacation reply)
WEBINFO
while kill -0 "$PID" 2> /dev/null; do sleep 1; done
