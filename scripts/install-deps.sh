#!/bin/bash
# Installs the Debian packages the suite builds, runs and tests with.
# Non-interactive; neither slapd nor postfix gets a system instance.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(build-essential cmake ninja-build pkg-config python3 libgtest-dev libgmock-dev
      libbenchmark-dev slapd ldap-utils libldap-dev libdb-dev libssl-dev libcrypt-dev swaks
      libnet-ssleay-perl libauthen-sasl-perl postfix dnsmasq-base bind9-dnsutils openssl
      iproute2 util-linux nsd python3-dnslib python3-aiosmtpd python3-flufl.bounce faketime curl
      chromium fonts-vlgothic nodejs apache2-utils nginx-light strace
      mhonarc
      roundcube roundcube-sqlite3 dovecot-imapd php8.2-fpm)
# One query for all of them (a query per package takes half a minute on a
# busy machine).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" {print $1}' || true)
missing=()
for p in "${pkgs[@]}"; do
  [[ $'\n'$installed$'\n' == *$'\n'$p$'\n'* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
debconf-set-selections <<'SEL'
slapd slapd/no_configuration boolean true
postfix postfix/main_mailer_type select No configuration
roundcube-core roundcube/dbconfig-install boolean false
roundcube-core roundcube/reconfigure-webserver multiselect
roundcube-core roundcube/restart-webserver boolean false
SEL
mkdir -p /etc/ldap && touch /etc/ldap/noslapd
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
