# The parts of a suite's start that scripts/run-local.sh (one host) and
# scripts/run-hosts.sh (several hosts, each in namespaces of its own) share.
# Sourced by them after `set -euo pipefail`, from the top of the tree.
#
# The parts work on the host in hand, named by these variables:
#   ROOT        the host's root (VALMORA_ROOT), M and BIN below it
#   ADDR        the address its daemons and its directory listen on
#   HOST_NAME   its name (a storage server's name, in #hostname)
#   GATE, GATE_ADDR   its command gate's name and address
#   NS          the command that runs a program in the host's namespaces
#               (an array; empty for a host that is this machine)
#   SMTP SMTPS HTTP HTTPS ADM ADMS   the launcher's ports
#   RECEIVER_ADDR  the receiver's address when not ADDR
# and on the run as a whole: SRC, BUILD, RUNF (the run's files: RUNF.lock,
# .pid, .pids, .log) and LOG.

BASEDN="dc=valmora,dc=test"

# --- The run's lock and its stop ---------------------------------------------
# run_lock RUNF ROOT: one run per root.  The lock is held on fd 9 by the
# calling process alone (close it for every daemon: 9>&-) and goes with it,
# however it ends.  A run that was killed without its stop may have left
# daemons running: their pids are in RUNF.pids.
run_lock() {
  local runf=$1 root=$2 p name
  exec 9>> "$runf.lock"
  if ! flock -n 9; then
    echo "already running: pid $(cat "$runf.pid" 2> /dev/null || echo '?'), stop it first" >&2
    exit 1
  fi
  if [ -f "$runf.pids" ]; then
    while read -r p name; do
      if tr '\0' '\n' < "/proc/$p/environ" 2> /dev/null |
          grep -qxF -e "VALMORA_ROOT=$root" -e "VALMORA_RUN=$root"; then
        echo "already running: pid $p ($name, left by an earlier run), stop it first" >&2
        exit 1
      fi
    done < "$runf.pids"
  fi
  echo $$ > "$runf.pid"
  : > "$runf.pids"
}

