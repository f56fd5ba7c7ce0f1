#!/bin/bash
# Installs what the suite needs, builds it and starts a local suite under a
# temporary root: the directory (base tree and the sample domain example.test)
# and zad.conf pointing at it, the local account cache with the sample users,
# the queue tree, and smtp-inboundd started by the service launcher on a free
# port.  Runs until interrupted; then stops it all.
#   scripts/run-local.sh [ROOT]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)"

ROOT=$(realpath -m "${1:-$(mktemp -d /tmp/valmora.XXXXXX)}")
export VALMORA_ROOT=$ROOT
BASEDN="dc=valmora,dc=test"
mkdir -p "$ROOT/opt/valmora/mail" "$ROOT/home/mail" "$ROOT/var/run/mail"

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
pids+=("$PID")

# Command gate and the local account cache: this host is its own component
# server ("localhost", so that the name resolves without touching
# /etc/hosts), cmdgated listens on port 220 with a certificate for that name,
# and acctcache-build pushes the sample domain's accounts through it.
bash scripts/link-mcmd.sh "$ROOT" "$SRC/build"
"$SRC/build/zad/tools/acctcache-build" -i 1
M=$ROOT/opt/valmora/mail
mkdir -p "$ROOT/var/run/cmdgated" "$ROOT/home/mail/#cert"
if [ ! -f "$M/cmdgate.key" ]; then
  ( umask 077; printf 'id=gate\npassword=%s\n' "$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')" > "$M/cmdgate.key" )
fi
if [ ! -f "$ROOT/home/mail/#cert/ssl-self-crt" ]; then
  CERTROOT=$(mktemp -d)
  mkdir -p "$CERTROOT/home/mail"
  echo localhost > "$CERTROOT/home/mail/#hostname"
  VALMORA_ROOT=$CERTROOT "$SRC/build/cmdgate/cmdgated" -i
  cp -p "$CERTROOT/home/mail/#cert/ssl-self-crt" "$CERTROOT/home/mail/#cert/ssl-self-key" "$ROOT/home/mail/#cert/"
  rm -rf "$CERTROOT"
fi
cp "$ROOT/home/mail/#cert/ssl-self-crt" "$M/servers.pem"
[ -f "$ROOT/home/mail/#hostname" ] || echo "mx.example.test" > "$ROOT/home/mail/#hostname"
rm -f "$ROOT/var/run/cmdgated/"*
"$SRC/build/cmdgate/cmdgated" -f > "$ROOT/cmdgated.out" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do [ -n "$(ls "$ROOT/var/run/cmdgated")" ] && break; sleep 0.1; done
ldapadd -x -H "ldap://127.0.0.1:$PORT/" -D "cn=admin,$BASEDN" -w "$(sed -n 's/^bindpw=//p' "$M/zad.conf")" > /dev/null 2>&1 <<LDIF || true
dn: uid=localhost,ou=Struct Server,$BASEDN
objectClass: uidobject
objectClass: organizationalRole
objectClass: postwickServerStructServer
uid: localhost
cn: localhost
pwkSyncTime: 20020101000000Z
LDIF
"$SRC/build/zad/tools/acctcache-build" -d example.test > "$ROOT/acctcache.out" || {
  echo "acctcache-build could not fill the cache (see $ROOT/acctcache.out and the log)" >&2; exit 1; }

# Queue tree, hand-off folder, host identity, the receiver and the retry
# daemon (which hands queued mail off again at each retry interval).
Q="$ROOT/home/mail/#queue/example.test"
mkdir -p "$Q/qrcv" "$Q/qrcv.tmp" "$Q/qsnd" "$Q/qsnd.tmp" "$ROOT/home/mail/#notify" "$ROOT/tmp"
[ -f "$ROOT/home/mail/#hostname" ] || echo "mx.example.test" > "$ROOT/home/mail/#hostname"
cat > "$ROOT/launch.conf" <<CONF
address = 127.0.0.1
[smtp-inboundd]
program = $SRC/build/smtpd/smtp-inboundd
port = 0
[mq-retryd]
program = $SRC/build/smtpd/retry/mq-retryd
CONF
build/platform/launcher/svc-launcher "$ROOT/launch.conf" > "$ROOT/launch.out" 2>&1 &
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
  queue       accepted mail lands in $Q/qrcv/ (one file per message),
              handed off in $ROOT/home/mail/#notify/s0 and s1
  retry       mq-retryd (launcher output in $ROOT/launch.out)
  gate        cmdgated on port 220 (component server "localhost"); push account
              changes with: VALMORA_ROOT=$ROOT build/zad/tools/acctcache-build
  log         $ROOT/opt/valmora/mail/log/svclog.log
Run programs against it with VALMORA_ROOT=$ROOT.  Ctrl-C stops it.
INFO
while kill -0 "$PID" 2> /dev/null; do sleep 1; done
