#!/bin/bash
# Full disk: postings and member changes on a list whose folders sit on a
# small tmpfs (private mount namespace) fail cleanly at every fill level:
# each file stays whole, and once space is back the list carries on.
# usage: enospc.sh CRASH_TOOL CHECKER
set -u
TOOL=$1 CHECK=$2
R=$(mktemp -d /tmp/ml-enospc.XXXXXX)
trap 'rm -rf "$R"' EXIT
mkdir -p "$R/home/mail" "$R/opt/valmora/mail/log"
unshare -m bash -s "$TOOL" "$CHECK" "$R" <<'SCRIPT'
set -u
TOOL=$1 CHECK=$2 R=$3
export VALMORA_ROOT=$R
mount -t tmpfs -o size=512k tmpfs "$R/home/mail" || exit 1
CTL="$R/home/mail/#mlcontrol/example.test/full"
BOX="$R/home/mail/#listbox/example.test/full/INBOX"
failed=0
for free in 0 1 2 3 4 6 8 12 16 24 32 48; do
  rm -rf "$R/home/mail/"*
  mkdir -p "$CTL/msg" "$CTL/jnl" "$BOX/#msg"
  : > "$CTL/member"; : > "$CTL/active"; : > "$CTL/digest"; : > "$CTL/dgtstat"
  /usr/bin/python3 -c 'import struct,sys,time; open(sys.argv[1],"wb").write(struct.pack("=4I",1,int(time.time()),1,0))' "$BOX/#mix"
  "$TOOL" run example.test full 2 || { echo "setup failed"; exit 1; }
  head -c 1M /dev/zero > "$R/home/mail/fill" 2>/dev/null
  [ "$free" -gt 0 ] && truncate -s "-${free}k" "$R/home/mail/fill"
  "$TOOL" run example.test full 3
  rc=$?
  case $rc in
    0) ;;
    75) failed=$((failed + 1)) ;;
    *) echo "free ${free}k: a full disk failed the run for good ($rc)"; exit 1 ;;
  esac
  out=$(/usr/bin/python3 "$CHECK" "$CTL" "$BOX") || { echo "free ${free}k: $out"; exit 1; }
  rm -f "$R/home/mail/fill"
  "$TOOL" change example.test full || { echo "free ${free}k: change after space came back"; exit 1; }
  out=$(/usr/bin/python3 "$CHECK" "$CTL" "$BOX" --derived) || { echo "free ${free}k: $out"; exit 1; }
  "$TOOL" run example.test full 1 || { echo "free ${free}k: posting after space came back"; exit 1; }
  out2=$(/usr/bin/python3 "$CHECK" "$CTL" "$BOX" --derived) || { echo "free ${free}k: $out2"; exit 1; }
  [ "$out2" -eq $((out + 1)) ] || { echo "free ${free}k: next $out2 after $out"; exit 1; }
done
[ $failed -ge 3 ] || { echo "only $failed runs met a full disk"; exit 1; }
echo "ok: $failed runs met a full disk"
SCRIPT
