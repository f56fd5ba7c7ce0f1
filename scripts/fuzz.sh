#!/bin/bash
# Builds the libFuzzer targets with clang and runs them from a seed corpus
# made of the unit-test fixtures (scripts/fuzz_seeds.py).  The targets, with
# their seed folders and input bounds, are the ones the clang tree lists in
# fuzz-targets.txt (valmora_add_fuzzer in CMakeLists.txt).
#
#   scripts/fuzz.sh [seconds-each]
#       builds in build-fuzz/ and runs each target for seconds-each (150
#       unless given), at most JOBS (4) at a time.  Findings land in
#       build-fuzz/findings/<target>/, logs in build-fuzz/logs/.
#   scripts/fuzz.sh build TREE [LAUNCHER]
#       configures and builds the targets in TREE (the compiler run under
#       LAUNCHER, e.g. ccache) and writes the seeds: the ctest case
#       fuzz_build.
#   scripts/fuzz.sh smoke TREE BINARY SEEDS MAX-LEN
#       runs one target of TREE for SMOKE_SECONDS (5) on its seeds: the
#       ctest cases <target>_smoke.
# Without clang, build and smoke exit with 77 (ctest's skip).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

have_clang() {
  command -v clang >/dev/null && command -v clang++ >/dev/null && return 0
  echo "no clang on this machine: the fuzz targets are not built"
  return 1
}

build() {
  local tree=$1 launcher=${2:-} jobs=$3
  CC=clang CXX=clang++ cmake -S "$src" -B "$tree" -G Ninja -DVALMORA_FUZZ=ON \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
  cmake --build "$tree" --target fuzz -j"$jobs"
  python3 "$src/scripts/fuzz_seeds.py" "$src/smtpd/tests/data" "$tree/seeds"
}

# run TREE BINARY SEEDS MAX-LEN SECONDS CORPUS TIME-OUT: one target for
# SECONDS (every seed runs at least once), new inputs into CORPUS, a crash
# or an input slower than TIME-OUT seconds into TREE/findings/<target>/.
run() {
  local tree=$1 bin=$2 seeds=$3 len=$4 secs=$5 corpus=$6 tout=$7 name args=()
  name=$(basename "$bin")
  mkdir -p "$tree/findings/$name" "$corpus"
  [ "$len" = 0 ] || args+=(-max_len="$len")
  [ "$seeds" = - ] || args+=("$tree/seeds/$seeds")
  "$tree/$bin" -max_total_time="$secs" -timeout="$tout" -rss_limit_mb=2048 \
    -artifact_prefix="$tree/findings/$name/" "$corpus" "${args[@]}"
}

case ${1:-} in
build)
  have_clang || exit 77
  build "$2" "${3:-}" "${JOBS:-$(nproc)}"
  ;;
smoke)
  have_clang || exit 77
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  run "$2" "$3" "$4" "$5" "${SMOKE_SECONDS:-5}" "$corpus" 60
  ;;
*)
  out=$src/build-fuzz
  secs=${1:-150}
  jobs=${JOBS:-4}
  build "$out" "" "$jobs"
  mkdir -p "$out/logs"
  while read -r bin seeds len; do
    name=$(basename "$bin")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (run "$out" "$bin" "$seeds" "$len" "$secs" "$out/corpus/$name" 5 >"$out/logs/$name.log" 2>&1 &&
       echo "$name: clean" || echo "$name: FINDING (see logs/$name.log)") &
  done <"$out/fuzz-targets.txt"
  wait
  ;;
esac
