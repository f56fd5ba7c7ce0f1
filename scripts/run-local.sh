#!/bin/bash
# Installs what the suite needs, builds it and starts a local suite under a
# root folder: the directory (base tree and the sample domain example.test),
# the local account cache with the sample users, the command gate, the
# sample list, and through the service launcher smtp-inboundd (STARTTLS and
# AUTH; a second one on port 25 of the run's own address for the webmail),
# mq-retryd, the deliverers mq-deliverd, webhostd, adminhostd and
# cgi-runnerd.  Runs until Ctrl-C, SIGTERM or SIGHUP (the terminal closed);
# then stops every process it started, by pid.
#   scripts/run-local.sh [ROOT]
# ROOT (a new temporary folder when omitted; relative to the folder the
# command is started in) holds everything of the run.  One run per root: a
# second start on a running root refuses before it changes anything.  The
# run's ports, the gate's address and the administrator password are kept
# in ROOT/run-local.conf (0600) and used again by the next start.
# VALMORA_BUILD names the build folder (default: build below the tree).
#
# The parts, in order: 1 root, lock and identity; 2 packages and build;
# 3 private names; 4 install; 5 directory; 6 gate and account cache; 7
# sample list; 8 launcher services (mail, then web; module and console
# installs go at the end of 8); 9 start; 10 banner; 11 wait.
set -euo pipefail

# --- 1. Root, lock and identity -------------------------------------------
if [ -z "${VALMORA_MOUNT_NS:-}" ]; then
  ROOT=$(realpath -m "${1:-$(mktemp -d /tmp/valmora.XXXXXX)}")
  mkdir -p "$ROOT"
  # The lock is held by this process alone (fd 9 is closed for every daemon
  # it starts) and goes with it, however it ends.
  exec 9>> "$ROOT/run-local.lock"
  if ! flock -n 9; then
    echo "already running: pid $(cat "$ROOT/run-local.pid" 2> /dev/null || echo '?'), stop it first" >&2
    exit 1
  fi
  # A run that was killed without its stop may have left daemons running.
  if [ -f "$ROOT/run-local.pids" ]; then
    while read -r p name; do
      if tr '\0' '\n' < "/proc/$p/environ" 2> /dev/null | grep -qxF "VALMORA_ROOT=$ROOT"; then
        echo "already running: pid $p ($name, left by an earlier run), stop it first" >&2
        exit 1
      fi
    done < "$ROOT/run-local.pids"
  fi
  echo $$ > "$ROOT/run-local.pid"
  : > "$ROOT/run-local.pids"
  # The suite runs in a mount namespace of its own (see 3).  exec keeps
  # this process, its pid and the lock.
  cd "$(dirname "$0")/.."
  exec env VALMORA_MOUNT_NS=1 VALMORA_RUN_ROOT="$ROOT" unshare -m --propagation private scripts/run-local.sh
fi
cd "$(dirname "$0")/.."
SRC=$(pwd)
ROOT=$VALMORA_RUN_ROOT
unset VALMORA_MOUNT_NS VALMORA_RUN_ROOT
export VALMORA_ROOT=$ROOT
BUILD=${VALMORA_BUILD:-$SRC/build}
M=$ROOT/opt/valmora/mail
BIN=$M/bin
LOG=$ROOT/run-local.log

