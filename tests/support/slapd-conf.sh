#!/bin/bash
# Prints the slapd.conf of a throwaway directory with the suite's schema:
#   slapd-conf.sh DIR BASEDN ROOTPW
# DIR holds the database (DIR/db), the pid and args files.
set -euo pipefail
D=${1:?usage: slapd-conf.sh DIR BASEDN ROOTPW} BASEDN=${2:?} ROOTPW=${3:?}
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

database mdb
maxsize  268435456
dbnosync
suffix   "$BASEDN"
rootdn   "cn=admin,$BASEDN"
rootpw   $ROOTPW
directory $D/db
include $SRC/ldap/indexes.conf
overlay sssvlv
include $SRC/ldap/access.conf
CONF
