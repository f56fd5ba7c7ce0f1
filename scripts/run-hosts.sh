#!/bin/bash
# Starts an installation of several hosts on this machine under a root
# folder: each host is a network and mount namespace of its own with its own
# address on a bridge, hosts file and root (/home/mail, /opt/valmora/mail),
# its directory server, command gate and, through the service launcher,
# smtp-inboundd, mq-retryd, the deliverers mq-deliverd, webhostd, adminhostd
# and cgi-runnerd.  Host 1 holds the directory's provider, every other host
# a replica (syncrepl of the whole base, writes chained to the provider),
# named first in its zad.conf with the provider after it.  dnsmasq on host 1
# answers the hosts' names and the MX of example.test (every host).  The
# sample domain example.test has the storage servers store1 (host 1: alice)
# and store2 (host 2: bob and the sample list).  Runs until Ctrl-C, SIGTERM
# or SIGHUP; then stops every process it started, by pid, and removes the
# bridge.
#   scripts/run-hosts.sh [--hosts N] [--mirror] [ROOT]
# N hosts (default 3, at least 2).  --mirror: host 2's directory server is
# a second provider mirroring host 1's (each takes writes and copies the
# other's), so writes go on while host 1 is down.  ROOT (a new temporary
# folder when omitted) holds everything of the run, host k below ROOT/hk;
# one run per root.  The bridge's network, the host count, the mirror
# choice and the administrator password are kept in ROOT/run-hosts.conf
# (0600) and used again by the next start.  VALMORA_BUILD names the build
# folder (default: build below the tree).
#
# The parts, in order (those of scripts/run-local.sh, for each host): 1 root,
# lock and identity; 2 packages and build; 3 network and names; 4 install;
# 5 directory; 6 gates and account caches; 7 sample list; 8 launcher
# services; 9 start; 10 banner; 11 wait.
set -euo pipefail

# --- 1. Root, lock and identity -------------------------------------------
if [ -z "${VALMORA_MOUNT_NS:-}" ]; then
  N_ARG= MIRROR_ARG=
  while [ $# -gt 0 ]; do
    case $1 in
      --hosts) N_ARG=${2:?usage: run-hosts.sh [--hosts N] [--mirror] [ROOT]}; shift 2 ;;
      --mirror) MIRROR_ARG=1; shift ;;
      -*) echo "usage: run-hosts.sh [--hosts N] [--mirror] [ROOT]" >&2; exit 2 ;;
      *) break ;;
    esac
  done
  if [ -n "$N_ARG" ] && ! { [ "$N_ARG" -ge 2 ] && [ "$N_ARG" -le 50 ]; } 2> /dev/null; then
    echo "--hosts takes a number from 2 to 50" >&2
    exit 2
  fi
  ROOT=$(realpath -m "${1:-$(mktemp -d /tmp/valmora-hosts.XXXXXX)}")
  mkdir -p "$ROOT"
  cd "$(dirname "$0")/.."
  source scripts/suite-parts.sh
  run_lock "$ROOT/run-hosts" "$ROOT"
  # The run's own mount namespace holds the names of 3; exec keeps this
  # process, its pid and the lock.
  exec env VALMORA_MOUNT_NS=1 VALMORA_RUN_ROOT="$ROOT" VALMORA_HOSTS_ARG="$N_ARG" \
    VALMORA_MIRROR_ARG="$MIRROR_ARG" unshare -m --propagation private scripts/run-hosts.sh
fi
cd "$(dirname "$0")/.."
SRC=$(pwd)
source scripts/suite-parts.sh
TOP=$VALMORA_RUN_ROOT RUN_ROOT=$VALMORA_RUN_ROOT
N_ARG=$VALMORA_HOSTS_ARG MIRROR_ARG=$VALMORA_MIRROR_ARG
unset VALMORA_MOUNT_NS VALMORA_RUN_ROOT VALMORA_HOSTS_ARG VALMORA_MIRROR_ARG
export VALMORA_RUN=$TOP
BUILD=${VALMORA_BUILD:-$SRC/build}
RUNF=$TOP/run-hosts
LOG=$RUNF.log
run_traps

IDENT=$TOP/run-hosts.conf
declare -A ID=()
if [ -f "$IDENT" ]; then
  while IFS='=' read -r k v; do [ -n "$k" ] && ID[$k]=$v; done < "$IDENT"
