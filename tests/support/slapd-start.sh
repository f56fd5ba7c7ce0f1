#!/bin/bash
# Starts a throwaway slapd for tests and for a local suite.
#   slapd-start.sh DIR BASEDN ROOTPW [LDIF...]   new directory in DIR, loaded
#                                                 with the base tree and LDIFs
#   slapd-start.sh --provider DIR BASEDN ROOTPW [LDIF...]
#                                                 the same, as a replication
#                                                 provider
#   slapd-start.sh --consumer URI DIR BASEDN ROOTPW
#                                                 new, empty replica of the
#                                                 provider at URI (same root
#                                                 DN and password)
#   slapd-start.sh --mirror URI DIR BASEDN ROOTPW
#                                                 new, empty provider that
#                                                 mirrors the provider at URI
#                                                 (server id 2)
#   slapd-start.sh --mirror URI DIR               the stopped provider in DIR
#                                                 mirrors URI too (server id
#                                                 1), started again
#   slapd-start.sh DIR                            start again on DIR's port
# SLAPD_ADDR (kept for restarts) is the address to listen on, 127.0.0.1
# unless set.
# Prints "PORT PID" when the server answers on that address's PORT (a consumer
# may not have copied the base yet).
# @BASEDN@ in the LDIF files stands for the base DN.
set -euo pipefail
ROLE=() SLAPADD=(slapadd -q)
case ${1:-} in
  --provider) ROLE=(provider) SLAPADD+=(-w); shift ;;
  --consumer) ROLE=(consumer "${2:?usage: slapd-start.sh --consumer URI DIR BASEDN ROOTPW}"); shift 2 ;;
  --mirror) ROLE=(provider "${2:?usage: slapd-start.sh --mirror URI DIR [BASEDN ROOTPW]}"); shift 2 ;;
esac
D=$(realpath -m "${1:?usage: slapd-start.sh [--provider | --consumer URI] DIR [BASEDN ROOTPW [LDIF...]]}")
SRC=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$D/db"
NEW=0
free_port() {
  python3 -c 'import socket,sys;s=socket.socket();s.bind((sys.argv[1],0));print(s.getsockname()[1])' "$ADDR"
}

if [ $# -ge 3 ]; then
  BASEDN=$2 ROOTPW=$3
  shift 3
  NEW=1
  umask 077
  [ ${#ROLE[@]} = 2 ] && [ "${ROLE[0]}" = provider ] && ROLE+=(2)
  "$SRC/tests/support/slapd-conf.sh" "$D" "$BASEDN" "$ROOTPW" "${ROLE[@]}" > "$D/slapd.conf"
  printf '%s\n%s\n' "$BASEDN" "$ROOTPW" > "$D/conf.args"
  echo "${SLAPD_ADDR:-127.0.0.1}" > "$D/addr"
  ADDR=$(cat "$D/addr")
  free_port > "$D/port"
  # A consumer or a new mirror starts empty and takes everything from its
  # provider.
  if [ ${#ROLE[@]} -lt 2 ]; then
    for f in "$SRC/ldap/base.ldif" "$@"; do
      sed "s/@BASEDN@/$BASEDN/g" "$f"
      echo
    done > "$D/load.ldif"
    "${SLAPADD[@]}" -f "$D/slapd.conf" -l "$D/load.ldif" > "$D/slapadd.log" 2>&1 ||
      { cat "$D/slapadd.log" >&2; exit 1; }
  fi
elif [ "${ROLE[0]:-}" = provider ] && [ ${#ROLE[@]} = 2 ]; then
  # An existing provider becomes the other half of a mirrored pair.
  { read -r BASEDN; read -r ROOTPW; } < "$D/conf.args"
  umask 077
  "$SRC/tests/support/slapd-conf.sh" "$D" "$BASEDN" "$ROOTPW" "${ROLE[@]}" 1 > "$D/slapd.conf.new"
  mv "$D/slapd.conf.new" "$D/slapd.conf"
fi

ADDR=127.0.0.1
[ -f "$D/addr" ] && ADDR=$(cat "$D/addr")

# Another process may take a free port before slapd binds it: a new
# directory then tries another port, a restart tries its own port again.
start() {
  PORT=$(cat "$D/port")
  slapd -d 0 -f "$D/slapd.conf" -h "ldap://$ADDR:$PORT/" > "$D/slapd.log" 2>&1 < /dev/null &
  PID=$!
  # Until it answers or ends; a busy machine may take its time to get
  # there, the limit only stops a hang.
  local until=$((SECONDS + 120))
  while [ $SECONDS -lt $until ]; do
    ldapsearch -x -LLL -H "ldap://$ADDR:$PORT/" -s base -b "" namingContexts > /dev/null 2>&1 &&
      return 0
    kill -0 $PID 2> /dev/null || return 1
    sleep 0.02
  done
  kill -KILL $PID 2> /dev/null
  return 1
}
for attempt in 1 2 3 4 5; do
  start && { echo "$PORT $PID"; exit 0; }
  wait $PID 2> /dev/null || true
  [ "$NEW" = 1 ] && free_port > "$D/port" || sleep 0.2
done
echo "slapd did not start:" >&2
cat "$D/slapd.log" >&2
exit 1