# Stop: every process the run started, the last started first, each by its
# pid; the launchers stop their daemons themselves.  Runs once, on every
# exit; run_stopped (when defined) then removes what is not a process.
pids=() names=()
# A process counts as running until it has ended (an ended child that was
# not waited for yet is a zombie, which kill -0 still finds).
alive() { local st; st=$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null) && [ "${st%% *}" != Z ]; }
started() {   # started PID NAME
  pids+=("$1") names+=("$2")
  echo "$1 $2" >> "$RUNF.pids"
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
    echo "$(date -u '+%F %T') stopped ${names[i]} pid $p" >> "$LOG"
  done
  [ ${#left[@]} -eq 0 ] || echo "$(date -u '+%F %T') killed after 60 s: ${left[*]}" >> "$LOG"
  ! declare -F run_stopped > /dev/null || run_stopped
  rm -f "$RUNF.pid" "$RUNF.pids"
  [ ${#pids[@]} -eq 0 ] || echo "valmora under $RUN_ROOT stopped (${#pids[@]} processes; see $LOG)" >&2 2> /dev/null
}
run_traps() {
  trap stop EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# host_paths ROOT: the host in hand's root and what lies below it.
host_paths() {
  ROOT=$1
  export VALMORA_ROOT=$ROOT
  M=$ROOT/opt/valmora/mail
  BIN=$M/bin
}

# --- 2. Packages and build -------------------------------------------------------
part_build() {
  bash scripts/install-deps.sh
  # Only what the suite runs (the tests and benchmarks are built by
  # scripts/test.sh); pwform puts the administrator's password into its form.
  [ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target deliverables pwform
}

# --- 4. Install --------------------------------------------------------------------
# Programs, libraries, modules and commands as they are installed.
part_install() {
  mkdir -p "$M" "$ROOT/home/mail" "$ROOT/var/run/mail"
  DESTDIR=$ROOT cmake --install "$BUILD" --prefix / > "$ROOT/install.out"
}

# --- 5. Directory -------------------------------------------------------------------
# part_directory LDIF [ROLE...]: the host's slapd, new (loaded with the base
# tree and LDIF; a ROLE of slapd-start.sh makes it a provider or a replica)
# or again on its port.  A new zad.conf names this server first, then
# DIR_MORE (the servers to fall back to).  Sets PORT, LDAPURI, BINDPW.
part_directory() {
  local ldif=(${1:+"$1"}) pw
  shift
  if [ -f "$ROOT/ldap/slapd.conf" ]; then
    read -r PORT PID < <(setsid "${NS[@]}" "$SRC/tests/support/slapd-start.sh" "$ROOT/ldap" 9>&-)
  else
    pw=${DIR_PW:-$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')}
    read -r PORT PID < <(SLAPD_ADDR=$ADDR setsid "${NS[@]}" "$SRC/tests/support/slapd-start.sh" "$@" \
      "$ROOT/ldap" "$BASEDN" "$pw" "${ldif[@]}" 9>&-)
    ( umask 077
      cat > "$M/zad.conf" <<CONF
uri=ldap://$ADDR:$PORT/${DIR_MORE:+ $DIR_MORE}
basedn=$BASEDN
binddn=cn=admin,$BASEDN
bindpw=$pw
timelimit=30
host=$ADDR
port=$PORT
userid=root
groupid=root
CONF
    )
  fi
  started "$PID" "slapd${HOST_TAG:-}"
  BINDPW=$(sed -n 's/^bindpw=//p' "$M/zad.conf")
  LDAPURI="ldap://$ADDR:$PORT/"
}
ldap() { "$1" -x -H "$LDAPURI" -D "cn=admin,$BASEDN" -w "$BINDPW" "${@:2}"; }

# Certificates: the gate's (made by cmdgated -i for the gate's name; made
# again when the kept one names another) and a self-signed one of this
# host for the web servers and STARTTLS.
part_certs() {
  local certroot
  CERT="$ROOT/home/mail/#cert"
  mkdir -p "$CERT"
  if ! openssl x509 -in "$CERT/ssl-self-crt" -noout -checkhost "$GATE" 2> /dev/null | grep -q ' does match '; then
    certroot=$(mktemp -d)
    mkdir -p "$certroot/home/mail"
    echo "$GATE" > "$certroot/home/mail/#hostname"
    VALMORA_ROOT=$certroot "$BIN/cmdgated" -i > /dev/null
    cp -p "$certroot/home/mail/#cert/ssl-self-crt" "$certroot/home/mail/#cert/ssl-self-key" "$CERT/"
    rm -rf "$certroot"
  fi
  cp "$CERT/ssl-self-crt" "$M/servers.pem"
  [ -f "$CERT/ssl-crt" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$HOST_NAME" \
    -addext "subjectAltName=DNS:$HOST_NAME,DNS:localhost" -keyout "$CERT/ssl-key" -out "$CERT/ssl-crt" 2> /dev/null
  [ -f "$ROOT/home/mail/#hostname" ] || echo "$HOST_NAME" > "$ROOT/home/mail/#hostname"
}

# The installation's settings in the directory (written once, wherever the
# directory in hand is): AUTH LOGIN and PLAIN for the sample users; mail to
# other domains; the web ports; the system administrator.
part_dir_settings() {
  ldap ldapmodify > /dev/null <<LDIF
dn: ou=Services Config,ou=Smtp Config,$BASEDN
changetype: modify
replace: pwkAuth
pwkAuth: login,plain
LDIF
  # The receiver takes a domain only with a delivery rule, and the
  # deliverers need one naming a resolver rule.  One rule "*" sends
  # everything else by MX through the resolver rule "default" (whose name
  # server the base tree sets to 127.0.0.1).  Added once.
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
  # webhostd and adminhostd on the run's ports (written into ou=Http
  # Config, where the TLS choice and the redirects read them), the system
  # administrator with the run's password.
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
objectClass: inetLocalMailRecipient
uid: sysadm
cn: System administrator
sn: sysadm
pwkPasswd: $("$BUILD/tests/inbound/pwform" 1 "$SYSADM_PW")
pwkAuthority: 2
LDIF
}

# --- 6. Gate and account cache -------------------------------------------------
# part_gate: cmdgated listens on port 220 of GATE_ADDR only (GATE's
# address in the hosts file), and is registered as a component server.
part_gate() {
  mkdir -p "$ROOT/home/mail/#cache" "$ROOT/var/run/cmdgated"
  "$BIN/acctcache-build" -i 1
  if [ ! -f "$M/cmdgate.key" ]; then
    ( umask 077; printf 'id=gate\npassword=%s\n' "$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')" > "$M/cmdgate.key" )
  fi
  echo "ADDRESS=$GATE_ADDR" > "$M/cmdgated.conf"
  rm -f "$ROOT/var/run/cmdgated/"*
  setsid "${NS[@]}" "$BIN/cmdgated" -f > "$ROOT/cmdgated.out" 2>&1 9>&- &
  started "$!" "cmdgated${HOST_TAG:-}"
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
}
# part_push: acctcache-build pushes the sample domain's accounts through
# every registered gate.
part_push() {
  "$BIN/acctcache-build" -d example.test > "$ROOT/acctcache.out" || {
    echo "acctcache-build could not fill the cache (see $ROOT/acctcache.out and $M/log/svclog.log)" >&2; exit 1; }
}

# --- 7. Sample list ----------------------------------------------------------------
# The sample list sample-ml (sample.ldif) kept on this host: the list
# engine below the install tree, the list's aliases in the cache, its
# control folder and archive made by `list-init -c`, the console's settings
# text and the members alice and bob added by `list-admin`.
part_list() {
  local ml=/opt/valmora/mail/listproc/listproc.so mcmd="$M/mcmd"
  "$mcmd/mailaliasadd" -u sample-ml@example.test -h "$HOST_NAME" -c "$ml sample-ml" -t 2
  "$mcmd/mailaliasadd" -u sample-ml-control@example.test -h "$HOST_NAME" -c "$ml sample-ml /c" -t 2
  "$mcmd/mailaliasadd" -u owner-sample-ml@example.test -h "$HOST_NAME" -c alice@example.test -t 0
  MLCTL="$ROOT/home/mail/#mlcontrol/example.test/sample-ml"
  if [ ! -s "$MLCTL/init" ]; then
    "$M/listproc/list-init" -c example.test sample-ml
    printf '%s\r\n' "cmd=on on on on on on on on on on on" subject=edit "subjectf=[%M:%S]" vstrml=grant \
      vstrc=grant precedence=list journal=1000 time=13:00 replyedit=add replyto=sample-ml@example.test \
      defstatus=1 confirm=0 maxsummary=1000 > "$MLCTL/init"
    printf '%s\n' alice@example.test bob@example.test |
      "$M/listproc/list-admin" -r example.test sample-ml
  fi
}

# --- 8. Launcher services ------------------------------------------------------------
# Mail: queue tree, hand-off folder, the receiver (plain with STARTTLS, and
# TLS) and the retry daemon (which hands queued mail off again at each
# retry interval).  The launcher starts a mail daemon that died by a signal
# again; mq-retryd then in reload mode (-r), which leaves the working files
# of the others alone.  mq-retryd comes first, so its start-up clean-up of
# qrcv.tmp and qsnd.tmp begins before the receiver and the deliverers take
# work; what they hold by then is locked, and the clean-up passes it by.
# Web: webhostd and adminhostd, and cgi-runnerd for the console programs
# (work files in #tmp).
part_services() {
  Q="$ROOT/home/mail/#queue/example.test"
  mkdir -p "$Q/qrcv" "$Q/qrcv.tmp" "$Q/qsnd" "$Q/qsnd.tmp" "$ROOT/home/mail/#notify" "$ROOT/tmp" \
    "$ROOT/home/mail/#tmp"
  # The deliverers: as many as the directory's count (2 when unset), one
  # mq-deliverd[k] each reading #notify/s<k>.
  DELIVERERS=$(ldapsearch -x -LLL -H "$LDAPURI" -b "ou=Services Config,ou=Smtp Config,$BASEDN" \
    -s base pwkSmtpSndMaxProcess 2> /dev/null | sed -n 's/^pwkSmtpSndMaxProcess: *//p')
  [ -n "$DELIVERERS" ] && [ "$DELIVERERS" -gt 0 ] 2> /dev/null || DELIVERERS=2
  # The vacation section of the user settings pages.
  grep -qs '^prefweb_vacation=' "$M/local.conf" || echo "prefweb_vacation=1" >> "$M/local.conf"
  mkdir -p "$M/httpd-root" "$M/mgcon/adm"
  [ -f "$M/httpd-root/index.html" ] || echo '<html><body>valmora webhostd</body></html>' > "$M/httpd-root/index.html"
  cat > "$ROOT/launch.conf" <<CONF
address = $ADDR
deliverers = $DELIVERERS
stop_timeout = 10
[mq-retryd]
program = $BIN/mq-retryd
restart = signal
restart_arg2 = -r
[smtp-inboundd]
program = $BIN/smtp-inboundd
address = ${RECEIVER_ADDR:-$ADDR}
port = $SMTP
tls_port = $SMTPS
restart = signal
[mq-deliverd]
program = $BIN/mq-deliverd
restart = signal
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
}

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
part_start() {
  setsid "${NS[@]}" "$BIN/svc-launcher" "$ROOT/launch.conf" > "$ROOT/launch.out" 2>&1 9>&- &
  started "$!" "svc-launcher${HOST_TAG:-}"
  launched "$ROOT/launch.out" "$!" "the services"
}

# --- 11. Wait ---------------------------------------------------------------------------
# Until a signal (the traps stop everything) or one of the processes ends by
# itself.
part_wait() {
  while :; do
    for i in "${!pids[@]}"; do
      if ! alive "${pids[i]}"; then
        echo "${names[i]} (pid ${pids[i]}) ended; stopping the rest" >&2
        exit 1
      fi
    done
    sleep 1
  done
}