fi
for opt in "HOSTS:$N_ARG" "MIRROR:$MIRROR_ARG"; do
  k=${opt%%:*} v=${opt#*:}
  if [ -n "${ID[$k]:-}" ] && [ -n "$v" ] && [ "${ID[$k]}" != "$v" ]; then
    echo "$TOP was made with $k=${ID[$k]}; start it without that option or use a new root" >&2
    exit 2
  fi
done
[ -f "$TOP/h1/ldap/slapd.conf" ] || { ID[HOSTS]=${N_ARG:-3}; ID[MIRROR]=${MIRROR_ARG:-0}; }
[ -n "${ID[SYSADM_PW]:-}" ] || ID[SYSADM_PW]=$(head -c 9 /dev/urandom | base64 | tr '+/' 'xy')
# The bridge's network: a /24 below 10.0.0.0/8 that no interface of this
# machine is on, picked from the root's name and kept (the directory
# servers keep their addresses).
net_taken() { ip -4 -o addr show | grep -q " inet ${1//./\\.}\\."; }
bridge_of() { local o=(${1//./ }); echo "vr${o[1]}x${o[2]}"; }
if [ -z "${ID[NET]:-}" ]; then
  n=$(cksum <<< "$TOP" | cut -d' ' -f1)
  for _ in $(seq 50); do
    ID[NET]=10.$((n % 200 + 20)).$((n / 200 % 250 + 1))
    net_taken "${ID[NET]}" || break
    n=$((n + 7919))
  done
fi
BR=$(bridge_of "${ID[NET]}")
# A bridge of this root left by a run that was killed goes first.
ip link del "$BR" 2> /dev/null || true
if net_taken "${ID[NET]}"; then
  echo "the network ${ID[NET]}.0/24 of $TOP is in use on this machine; stop that first" >&2
  exit 1
fi
( umask 077; for k in "${!ID[@]}"; do echo "$k=${ID[$k]}"; done | sort > "$IDENT" )
N=${ID[HOSTS]} MIRROR=${ID[MIRROR]} NET=${ID[NET]} SYSADM_PW=${ID[SYSADM_PW]}
# Every host has the same ports, on its own address.
SMTP=25 SMTPS=465 HTTP=80 HTTPS=443 ADM=50080 ADMS=50443
addr_of() { echo "$NET.$((10 + $1))"; }
name_of() { echo "store$1.example.test"; }
echo "$(date -u '+%F %T') start, pid $$" >> "$LOG"

# --- 2. Packages and build --------------------------------------------------
part_build

# --- 3. Network and names -----------------------------------------------------
# The bridge (this machine on NET.1) and one namespace holder per host: a
# network namespace with a veth on the bridge and host k's address, and a
# mount namespace in which the host's own hosts file and resolv.conf (the
# name server on host 1) stand at /etc.  Hosts' programs run in both
# through HOST_NS (nsenter).
# The hosts' links go with the bridge here, not later with their namespaces
# (the kernel tears an ended namespace down in the background).
run_stopped() {
  for k in $(seq "$N"); do ip link del "${BR}h$k" 2> /dev/null; done
  ip link del "$BR" 2> /dev/null
}
ip link add "$BR" type bridge
ip addr add "$NET.1/24" dev "$BR"
ip link set "$BR" up
{ echo "127.0.0.1 localhost"; for k in $(seq "$N"); do echo "$(addr_of "$k") $(name_of "$k")"; done; } \
  > "$TOP/hosts.names"
{ cat /etc/hosts; cat "$TOP/hosts.names"; } > "$TOP/hosts"
mount --bind "$TOP/hosts" /etc/hosts
declare -A HOLDER=()
for k in $(seq "$N"); do
  mkdir -p "$TOP/h$k"
  setsid unshare -n -m --propagation private sleep infinity 9>&- &
  HOLDER[$k]=$!
  started "$!" "namespaces of host $k"
  for _ in $(seq 200); do
    [ "$(readlink "/proc/${HOLDER[$k]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add "${BR}h$k" type veth peer name eth0 netns "${HOLDER[$k]}"
  ip link set "${BR}h$k" master "$BR" up
  nsenter --net="/proc/${HOLDER[$k]}/ns/net" sh -c \
    "ip link set lo up && ip addr add $(addr_of "$k")/24 dev eth0 && ip link set eth0 up"
  cp "$TOP/hosts.names" "$TOP/h$k/hosts"
  echo "nameserver $(addr_of 1)" > "$TOP/h$k/resolv.conf"
  nsenter --mount="/proc/${HOLDER[$k]}/ns/mnt" sh -c \
    "mount --bind '$TOP/h$k/hosts' /etc/hosts && mount --bind '$TOP/h$k/resolv.conf' /etc/resolv.conf"
done
# on_host K: the host in hand for the parts.
on_host() {
  HOST_TAG=" of host $1"
  host_paths "$TOP/h$1"
  ADDR=$(addr_of "$1") HOST_NAME=$(name_of "$1")
  GATE=$HOST_NAME GATE_ADDR=$ADDR
  NS=(nsenter --net="/proc/${HOLDER[$1]}/ns/net" --mount="/proc/${HOLDER[$1]}/ns/mnt")
  if [ -f "$M/zad.conf" ]; then
    PORT=$(cat "$ROOT/ldap/port")
    LDAPURI="ldap://$ADDR:$PORT/"
    BINDPW=$(sed -n 's/^bindpw=//p' "$M/zad.conf")
  else
    unset PORT LDAPURI BINDPW
  fi
}
# each_host COMMAND...: the command for host 1, 2, ... in turn.
each_host() { local k; for k in $(seq "$N"); do on_host "$k"; "$@"; done; }
# The name server of the hosts: their names and the MX of the sample domain.
mkdir -p "$TOP/dns"
{
  printf 'listen-address=%s\nbind-interfaces\nport=53\nno-resolv\nno-hosts\nlocal=/example.test/\n' "$(addr_of 1)"
  for k in $(seq "$N"); do
    echo "host-record=$(name_of "$k"),$(addr_of "$k")"
    echo "mx-host=example.test,$(name_of "$k"),10"
  done
} > "$TOP/dns/dnsmasq.conf"
on_host 1
setsid "${NS[@]}" dnsmasq --keep-in-foreground --conf-file="$TOP/dns/dnsmasq.conf" \
  --log-facility="$TOP/dns/dnsmasq.log" --user=root --pid-file="$TOP/dns/pid" 9>&- &
started "$!" dnsmasq

# --- 4. Install ----------------------------------------------------------------
each_host part_install

# --- 5. Directory ---------------------------------------------------------------
# The sample as it lies on these hosts: store1 is host 1, bob and the
# sample list are on store2 (host 2), every host is a storage server.
if [ ! -f "$TOP/sample.ldif" ]; then
  sed -e "/^uid: store1\\.example\\.test\$/,/^\$/ s/^pwkIp: .*/pwkIp: $(addr_of 1)/" \
      -e '/^dn: uid=\(bob\|sample-ml\|owner-sample-ml\|sample-ml-control\),/,/^$/ s/store1\.example\.test/store2.example.test/g' \
      ldap/sample.ldif > "$TOP/sample.ldif"
  for k in $(seq 2 "$N"); do
    printf '\ndn: uid=%s,ou=Stsvr Config,@BASEDN@\nobjectClass: uidObject\nobjectClass: organizationalRole\nobjectClass: postwickServerStsvrConfig\nuid: %s\ncn: %s\npwkIp: %s\n' \
      "$(name_of "$k")" "$(name_of "$k")" "$(name_of "$k")" "$(addr_of "$k")"
  done >> "$TOP/sample.ldif"
fi
# One root password for every server (the replicas bind to the provider
# with it).
DIR_PW=$(sed -n 's/^bindpw=//p' "$TOP/h1/opt/valmora/mail/zad.conf" 2> /dev/null || true)
[ -n "$DIR_PW" ] || DIR_PW=$(head -c 15 /dev/urandom | base64 | tr '+/' 'xy')
on_host 1
DIR_MORE=
part_directory "$TOP/sample.ldif" --provider
PROVIDERS=$LDAPURI
for k in $(seq 2 "$N"); do
  on_host "$k"
  if [ "$MIRROR" = 1 ] && [ "$k" = 2 ]; then
    new=0
    [ -f "$ROOT/ldap/slapd.conf" ] || new=1
    DIR_MORE=$PROVIDERS part_directory "" --mirror "$PROVIDERS"
    PROVIDERS="$PROVIDERS $LDAPURI"
    if [ "$new" = 1 ]; then
      # Host 1's provider becomes the other half of the pair: stopped,
      # started again copying the mirror's changes too.
      i=$((${#pids[@]} - 2)); while [ "${names[i]}" != "slapd of host 1" ]; do i=$((i - 1)); done
      kill -TERM "${pids[i]}"
      while alive "${pids[i]}"; do sleep 0.05; done
      on_host 1
      read -r _ pid < <(setsid "${NS[@]}" "$SRC/tests/support/slapd-start.sh" --mirror "$(cut -d' ' -f2 <<< "$PROVIDERS")" \
        "$ROOT/ldap" 9>&-)
      [ -n "${pid:-}" ] || { echo "the directory of host 1 did not start again as a mirror (see $ROOT/ldap/slapd.log)" >&2; exit 1; }
      pids[i]=$pid
      for j in "${!pids[@]}"; do echo "${pids[j]} ${names[j]}"; done > "$RUNF.pids"
      sed -i "s|^uri=.*|uri=$PROVIDERS|" "$M/zad.conf"
    fi
  else
    DIR_MORE=$PROVIDERS part_directory "" --consumer "$PROVIDERS"
  fi
done
# The installation's settings, written on host 1; the replicas copy them.
on_host 1
ldap ldapmodify > /dev/null <<LDIF
dn: cn=default,ou=Resolver Config,ou=Smtp Config,$BASEDN
changetype: modify
replace: pwkDns
pwkDns: $(addr_of 1)
LDIF
part_dir_settings
# Webmail: each host's webmail sends to port 25 of its own loopback
# (pwkHost), where its receiver listens besides the host's address (8);
# the base tree trusts 127.0.0.1.
ldap ldapmodify > /dev/null <<LDIF
dn: ou=Webmail Config,$BASEDN
changetype: modify
replace: pwkHost
pwkHost: 127.0.0.1
LDIF
each_host part_certs
# The trust set of every host: every host's gate and web certificates.
for k in $(seq "$N"); do
  cat "$TOP/h$k/home/mail/#cert/ssl-self-crt" "$TOP/h$k/home/mail/#cert/ssl-crt"
done > "$TOP/servers.pem"
for k in $(seq "$N"); do cp "$TOP/servers.pem" "$TOP/h$k/opt/valmora/mail/servers.pem"; done
# Every replica holds the base and the settings before its host's programs
# read them.
for k in $(seq 2 "$N"); do
  on_host "$k"
  for _ in $(seq 1200); do
    ldap ldapsearch -LLL -s base -b "uid=sysadm,ou=People,$BASEDN" dn > /dev/null 2>&1 && break
    sleep 0.1
  done
  ldap ldapsearch -LLL -s base -b "uid=sysadm,ou=People,$BASEDN" dn > /dev/null 2>&1 || {
    echo "the directory of host $k did not copy the base (see $ROOT/ldap/slapd.log)" >&2; exit 1; }
done

# --- 6. Gates and account caches -------------------------------------------------
# One gate per host (its component server is the host), all with host 1's
# credentials; acctcache-build on host 1 pushes the accounts through all.
for k in $(seq "$N"); do
  on_host "$k"
  if [ "$k" != 1 ]; then
    ( umask 077; cp "$TOP/h1/opt/valmora/mail/cmdgate.key" "$M/cmdgate.key" )
  fi
  part_gate
done
on_host 1
part_push

# --- 7. Sample list ----------------------------------------------------------------
on_host 2
part_list

# --- 8. Launcher services ------------------------------------------------------------
# The receiver listens on every address of its host's namespace: the
# host's address and its own loopback, where the host's webmail sends.
RECEIVER_ADDR=0.0.0.0
each_host part_services

# --- 9. Start -------------------------------------------------------------------------
each_host part_start

# --- 10. Banner -------------------------------------------------------------------------
RULES=$(for k in $(seq "$N"); do printf 'MAP %s %s, ' "$(name_of "$k")" "$(addr_of "$k")"; done)
A1=$(addr_of 1) A2=$(addr_of 2) S1=$(name_of 1) S2=$(name_of 2)
{
  echo "valmora on $N hosts is running under $TOP (pid $$; Ctrl-C, kill $$ or closing the terminal stops it)"
  for k in $(seq "$N"); do
    on_host "$k"
    role=replica
    [ "$k" = 1 ] && role=provider
    [ "$k" = 2 ] && [ "$MIRROR" = 1 ] && role="provider (mirror)"
    echo "  host $k      $ADDR $HOST_NAME, root $ROOT"
    echo "              directory $role $LDAPURI; smtp :$SMTP, TLS :$SMTPS; gate :220;"
    echo "              web http://$HOST_NAME/ https://$HOST_NAME/; console http://$HOST_NAME:$ADM/adm/"
  done
  cat <<INFO
  names       dnsmasq on $A1:53 (the hosts' names, MX of example.test: every host);
              on this machine the names resolve inside the run's mount namespace only
  sample      domain example.test: alice on store1 (host 1), bob and sample-ml on store2 (host 2);
              users, passwords and aliases as README.md lists them
  mail        swaks --server $A1 --from you@remote.test --to bob@example.test
              swaks --server $A2 --from you@remote.test --to alice@example.test
              swaks --server $A1 --from you@remote.test --to sample-ml@example.test --header "Subject: hello"
  webmail     http://$S2/webmail/ as alice@example.test / alicepw1: host 2 hands alice over to
              store1 (host 1) with a ticket; in a browser of this machine give it the names:
              chromium --host-resolver-rules="${RULES%, }" http://$S2/webmail/
  console     sysadm / $SYSADM_PW
              a user added there gets mail and logs in after 同期管理 on the domain's menu;
              a new domain takes mail after a restart of the run
  logs        hk/opt/valmora/mail/log/svclog.log, hk/launch.out, hk/cmdgated.out,
              hk/ldap/slapd.log of each host, $TOP/dns/dnsmasq.log, $LOG (starts and stops)
Run programs on host K with: nsenter -m -t $$ env VALMORA_ROOT=$TOP/hK PROGRAM ...
INFO
}

# --- 11. Wait ---------------------------------------------------------------------------
part_wait
