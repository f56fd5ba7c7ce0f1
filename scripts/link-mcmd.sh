#!/bin/bash
# Installs the maintenance commands of a build into a local suite's
# /opt/valmora/mail/mcmd, where the account propagation runs them through
# the command gate: the program itself is copied into the folder (the gate
# runs nothing that resolves outside it) and each command name is a link to
# it there.  The gate client command goes to /opt/valmora/mail/cmdgate.
#   scripts/link-mcmd.sh ROOT [BUILD]     (BUILD defaults to ./build)
set -euo pipefail
ROOT=$(realpath -m "$1")
BUILD=$(realpath "${2:-build}")
BIN=$BUILD/platform/mcmd/valmora-mcmd
[ -x "$BIN" ] || { echo "no $BIN: build first" >&2; exit 1; }
M=$ROOT/opt/valmora/mail/mcmd
mkdir -p "$M" "$ROOT/home/mail/#cache"
install -m 0755 "$BIN" "$M/valmora-mcmd.new"
mv -f "$M/valmora-mcmd.new" "$M/valmora-mcmd"
for name in mailusersadd mailpasswdchg mailuserdel mailaliasadd mailaliasdel \
            mailaliasmladd mailaliasmldel mailaliasmladds mailaliasmldels \
            cmdexec mgcon_ssh_mkf xargs rm mkdir chown tar cat du df \
            mailservice; do
  ln -sfn valmora-mcmd "$M/$name"
done
# Commands of the domain, alias and list console, and the suite's own
# programs the console runs there (copied: links would resolve outside the
# folder).
for name in mailuserdels mailaliasdels cp initadm mlhelp mlwelcome mlgrant mltran_add \
            mltran_del; do
  ln -sfn valmora-mcmd "$M/$name"
done
# The directory administrator's bind (console-system).
ln -sfn valmora-mcmd "$M/zadbind"
for prog in listproc/cmd/alias-admin mng/domain-remove listproc/cmd/list-init \
            listproc/cmd/list-status listproc/cmd/list-admin; do
  if [ -x "$BUILD/$prog" ]; then
    install -m 0755 "$BUILD/$prog" "$M/$(basename $prog).new"
    mv -f "$M/$(basename $prog).new" "$M/$(basename $prog)"
  fi
done
if [ -x "$BUILD/platform/cmdgate/cmdgate" ]; then
  ln -sfn "$BUILD/platform/cmdgate/cmdgate" "$ROOT/opt/valmora/mail/cmdgate"
fi
