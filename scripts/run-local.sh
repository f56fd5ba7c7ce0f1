#!/bin/bash
# Installs what the suite needs, builds it and starts a local suite under a
# temporary root: the directory (base tree and the sample domain example.test)
# and zad.conf pointing at it.  Runs until interrupted; then stops it all.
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

# The mail services, started by the launcher with their listening sockets.
[ -f "$ROOT/home/mail/#hostname" ] || echo "$(hostname -f 2> /dev/null || hostname)" > "$ROOT/home/mail/#hostname"
cat > "$ROOT/launcher.conf" <<CONF
address = 127.0.0.1
[mq-retryd]
program = $SRC/build/smtpd/retry/mq-retryd
CONF
build/platform/launcher/svc-launcher "$ROOT/launcher.conf" > "$ROOT/launcher.log" 2>&1 &
pids+=("$!")

cat <<INFO
valmora is running under $ROOT
  directory   ldap://127.0.0.1:$PORT/  base $BASEDN
              bind DN and password in $ROOT/opt/valmora/mail/zad.conf
  sample      domain example.test (users and passwords: ldap/sample.ldif)
  services    mq-retryd (launcher output in $ROOT/launcher.log)
  log         $ROOT/opt/valmora/mail/log/svclog.log
Run programs against it with VALMORA_ROOT=$ROOT.  Ctrl-C stops it.
INFO
while kill -0 "$PID" 2> /dev/null; do sleep 1; done
