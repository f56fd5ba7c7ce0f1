#!/bin/bash
# Prints the slapd.conf of a throwaway directory with the suite's schema:
#   slapd-conf.sh DIR BASEDN ROOTPW                    one server alone
#   slapd-conf.sh DIR BASEDN ROOTPW provider           replication provider
#   slapd-conf.sh DIR BASEDN ROOTPW provider URI SID   provider that mirrors
#                                                      the provider at URI,
#                                                      server id SID (1, 2)
#   slapd-conf.sh DIR BASEDN ROOTPW consumer URI       replica of the provider
#                                                      at URI
#   slapd-conf.sh DIR BASEDN ROOTPW consumer "URI URI2"  the same; writes go to
#                                                      URI2 while URI is down
# DIR holds the database (DIR/db), the pid and args files.
# A provider serves its changes to consumers (syncprov).  A consumer copies
# the whole base by syncrepl (refreshAndPersist, reconnecting every second)
# and never writes locally: a write it gets is chained to the provider with
# the writer's identity asserted there, so programs bound to a consumer
# write as if bound to the provider, and get "Server is unavailable" while
# the provider is down.  Both bind to each other as the root DN.
# Two mirrored providers take writes both and copy each other's changes by
# syncrepl; a consumer follows one of them.
set -euo pipefail
D=${1:?usage: slapd-conf.sh DIR BASEDN ROOTPW [provider | consumer URI]} BASEDN=${2:?} ROOTPW=${3:?}
ROLE=${4:-}
PROVIDER=${5:-}
SID=${6:-}
case $ROLE in
  "") ;;
  provider)
    if [ -n "$PROVIDER" ] && [[ ! $SID =~ ^[1-9]$ ]]; then
      echo "slapd-conf.sh: a mirror needs its server id (1-9)" >&2; exit 2
    fi ;;
  consumer) [ -n "$PROVIDER" ] || { echo "slapd-conf.sh: consumer needs the provider's URI" >&2; exit 2; } ;;
  *) echo "slapd-conf.sh: unknown role '$ROLE'" >&2; exit 2 ;;
esac
SRC=$(cd "$(dirname "$0")/../.." && pwd)
cat <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/misc.schema
include $SRC/ldap/valmora.schema

sizelimit unlimited
pidfile  $D/slapd.pid
argsfile $D/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb.so
moduleload sssvlv.so
CONF
if [ -n "$ROLE" ]; then
  echo "moduleload syncprov.so"
fi
if [ -n "$SID" ]; then
  echo "serverID $SID"
fi
if [ "$ROLE" = consumer ]; then
  # The chain overlay only sees the refused write when it is global.
  cat <<CONF
moduleload back_ldap.so

overlay chain
chain-return-error TRUE
CONF
  for uri in $PROVIDER; do
    cat <<CONF
chain-uri $uri
chain-idassert-bind bindmethod=simple binddn="cn=admin,$BASEDN" credentials=$ROOTPW mode=self
CONF
  done
fi
cat <<CONF

database mdb
maxsize  268435456
dbnosync
suffix   "$BASEDN"
rootdn   "cn=admin,$BASEDN"
rootpw   $ROOTPW
directory $D/db
include $SRC/ldap/indexes.conf
CONF
if [ -n "$ROLE" ]; then
  echo "index entryCSN,entryUUID eq"
fi
case $ROLE in
  provider)
    cat <<CONF
overlay syncprov
syncprov-checkpoint 100 10
syncprov-sessionlog 1000
CONF
    if [ -n "$PROVIDER" ]; then
      cat <<CONF
syncrepl rid=00$SID
  provider=$PROVIDER
  type=refreshAndPersist
  retry="1 +"
  searchbase="$BASEDN"
  bindmethod=simple
  binddn="cn=admin,$BASEDN"
  credentials=$ROOTPW
multiprovider on
CONF
    fi
    ;;
  consumer)
    cat <<CONF
syncrepl rid=001
  provider=${PROVIDER%% *}
  type=refreshAndPersist
  retry="1 +"
  searchbase="$BASEDN"
  bindmethod=simple
  binddn="cn=admin,$BASEDN"
  credentials=$ROOTPW
CONF
    for uri in $PROVIDER; do
      echo "updateref $uri"
    done
    ;;
esac
cat <<CONF
overlay sssvlv
include $SRC/ldap/access.conf
CONF
