#!/usr/bin/env bash
# Runs the whole suite and the sanitizer sets again and again under a CI-like load, then lists
# every test that failed at least once, with how often and its first failure's output:
#   scripts/repeat.sh [--suite N] [--sanitize M] [--load on|off] [--out DIR] [ctest args...]
# --suite N: the whole suite N times (10 by default), as scripts/test.sh runs it.
# --sanitize M: each sanitizer set (ThreadSanitizer, AddressSanitizer with UBSan) M times (3);
#   on one or two cores the sets CI runs there (--small, no AddressSanitizer), as .ci/run does.
# --load: on (default) keeps one busy loop per core running beside the tests, which is what a
#   shared CI machine does to timing; builds run before the load starts.
# ctest args (-R, -E, -L, ...) narrow every run. Exits 1 when any test failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

suite_runs=10
sanitize_runs=3
load=on
out=
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite_runs=$2; shift 2 ;;
    --sanitize) sanitize_runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
cores=$(nproc)
out=${out:-$root/build-repeat/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR

# The same sizes .ci/run gives the stress test, so a repeat is as long as CI's suite.
export KEEL_STRESS_TITLES=${KEEL_STRESS_TITLES:-$((cores * 300))}
export KEEL_STRESS_POLL_SECONDS=${KEEL_STRESS_POLL_SECONDS:-20}
set_flag=
kinds=(thread address)
if [ "$cores" -le 2 ]; then
  set_flag=--small
  kinds=(thread)
fi

echo "repeat: $cores cores, suite x$suite_runs, sanitizers (${kinds[*]}) x$sanitize_runs," \
  "load $load, results in $out"
scripts/setup.sh
if [ "$sanitize_runs" -gt 0 ]; then
  # Build each sanitizer tree now (running no test), so the load never slows a build.
  for kind in "${kinds[@]}"; do
    scripts/sanitize.sh "$kind" $set_flag -R '^$' >"$out/build-$kind.log" 2>&1 || {
      cat "$out/build-$kind.log" >&2
      exit 2
    }
  done
fi

loaders=()
stop_load() {
  if [ ${#loaders[@]} -gt 0 ]; then kill "${loaders[@]}" 2>/dev/null || true; fi
  loaders=()
}
trap stop_load EXIT
if [ "$load" = on ]; then
  for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    loaders+=($!)
  done
fi

run() {
  local name=$1
  shift
  local t=$(date +%s) status=0
  "$@" --output-junit "$out/$name.xml" "${ctest_args[@]}" >"$out/$name.log" 2>&1 || status=$?
  echo "repeat: $name exited $status after $(($(date +%s) - t)) s"
}
for i in $(seq "$suite_runs"); do
  run "suite-$i" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$cores" \
    --timeout 600
done
for i in $(seq "$sanitize_runs"); do
  for kind in "${kinds[@]}"; do
    run "$kind-$i" scripts/sanitize.sh "$kind" $set_flag
  done
done
stop_load

python3 - "$out" <<'EOF'
import glob, os, re, sys
import xml.etree.ElementTree as ET

out = sys.argv[1]
runs = {}
failed = {}
order = []
def key(path):
    name = os.path.basename(path)[:-4]
    kind, _, n = name.rpartition("-")
    return (kind != "suite", kind, int(n))
for path in sorted(glob.glob(os.path.join(out, "*.xml")), key=key):
    name = os.path.basename(path)[:-4]
    kind = name.rpartition("-")[0]
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        print(f"repeat: {name}: no readable results ({e})")
        failed.setdefault((kind, "(the run itself)"), []).append((name, open(path[:-4] + ".log", errors="replace").read()[-4000:]))
        continue
    runs[kind] = runs.get(kind, 0) + 1
    for case in root.iter("testcase"):
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
            text = case.findtext("system-out") or ""
            failed.setdefault((kind, case.get("name")), []).append((name, text))
total = sum(runs.values())
print(f"repeat: {total} runs ({', '.join(f'{k} x{v}' for k, v in sorted(runs.items()))})")
if not failed:
    print("repeat: no test failed")
    sys.exit(0)
print(f"repeat: {len(failed)} tests failed at least once")
for (kind, test), hits in sorted(failed.items()):
    print(f"\n== {test} ({kind}): failed in {len(hits)} of {runs.get(kind, 0)}: {', '.join(h[0] for h in hits)}")
    lines = hits[0][1].splitlines()
    shown = [l for l in lines if re.search(r"Failure|Expected|Which is|actual|error|timed? ?out|Timeout|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error", l)]
    body = "\n".join(lines[-60:]) if not shown else "\n".join(shown[:40])
    print(body)
sys.exit(1)
EOF
