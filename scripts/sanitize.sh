#!/usr/bin/env bash
# Builds the server's modules with a sanitizer and runs their loopback and file tests:
#   scripts/sanitize.sh thread|address [--all|--small] [ctest args...]
# thread: ThreadSanitizer in build-tsan/; address: AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ (KEEL_SANITIZE_BUILD overrides the folder). The tests are those labelled net or
# io: by default only the programs of the CI set below, with --all every one, with --small the
# small set (what CI runs on a machine of one or two cores); ctest args narrow
# them further (-R, -E, ...). Build and test jobs: the CPUs this process may use (taskset narrows
# them), or KEEL_SANITIZE_JOBS. Prints how long each stage took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || { [ "$1" != thread ] && [ "$1" != address ]; }; then
  echo "usage: $0 thread|address [--all] [ctest args...]" >&2
  exit 2
fi
kind=$1
shift
# The CI set: the programs that run the server's runtime on many threads end to end (listener,
# streaming, the HTTP client's own thread, the host and its composition, the job system), so a
# sanitizer run fits CI's time; --all adds the rest of the io and net tests.
ci_set='^(keel_transport_tcp_tcp_net_test|keel_server_api_serve_net_test|'\
'keel_transport_http_splice_net_test|keel_server_handle_handle_net_test|'\
'keel_server_jellyfin_source_https_client_net_test|keel_server_api_events_net_test|'\
'keel_server_api_media_net_test|keel_jobs_process_process_io_test|'\
'keel_jobs_system_job_system_io_test|keel_core_watch_pipeline_io_test|'\
'keel_gui_compose_running_net_test|keel_gui_backend_app_host_net_test)$'
# The small set: the listener, the process runner and the watch pipeline, which need only the
# core, the job system and the server's HTTP core.
small_set='^(keel_transport_tcp_tcp_net_test|keel_server_api_serve_net_test|'\
'keel_jobs_process_process_io_test|keel_core_watch_pipeline_io_test)$'
only=$ci_set
case "${1:-}" in
  --all)
    only=
    shift
    ;;
  --small)
    only=$small_set
    shift
    ;;
esac
case $kind in
  thread) build=${KEEL_SANITIZE_BUILD:-$root/build-tsan} ;;
  address) build=${KEEL_SANITIZE_BUILD:-$root/build-asan} ;;
esac
jobs=${KEEL_SANITIZE_JOBS:-$(nproc)}
supp=$root/scripts/sanitizers

stage_start=$(date +%s)
total_start=$stage_start
stage() {
  local now
  now=$(date +%s)
  echo "sanitize($kind): $1 took $((now - stage_start)) s"
  stage_start=$now
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # A clone in another folder (CI's) reuses what this machine already compiled.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi
font_dir=${XDG_CACHE_HOME:-$HOME/.cache}/vorelan-build/instrument-sans-5.3.0
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEEL_SANITIZE="$kind" \
  -DKEEL_TEST_LABELS="io;net" -DKEEL_TEST_ONLY="$only" -DKEEL_FONT_DIR="$font_dir" \
  "${launcher[@]}" >/dev/null
stage configure
cmake --build "$build" --parallel "$jobs"
stage build

# Every finding fails its test at once; the suppressions hold only what lies outside the project,
# each with its reason.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 \
suppressions=$supp/tsan.supp"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 \
strict_init_order=1 check_initialization_order=1 abort_on_error=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$supp/ubsan.supp"
# Sanitizer runtimes need their fixed shadow ranges: a kernel with many random mmap bits places
# libraries inside them ("unexpected memory mapping"), so the tests run without address-space
# randomisation where that can be turned off.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
# UndefinedBehaviorSanitizer checks a new object's vtable by writing it into a pipe; the accept
# test takes every free descriptor away, so that check fails on Asio objects made meanwhile and
# reports valid objects as bad. The test runs in the thread and plain builds.
skip=()
if [ "$kind" = address ]; then skip=(-E '^api\.Serve\.AcceptErrorsAreRetriedUntilAcceptingWorksAgain$'); fi
status=0
"${norandom[@]}" ctest --test-dir "$build" -L 'net|io' --output-on-failure --parallel "$jobs" \
  --timeout 900 "${skip[@]}" "$@" || status=$?
stage tests
echo "sanitize($kind): all took $(($(date +%s) - total_start)) s"
exit $status
