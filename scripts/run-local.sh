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

# Local account cache with the sample domain's users (address, password form,
# storage server, name, quota, expiry, status, services).
bash scripts/link-mcmd.sh "$ROOT" "$SRC/build"
"$SRC/build/zad/tools/acctcache-build" -i 1
awk -v dom=example.test '
  function flush() { if (uid != "") printf "\"%s@%s\",\"%s\",\"%s\",\"%s\",%d,%d,%d,127\n", uid, dom, pw, host, cn, quota, expire, st }
  /^dn: uid=.*ou=People/ { flush(); uid = pw = host = cn = ""; quota = expire = st = 0; people = 1; next }
  /^dn: / { flush(); uid = ""; people = 0; next }
  people && /^uid: / { uid = $2 }
  people && /^userPassword: / { pw = $2 }
  people && /^mailHost: / { host = $2 }
  people && /^cn: / { cn = substr($0, 5) }
  people && /^mailQuota: / { quota = $2 }
  people && /^pwkExpire: / { expire = $2 }
  people && /^pwkStatus: / { st = $2 }
  END { flush() }' ldap/sample.ldif | "$ROOT/opt/valmora/mail/mcmd/mailusersadd"

# Queue tree, hand-off folder, host identity, the receiver and the retry
# daemon (which hands queued mail off again at each retry interval).
Q="$ROOT/home/mail/#queue/example.test"
mkdir -p "$Q/qrcv" "$Q/qrcv.tmp" "$Q/qsnd" "$Q/qsnd.tmp" "$ROOT/home/mail/#notify" "$ROOT/tmp"
[ -f "$ROOT/home/mail/#hostname" ] || echo "store1.example.test" > "$ROOT/home/mail/#hostname"
# The deliverers: as many as the directory's count (2 when unset), one
# mq-deliverd[k] each reading #notify/s<k>.
DELIVERERS=$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$PORT/" -b "ou=Services Config,ou=Smtp Config,$BASEDN" \
  -s base pwkSmtpSndMaxProcess 2> /dev/null | sed -n 's/^pwkSmtpSndMaxProcess: *//p')
[ -n "$DELIVERERS" ] && [ "$DELIVERERS" -gt 0 ] 2> /dev/null || DELIVERERS=2
mkdir -p "$ROOT/home/mail/#tmp"
cat > "$ROOT/launch.conf" <<CONF
address = 127.0.0.1
deliverers = $DELIVERERS
[smtp-inboundd]
program = $SRC/build/smtpd/smtp-inboundd
port = 0
[mq-retryd]
program = $SRC/build/smtpd/retry/mq-retryd
[mq-deliverd]
program = $SRC/build/smtpd/deliver/mq-deliverd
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
              handed off in $ROOT/home/mail/#notify/s0 .. s$((DELIVERERS - 1))
  deliver     $DELIVERERS mq-deliverd processes prepare each message in $Q/qsnd/<queue name>/
              (host store1.example.test, named in this suite's own hosts file)
  retry       mq-retryd (launcher output in $ROOT/launch.out)
  log         $ROOT/opt/valmora/mail/log/svclog.log
Run programs against it with VALMORA_ROOT=$ROOT.  Ctrl-C stops it.
INFO
while kill -0 "$PID" 2> /dev/null; do sleep 1; done
