#!/bin/bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for
# SECONDS_EACH seconds (150 unless given), at most JOBS (4) at a time, from
# a seed corpus made of the unit-test fixtures.  Findings land in
# build-fuzz/findings/<target>/, logs in build-fuzz/logs/.
#   scripts/fuzz.sh [seconds-each]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$src/build-fuzz
secs=${1:-150}
jobs=${JOBS:-4}
CC=clang CXX=clang++ cmake -S "$src" -B "$out" -G Ninja -DVALMORA_FUZZ=ON >/dev/null
cmake --build "$out" --target fuzz -j"$jobs"
python3 "$src/scripts/fuzz_seeds.py" "$src/smtpd/tests/data" "$out/seeds"
mkdir -p "$out/logs"
targets=(smtpd/fuzz/smtprt_mime_fuzz:mime:262144 smtpd/fuzz/smtprt_decode_fuzz:decode:2048
         smtpd/fuzz/smtprt_rewrite_fuzz:rewrite:2048 smtpd/fuzz/smtprt_netacl_fuzz:netacl:512
         smtpd/fuzz/smtprt_codec_fuzz:codec:2048 smtpd/inbound/fuzz/inbound_envelope_fuzz:envelope:16384
         zad/fuzz/zad_cache_fuzz:cache:1024 webmod/runtime/fuzz/webrt_module_values_fuzz:values:4096)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
run() {
  local bin=$1 seed=$2 len=$3 name
  name=$(basename "$bin")
  mkdir -p "$out/findings/$name" "$out/corpus/$name"
  "$out/$bin" -max_total_time="$secs" -max_len="$len" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$name/" "$out/corpus/$name" "$out/seeds/$seed" \
    >"$out/logs/$name.log" 2>&1 && echo "$name: clean" || echo "$name: FINDING (see logs/$name.log)"
}
for t in "${targets[@]}"; do
  IFS=: read -r bin seed len <<<"$t"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$bin" "$seed" "$len" &
done
wait
