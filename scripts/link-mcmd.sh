#!/bin/bash
# Links the cache maintenance commands of a build into a local suite's
# /opt/valmora/mail/mcmd, where the account propagation runs them.
#   scripts/link-mcmd.sh ROOT [BUILD]     (BUILD defaults to ./build)
set -euo pipefail
ROOT=$(realpath -m "$1")
BUILD=$(realpath "${2:-build}")
BIN=$BUILD/platform/mcmd/valmora-mcmd
[ -x "$BIN" ] || { echo "no $BIN: build first" >&2; exit 1; }
mkdir -p "$ROOT/opt/valmora/mail/mcmd" "$ROOT/home/mail/#cache"
for name in mailusersadd mailpasswdchg mailuserdel mailaliasadd mailaliasdel \
            mailaliasmladd mailaliasmldel mailaliasmladds mailaliasmldels; do
  ln -sfn "$BIN" "$ROOT/opt/valmora/mail/mcmd/$name"
done
