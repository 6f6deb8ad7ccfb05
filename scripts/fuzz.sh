#!/bin/sh
# Long fuzzing runs with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer:
#   scripts/fuzz.sh TARGET SECONDS
# TARGET is one harness of fuzz/ (json settings ffprobe mp4 disc naming records http state) or
# "all" (one after another). The clang build lives in build-fuzz/ (KEEL_FUZZ_BUILD overrides); the
# growing corpus in build-fuzz/fuzz/corpus/TARGET, findings in build-fuzz/fuzz/artifacts/TARGET.
# A finding is fixed by adding its input to fuzz/saved/TARGET/ in the same commit as the fix.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEEL_FUZZ_BUILD:-$root/build-fuzz}
all="json settings ffprobe mp4 disc naming records http state"
[ "$target" = all ] && targets=$all || targets=$target

launcher=
command -v ccache >/dev/null 2>&1 && launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKEEL_FUZZ=ON $launcher >/dev/null
for t in $targets; do set -- "$@" "fuzz_$t"; done
shift 2
ninja -C "$build" fuzz_seeds "$@"
"$build/fuzz/fuzz_seeds" "$build/fuzz/seeds"

for t in $targets; do
  corpus=$build/fuzz/corpus/$t
  artifacts=$build/fuzz/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  saved=
  [ -d "$root/fuzz/saved/$t" ] && saved=$root/fuzz/saved/$t
  echo "== fuzz_$t for $seconds s"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$build/fuzz/seeds/$t" $saved
done
