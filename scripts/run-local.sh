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
  cd "$(dirname "$0")/.."
  source scripts/suite-parts.sh
  run_lock "$ROOT/run-local" "$ROOT"
  # The suite runs in a mount namespace of its own (see 3).  exec keeps
  # this process, its pid and the lock.
  exec env VALMORA_MOUNT_NS=1 VALMORA_RUN_ROOT="$ROOT" unshare -m --propagation private scripts/run-local.sh
fi
cd "$(dirname "$0")/.."
SRC=$(pwd)
source scripts/suite-parts.sh
RUN_ROOT=$VALMORA_RUN_ROOT
unset VALMORA_MOUNT_NS VALMORA_RUN_ROOT
export VALMORA_RUN=$RUN_ROOT
host_paths "$RUN_ROOT"
BUILD=${VALMORA_BUILD:-$SRC/build}
RUNF=$ROOT/run-local
LOG=$RUNF.log
# This machine's loopback address; the daemons run in this namespace.
ADDR=127.0.0.1 NS=()
run_traps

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
# The name of this host: the sample domain's storage server, the component
# server of its gate and the host of every page address.  A browser and
# curl on this machine take it for 127.0.0.1 as it stands (a name below
# .localhost), where the web servers and the receiver listen; the run's
# own programs find the host's gate by it (see 3).
HOST_NAME=store1.localhost
GATE=$HOST_NAME
echo "$(date -u '+%F %T') start, pid $$" >> "$LOG"

# --- 2. Packages and build --------------------------------------------------
part_build

# --- 3. Private names ---------------------------------------------------------
# In this run's mount namespace a hosts file gives this host's name the
# run's own address, where its gate listens: the console and the account
# pushes reach a storage server's gate by the server's name.  The
# machine's /etc/hosts is not touched.
HOSTS=$ROOT/hosts
{ cat /etc/hosts; echo "$GATE_ADDR $HOST_NAME"; } > "$HOSTS"
mount --bind "$HOSTS" /etc/hosts

# --- 4. Install ----------------------------------------------------------------
part_install

# --- 5. Directory ---------------------------------------------------------------
# The sample's storage server is this host under its .localhost name.
[ -f "$ROOT/sample.ldif" ] || sed "s/store1\.example\.test/$HOST_NAME/g" ldap/sample.ldif > "$ROOT/sample.ldif"
part_directory "$ROOT/sample.ldif"
part_certs

# --- 6. Gate and account cache -------------------------------------------------
# cmdgated listens on port 220 of the run's own address only (the gate's
# name in the hosts file of 3), and acctcache-build pushes the sample
# domain's accounts through it.
# A root made when the gate had a name of its own (gate.localhost) drops
# that component server.
ldap ldapdelete "uid=gate.localhost,ou=Struct Server,$BASEDN" > /dev/null 2>&1 || true
part_gate
part_push

# --- 7. Sample list ----------------------------------------------------------------
part_list

# --- 8. Launcher services ------------------------------------------------------------
# The directory's settings (AUTH, the rule for other domains, the web
# ports, the system administrator), then the launcher's services.
part_dir_settings
part_services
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
part_start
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
  sample      domain example.test (see README.md): users alice / alicepw1 (the domain's
              administrator), bob / bobpass2, carol / carolpw3; aliases info (to alice and bob),
              noreply; list sample-ml.  Unknown local users are accepted and then returned to
              the sender by the deliverers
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
  console     a user added in the console gets mail and logs in after 同期管理 on the domain's
              menu (or the acctcache-build line above); a new domain takes mail after a restart
              of the run (see README.md)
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
part_wait