# Stop: every process the run started, the last started first, each by its
# pid; the launcher stops its daemons itself.  Runs once, on every exit.
pids=() names=()
# A process counts as running until it has ended (an ended child that was
# not waited for yet is a zombie, which kill -0 still finds).
alive() { local st; st=$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null) && [ "${st%% *}" != Z ]; }
started() {   # started PID NAME
  pids+=("$1") names+=("$2")
  echo "$1 $2" >> "$ROOT/run-local.pids"
}
stop() {
  set +e
  trap '' HUP INT TERM PIPE
  local i p left=()
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2> /dev/null
    for _ in $(seq 600); do alive "$p" || break; sleep 0.1; done
    if alive "$p"; then
      kill -KILL "$p" 2> /dev/null
      left+=("$p")
    fi
    wait "$p" 2> /dev/null
    echo "stopped ${names[i]} pid $p" >> "$LOG"
  done
  [ ${#left[@]} -eq 0 ] || echo "killed after 60 s: ${left[*]}" >> "$LOG"
  rm -f "$ROOT/run-local.pid" "$ROOT/run-local.pids"
  [ ${#pids[@]} -eq 0 ] || echo "valmora under $ROOT stopped (${#pids[@]} processes; see $LOG)" >&2 2> /dev/null
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The identity of the root: kept values, new ones where missing.
IDENT=$ROOT/run-local.conf
declare -A ID=()
if [ -f "$IDENT" ]; then
  while IFS='=' read -r k v; do [ -n "$k" ] && ID[$k]=$v; done < "$IDENT"
fi
# Ports: the kept ones while the launcher could bind them (SO_REUSEADDR, as
# it does: connections of the last run still closing do not count), new
# free ones for the rest, all in one call (the sockets are held to the end,
# so no two are the same).
read -r ID[SMTP] ID[SMTPS] ID[HTTP] ID[HTTPS] ID[ADM] ID[ADMS] < <(/usr/bin/python3 - \
  "${ID[SMTP]:-0}" "${ID[SMTPS]:-0}" "${ID[HTTP]:-0}" "${ID[HTTPS]:-0}" "${ID[ADM]:-0}" "${ID[ADMS]:-0}" <<'PY'
import socket, sys
held = []
for a in map(int, sys.argv[1:]):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", a))
        s.listen()
    except OSError:
        print("port %d is taken now; using another" % a, file=sys.stderr)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)
[ -n "${ID[SYSADM_PW]:-}" ] || ID[SYSADM_PW]=$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')
# The fixed ports, the gate's 220 and the webmail's SMTP port 25, on an
# address of this run's own below 127.0.0.0/8, picked from the root's name
# and kept.  Port 25 held on every address (a mail server of the machine)
# rules out no address: the run then goes without its port-25 receiver.
taken() { [ -n "$(ss -Hltn "( sport = :$2 )" | awk -v a="$1:$2" -v p=":$2" '$4 == a || $4 == "0.0.0.0" p || $4 == "*" p || $4 == "[::]" p')" ]; }
gate_taken() { taken "$1" 220 || { taken "$1" 25 && ! taken 0.0.0.0 25; }; }
if [ -z "${ID[GATE_ADDR]:-}" ] || gate_taken "${ID[GATE_ADDR]}"; then
  n=$(cksum <<< "$ROOT" | cut -d' ' -f1)
  for _ in $(seq 50); do
    ID[GATE_ADDR]=127.$((n % 200 + 50)).$((n / 200 % 250 + 1)).$((n / 50000 % 250 + 1))
    gate_taken "${ID[GATE_ADDR]}" || break
    n=$((n + 7919))
  done
fi
if gate_taken "${ID[GATE_ADDR]}"; then
  echo "port 220 is taken on every address ($(ss -Hltnp '( sport = :220 )' | head -1)); stop that first" >&2
  exit 1
fi
SMTP25=1
if taken "${ID[GATE_ADDR]}" 25; then
  SMTP25=
  echo "port 25 is taken on every address ($(ss -Hltnp '( sport = :25 )' | head -1)); the webmail's mail goes there" >&2
fi
( umask 077; for k in "${!ID[@]}"; do echo "$k=${ID[$k]}"; done | sort > "$IDENT" )
SMTP=${ID[SMTP]} SMTPS=${ID[SMTPS]} HTTP=${ID[HTTP]} HTTPS=${ID[HTTPS]} ADM=${ID[ADM]} ADMS=${ID[ADMS]}
SYSADM_PW=${ID[SYSADM_PW]} GATE_ADDR=${ID[GATE_ADDR]}
# The names: this host (the sample domain's storage server, also in every
# page address) and the gate's component server.  Names below .localhost
# reach 127.0.0.1 from a browser and curl on this machine as they stand.
HOST_NAME=store1.localhost
GATE=gate.localhost
echo "$(date -u '+%F %T') start, pid $$" >> "$LOG"

# --- 2. Packages and build --------------------------------------------------
bash scripts/install-deps.sh
# Only what the suite runs (the tests and benchmarks are built by
# scripts/test.sh); pwform puts the administrator's password into its form.
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" -j "$(nproc)" --target deliverables pwform

# --- 3. Private names ---------------------------------------------------------
# In this run's mount namespace a hosts file names this host and the gate;
# the machine's /etc/hosts is not touched.
HOSTS=$ROOT/hosts
{ cat /etc/hosts; echo "127.0.0.1 $HOST_NAME"; echo "$GATE_ADDR $GATE"; } > "$HOSTS"
mount --bind "$HOSTS" /etc/hosts

# --- 4. Install ----------------------------------------------------------------
# Programs, libraries, modules and commands as they are installed.
mkdir -p "$M" "$ROOT/home/mail" "$ROOT/var/run/mail"
DESTDIR=$ROOT cmake --install "$BUILD" --prefix / > "$ROOT/install.out"

# --- 5. Directory ---------------------------------------------------------------
BASEDN="dc=valmora,dc=test"
if [ -f "$ROOT/ldap/slapd.conf" ]; then
  read -r PORT PID < <(setsid tests/support/slapd-start.sh "$ROOT/ldap" 9>&-)
else
  PW=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
  # The sample's storage server is this host under its .localhost name.
  sed "s/store1\.example\.test/$HOST_NAME/g" ldap/sample.ldif > "$ROOT/sample.ldif"
  read -r PORT PID < <(setsid tests/support/slapd-start.sh "$ROOT/ldap" "$BASEDN" "$PW" "$ROOT/sample.ldif" 9>&-)
  umask 077
  cat > "$M/zad.conf" <<CONF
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
started "$PID" slapd
BINDPW=$(sed -n 's/^bindpw=//p' "$M/zad.conf")
LDAPURI="ldap://127.0.0.1:$PORT/"
ldap() { "$1" -x -H "$LDAPURI" -D "cn=admin,$BASEDN" -w "$BINDPW" "${@:2}"; }
# AUTH LOGIN and PLAIN for the sample users.
ldap ldapmodify > /dev/null <<LDIF
dn: ou=Services Config,ou=Smtp Config,$BASEDN
changetype: modify
replace: pwkAuth
pwkAuth: login,plain
LDIF

# Certificates: the gate's (made by cmdgated -i for the gate's name) and a
# self-signed one of this host for the web servers and STARTTLS.
CERT="$ROOT/home/mail/#cert"
mkdir -p "$CERT"
if [ ! -f "$CERT/ssl-self-crt" ]; then
  CERTROOT=$(mktemp -d)
  mkdir -p "$CERTROOT/home/mail"
  echo "$GATE" > "$CERTROOT/home/mail/#hostname"
  VALMORA_ROOT=$CERTROOT "$BIN/cmdgated" -i > /dev/null
  cp -p "$CERTROOT/home/mail/#cert/ssl-self-crt" "$CERTROOT/home/mail/#cert/ssl-self-key" "$CERT/"
  rm -rf "$CERTROOT"
fi
cp "$CERT/ssl-self-crt" "$M/servers.pem"
[ -f "$CERT/ssl-crt" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$HOST_NAME" \
  -addext "subjectAltName=DNS:$HOST_NAME,DNS:localhost" -keyout "$CERT/ssl-key" -out "$CERT/ssl-crt" 2> /dev/null
[ -f "$ROOT/home/mail/#hostname" ] || echo "$HOST_NAME" > "$ROOT/home/mail/#hostname"

# --- 6. Gate and account cache -------------------------------------------------
# cmdgated listens on port 220 of the run's own address only (the gate's
# name in the hosts file of 3), and acctcache-build pushes the sample
# domain's accounts through it.
mkdir -p "$ROOT/home/mail/#cache" "$ROOT/var/run/cmdgated"
"$BIN/acctcache-build" -i 1
if [ ! -f "$M/cmdgate.key" ]; then
  ( umask 077; printf 'id=gate\npassword=%s\n' "$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')" > "$M/cmdgate.key" )
fi
echo "ADDRESS=$GATE_ADDR" > "$M/cmdgated.conf"
rm -f "$ROOT/var/run/cmdgated/"*
setsid "$BIN/cmdgated" -f > "$ROOT/cmdgated.out" 2>&1 9>&- &
started "$!" cmdgated
for _ in $(seq 100); do [ -n "$(ls "$ROOT/var/run/cmdgated")" ] && break; alive "$!" || break; sleep 0.1; done
if [ -z "$(ls "$ROOT/var/run/cmdgated")" ]; then
  echo "cmdgated did not start on $GATE_ADDR:220: $(grep cmdgated "$M/log/svclog.log" 2> /dev/null | tail -1)" >&2
  exit 1
fi
ldap ldapadd > /dev/null 2>&1 <<LDIF || true
dn: uid=$GATE,ou=Struct Server,$BASEDN
objectClass: uidobject
objectClass: organizationalRole
objectClass: postwickServerStructServer
uid: $GATE
cn: $GATE
pwkSyncTime: 20020101000000Z
LDIF
"$BIN/acctcache-build" -d example.test > "$ROOT/acctcache.out" || {
  echo "acctcache-build could not fill the cache (see $ROOT/acctcache.out and $M/log/svclog.log)" >&2; exit 1; }

# --- 7. Sample list ----------------------------------------------------------------
# The sample list sample-ml (sample.ldif): the list engine below the install
# tree, the list's aliases in the cache, its control folder and archive made
# by `list-init -c`, the console's settings text and the members alice and
# bob added by `list-admin`.
ML=/opt/valmora/mail/listproc/listproc.so
MCMD="$M/mcmd"
"$MCMD/mailaliasadd" -u sample-ml@example.test -h "$HOST_NAME" -c "$ML sample-ml" -t 2
"$MCMD/mailaliasadd" -u sample-ml-control@example.test -h "$HOST_NAME" -c "$ML sample-ml /c" -t 2
"$MCMD/mailaliasadd" -u owner-sample-ml@example.test -h "$HOST_NAME" -c alice@example.test -t 0
MLCTL="$ROOT/home/mail/#mlcontrol/example.test/sample-ml"
if [ ! -s "$MLCTL/init" ]; then
  "$M/listproc/list-init" -c example.test sample-ml
  printf '%s\r\n' "cmd=on on on on on on on on on on on" subject=edit "subjectf=[%M:%S]" vstrml=grant \
    vstrc=grant precedence=list journal=1000 time=13:00 replyedit=add replyto=sample-ml@example.test \
    defstatus=1 confirm=0 maxsummary=1000 > "$MLCTL/init"
  printf '%s\n' alice@example.test bob@example.test |
    "$M/listproc/list-admin" -r example.test sample-ml
fi

# --- 8. Launcher services ------------------------------------------------------------
# Mail: queue tree, hand-off folder, the receiver (plain with STARTTLS, and
# TLS) and the retry daemon (which hands queued mail off again at each
# retry interval).  The launcher starts a mail daemon that died by a signal
# again; mq-retryd then in reload mode (-r), which leaves the working files
# of the others alone.  mq-retryd comes first, so its start-up clean-up of
# qrcv.tmp and qsnd.tmp begins before the receiver and the deliverers take
# work; what they hold by then is locked, and the clean-up passes it by.
Q="$ROOT/home/mail/#queue/example.test"
mkdir -p "$Q/qrcv" "$Q/qrcv.tmp" "$Q/qsnd" "$Q/qsnd.tmp" "$ROOT/home/mail/#notify" "$ROOT/tmp" \
  "$ROOT/home/mail/#tmp"
# The deliverers: as many as the directory's count (2 when unset), one
# mq-deliverd[k] each reading #notify/s<k>.
DELIVERERS=$(ldapsearch -x -LLL -H "$LDAPURI" -b "ou=Services Config,ou=Smtp Config,$BASEDN" \
  -s base pwkSmtpSndMaxProcess 2> /dev/null | sed -n 's/^pwkSmtpSndMaxProcess: *//p')
[ -n "$DELIVERERS" ] && [ "$DELIVERERS" -gt 0 ] 2> /dev/null || DELIVERERS=2
# The vacation section of the user settings pages.
grep -qs '^prefweb_vacation=' "$ROOT/opt/valmora/mail/local.conf" ||
  echo "prefweb_vacation=1" >> "$ROOT/opt/valmora/mail/local.conf"
cat > "$ROOT/launch.conf" <<CONF
address = 127.0.0.1
deliverers = $DELIVERERS
stop_timeout = 10
[mq-retryd]
program = $BIN/mq-retryd
restart = signal
restart_arg2 = -r
[smtp-inboundd]
program = $BIN/smtp-inboundd
port = $SMTP
tls_port = $SMTPS
restart = signal
[mq-deliverd]
program = $BIN/mq-deliverd
restart = signal
CONF

# Mail to other domains: the receiver takes a domain only with a delivery
# rule, and the deliverers need one naming a resolver rule.  One rule "*"
# sends everything else by MX through the resolver rule "default" (whose
# name server the base tree sets to 127.0.0.1).  Added once.
if ! ldap ldapsearch -LLL -b "ou=Deliver Config,ou=Smtp Config,$BASEDN" '(pwkPattern=\2a)' dn 2> /dev/null |
  grep -q '^dn:'; then
  ldap ldapadd > /dev/null <<LDIF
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

# Web: webhostd and adminhostd on the run's ports (written into ou=Http
# Config, where the TLS choice and the redirects read them), the system
# administrator with the run's password, and cgi-runnerd for the console
# programs (work files in #tmp).
ldap ldapmodify > /dev/null <<LDIF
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
ldap ldapdelete "uid=sysadm,ou=People,$BASEDN" > /dev/null 2>&1 || true
ldap ldapadd > /dev/null <<LDIF
dn: uid=sysadm,ou=People,$BASEDN
objectClass: inetOrgPerson
objectClass: uidObject
objectClass: postwickServerUser
uid: sysadm
cn: System administrator
sn: sysadm
pwkPasswd: $("$BUILD/tests/inbound/pwform" 1 "$SYSADM_PW")
pwkAuthority: 2
LDIF
mkdir -p "$M/httpd-root" "$M/mgcon/adm"
[ -f "$M/httpd-root/index.html" ] || echo '<html><body>valmora webhostd</body></html>' > "$M/httpd-root/index.html"
[ -f "$M/mgcon/adm/index.html" ] || echo '<html><body>valmora console</body></html>' > "$M/mgcon/adm/index.html"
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
# Module and console installs that need more than `cmake --install` (their
# settings, sample files, launch.conf sections) go here, one block each.

# Webmail: it sends to port 25 (fixed) of the host ou=Webmail Config's
# pwkHost names.  A second receiver listens there on the run's own address,
# which pwkTrustedNet trusts (its connections come from 127.0.0.1, trusted
# by the base tree).  It runs under a launcher of its own (launch25.conf,
# started in 9) with a /tmp of its own: receivers take turns on their
# listener through a lock in /tmp, so one waiting on the other listener
# would hold the turn of this one.
ldap ldapmodify > /dev/null <<LDIF
dn: ou=Webmail Config,$BASEDN
changetype: modify
replace: pwkHost
pwkHost: $GATE_ADDR
LDIF
SECURITY="ou=Security Config,ou=Smtp Config,$BASEDN"
if ! ldap ldapsearch -LLL -b "$SECURITY" -s base pwkTrustedNet | grep -qxF "pwkTrustedNet: $GATE_ADDR"; then
  ldap ldapmodify > /dev/null <<LDIF
dn: $SECURITY
changetype: modify
add: pwkTrustedNet
pwkTrustedNet: $GATE_ADDR
LDIF
fi
mkdir -p "$ROOT/tmp.25"
cat > "$ROOT/launch25.conf" <<CONF
address = $GATE_ADDR
stop_timeout = 10
[smtp-inboundd]
program = $BIN/smtp-inboundd
port = 25
restart = signal
CONF

# --- 9. Start -------------------------------------------------------------------------
# launched OUT PID WHAT: waits until the launcher of PID (writing OUT) has
# started the receiver; stops the run when it does not.
launched() {
  for _ in $(seq 300); do
    grep -q "^started smtp-inboundd " "$1" && break
    alive "$2" || break
    sleep 0.1
  done
  grep -q "^started smtp-inboundd " "$1" || { echo "the launcher did not start $3: $(tail -3 "$1")" >&2; exit 1; }
}
setsid "$BIN/svc-launcher" "$ROOT/launch.conf" > "$ROOT/launch.out" 2>&1 9>&- &
started "$!" svc-launcher
launched "$ROOT/launch.out" "$!" "the services"
if [ -n "$SMTP25" ]; then
  setsid unshare -m --propagation private sh -c 'mount --bind "$1/tmp.25" "$1/tmp" && exec "$2" "$1/launch25.conf"' \
    - "$ROOT" "$BIN/svc-launcher" > "$ROOT/launch25.out" 2>&1 9>&- &
  started "$!" svc-launcher-25
  launched "$ROOT/launch25.out" "$!" "the receiver on $GATE_ADDR:25"
fi

# --- 10. Banner -------------------------------------------------------------------------
H=$HOST_NAME
WMSEND="sends through smtp-inboundd on $GATE_ADDR:25 (pwkHost of ou=Webmail Config)"
[ -n "$SMTP25" ] || WMSEND="sends to $GATE_ADDR:25, where another program of this machine listens"
cat <<INFO
valmora is running under $ROOT (pid $$; Ctrl-C, kill $$ or closing the terminal stops it)
  directory   ldap://127.0.0.1:$PORT/  base $BASEDN
              bind DN and password in $M/zad.conf
  sample      domain example.test (users and passwords: ldap/sample.ldif); unknown local
              users are accepted and then returned to the sender by the deliverers
  smtp        smtp-inboundd on 127.0.0.1:$SMTP (STARTTLS, AUTH LOGIN and PLAIN), TLS on 127.0.0.1:$SMTPS
              swaks --server 127.0.0.1 --port $SMTP --from you@remote.test --to alice@example.test
              swaks --server 127.0.0.1 --port $SMTP --tls --auth PLAIN --auth-user alice@example.test --auth-password alicepw1 --from alice@example.test --to bob@example.test
  list        sample-ml@example.test (members alice, bob; commands to sample-ml-control@example.test):
              swaks --server 127.0.0.1 --port $SMTP --from you@remote.test --to sample-ml@example.test --header "Subject: hello"
  queue       accepted mail lands in $Q/qrcv/ (one file per message),
              handed off in $ROOT/home/mail/#notify/s0 .. s$((DELIVERERS - 1))
  deliver     $DELIVERERS mq-deliverd processes prepare each message in $Q/qsnd/<queue name>/
  mailboxes   local users' mail lands in $ROOT/home/mail/example.test/<user>/INBOX/
              (#msg/<uid> and the index #mix); other domains go by MX (rule "*")
  gate        cmdgated on $GATE_ADDR:220 (component server $GATE); push account
              changes with: nsenter -m -t $$ env VALMORA_ROOT=$ROOT $BIN/acctcache-build
  web         webhostd   http://$H:$HTTP/  https://$H:$HTTPS/
              adminhostd http://$H:$ADM/adm/  https://$H:$ADMS/adm/
              system administrator: sysadm / $SYSADM_PW
              curl -k -u sysadm:$SYSADM_PW https://$H:$ADMS/adm/index.html
  webmail     http://$H:$HTTP/webmail/ as alice@example.test / alicepw1 (reads what swaks sent)
              $WMSEND
  archive     http://$H:$HTTP/listweb/sample-ml@example.test (the postings to sample-ml)
  settings    http://$H:$HTTP/prefweb/ as alice@example.test / alicepw1 (password, forwarding,
              vacation reply)
  logs        $M/log/svclog.log (daemons), $ROOT/launch.out (launcher),
              $ROOT/cmdgated.out, $ROOT/ldap/slapd.log, $LOG (starts and stops)
Run programs against it with VALMORA_ROOT=$ROOT, inside the run's mount namespace (where
the names above resolve): nsenter -m -t $$ env VALMORA_ROOT=$ROOT PROGRAM ...
INFO

# --- 11. Wait ---------------------------------------------------------------------------
# Until a signal (the traps above stop everything) or one of the processes
# ends by itself.
while :; do
  for i in "${!pids[@]}"; do
    if ! alive "${pids[i]}"; then
      echo "${names[i]} (pid ${pids[i]}) ended; stopping the rest" >&2
      exit 1
    fi
  done
  sleep 1
done
