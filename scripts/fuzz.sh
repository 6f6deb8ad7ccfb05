#!/bin/sh
# Fuzzing with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer:
#   scripts/fuzz.sh TARGET SECONDS   long runs that grow a corpus
#   scripts/fuzz.sh ci [SECONDS]     every harness for SECONDS (default 5) over its saved inputs
#                                    and seeds; non-zero on any finding (KEEL_FUZZ_CI_TARGETS
#                                    narrows the harnesses)
# TARGET is one harness of fuzz/ (json settings ffprobe mp4 disc naming records http state
# portwick_frame) or "all" (one after another). The clang build lives in build-fuzz/
# (KEEL_FUZZ_BUILD overrides) and builds only the harnesses and what they link; the growing corpus
# in build-fuzz/fuzz/corpus/TARGET, findings in build-fuzz/fuzz/artifacts/TARGET.
# A finding is fixed by adding its input to fuzz/saved/TARGET/ in the same commit as the fix.
set -eu
usage() {
  echo "usage: $0 TARGET SECONDS | $0 ci [SECONDS]" >&2
  exit 2
}
all="json settings ffprobe mp4 disc naming records http state portwick_frame quic_datagram"
ci=false
case "${1:-}" in
  ci)
    [ $# -le 2 ] || usage
    ci=true
    targets=${KEEL_FUZZ_CI_TARGETS:-$all}
    seconds=${2:-5}
    ;;
  *)
    [ $# -eq 2 ] || usage
    [ "$1" = all ] && targets=$all || targets=$1
    seconds=$2
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEEL_FUZZ_BUILD:-$root/build-fuzz}

for tool in clang++ cmake ninja; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "fuzz: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

now() { date +%s; }
start=$(now)
stage_start=$start
stage_done() {
  t=$(now)
  echo "fuzz: $1 took $((t - stage_start)) s"
  stage_start=$t
}

launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  # A clone in another folder (CI's) reuses what this machine already compiled.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKEEL_FUZZ=ON $launcher >/dev/null
stage_done configure
programs=
for t in $targets; do programs="$programs fuzz_$t"; done
# shellcheck disable=SC2086 # one word per target
ninja -C "$build" fuzz_seeds $programs
stage_done "build ($(nproc) cores)"
"$build/fuzz/fuzz_seeds" "$build/fuzz/seeds" >/dev/null

failed=
for t in $targets; do
  corpus=$build/fuzz/corpus/$t
  artifacts=$build/fuzz/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  saved=
  [ -d "$root/fuzz/saved/$t" ] && saved=$root/fuzz/saved/$t
  if $ci; then
    # A short run from a fresh corpus, so each run starts from the same inputs; the log is shown
    # for a failure only.
    rm -rf "$corpus" && mkdir -p "$corpus"
    log=$build/fuzz/ci-$t.log
    # shellcheck disable=SC2086 # no saved folder is no argument
    if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$build/fuzz/seeds/$t" \
      $saved >"$log" 2>&1; then
      stage_done "fuzz_$t ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
        grep -o '[0-9]*$') runs)"
    else
      tail -n 40 "$log" >&2
      stage_done "fuzz_$t FAILED (log $log, input in $artifacts)"
      failed="$failed $t"
    fi
  else
    echo "== fuzz_$t for $seconds s"
    # shellcheck disable=SC2086
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$build/fuzz/seeds/$t" $saved
  fi
done
echo "fuzz: all took $(($(now) - start)) s"
if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed" >&2
  exit 1
fi
