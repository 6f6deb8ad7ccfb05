#!/usr/bin/env bash
# vorelan-headless, the program users run, under load on 127.0.0.1, serving a real film of about
# 1 GiB (made at bench time with ffmpeg) from its library. First GET /v1/hello beside nginx's
# `return 200` of the same bytes, with 256 and with 1,024 keep-alive connections, both servers
# on the same cores and wrk on cores of its own, PAIRS interleaved pairs (requests per second and
# time-outs: the medians, the median of the pair ratios and its spread). Then the program's
# listener: wrk with 256 and 1,024 connections against /v1/hello and against 64 KiB ranges of
# the film's media route, while 1,000 slow readers each hold a long answer open (reading 1 KiB a
# second) and a separate client asks for /v1/hello on a new connection every 20 ms. Prints wrk's
# errors and latencies, and the separate client's latencies with the count of answers slower
# than 100 ms (goal: zero errors, none slower).
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/http_load_bench.sh [build-dir]
# Environment: DURATION (10s, whole seconds), PAIRS (3), WRK_THREADS (4), WRK_CPUS (0-3),
# SERVER_CPUS (4-7; as many nginx workers as cores), SLOW_READERS (1000). MALLOC_CONF reaches
# the program.
set -euo pipefail

build=${1:-build}
duration=${DURATION:-10s}
pairs=${PAIRS:-3}
wrk_threads=${WRK_THREADS:-4}
slow_readers=${SLOW_READERS:-1000}

. "$(dirname "$0")/wrk_vs_nginx.sh"
bench_require http_load_bench "$build/keel_gui/vorelan-headless"
# wrk, the slow readers and the server each hold over a thousand sockets; the programs raise
# their own limit the same way at start.
ulimit -n "$(ulimit -Hn)"

bench_workdir
bench_cpus
probe_pid=""
readers_pid=""
queue_pid=""
stop_clients() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  [ -n "$readers_pid" ] && kill "$readers_pid" 2>/dev/null || true
  [ -n "$queue_pid" ] && kill "$queue_pid" 2>/dev/null || true
  bench_cleanup
}
trap stop_clients EXIT

mkdir -p "$work/www"
chmod a+rx "$work/www"
headless_film "$work/www/film.mp4"
cat "$work/www/film.mp4" >/dev/null  # into the page cache
bench_start_headless "$work/www"
bench_wait_probed 1
media_path=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["items"][0]["parts"][0]["media_path"])' \
  <"$work/answer.json")
base=$server_url_base

# nginx answers the program's hello bytes from its configuration (quotes, dollars and
# backslashes, which its strings would read, replaced by letters of the same length).
hello=$(curl -s "$base/v1/hello" | tr "'\$\\\\" 'xxx')
bench_start_nginx "$work/www" application/json "$server_threads" /hello "" \
  "location = /hello { return 200 '$hello'; }"
echo "machine load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "vorelan-headless and nginx ($server_threads workers) on cores $server_cpus;" \
  "wrk ($wrk_threads threads) on cores $wrk_cpus; $duration a run, $pairs interleaved pairs per case"
hello_rate() {  # URL CONNECTIONS: "requests/s time-outs other-errors"
  local out
  out=$(bench_wrk -t "$wrk_threads" -c "$2" -d "$duration" "$1")
  echo "$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")" \
    "$(awk '/Socket errors:/ {gsub(",",""); print $10; f=1} END {if (!f) print 0}' <<<"$out")" \
    "$(awk '/Socket errors:/ {gsub(",",""); print $4 + $6 + $8; f=1} END {if (!f) print 0}' <<<"$out")"
}
server_hello() { hello_rate "$base/v1/hello" "$1"; }
nginx_hello() { hello_rate "http://127.0.0.1:$nginx_port/hello" "$1"; }
pairs_header "case (requests/s)" "server" "nginx"
for connections in 256 1024; do
  pairs_run "$pairs" server_hello nginx_hello "$connections"
  pairs_row "hello, $connections conns" 1
  pairs_row "  time-outs" 2
  pairs_row "  other socket errors" 3
done
echo "goal: ratio >= 0.8, no time-outs"
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
echo

cat >"$work/range.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local first = math.random(0, 16383) * 65536
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 65535) })
end
LUA

# Connections that each ask for 64 MiB and read 1 KiB a second: answers that stay open for the
# whole run. Prints "ready N" once all are answered; at SIGTERM how many the server closed.
cat >"$work/slow_readers.py" <<'PY'
import signal, socket, sys, time
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-67108863\r\n\r\n" % path).encode()
socks, failed = [], 0
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(req)
        s.settimeout(10)
        head = s.recv(1024)
        if not head.startswith(b"HTTP/1.1 206"):
            failed += 1
        socks.append(s)
    except OSError:
        failed += 1
print("ready", len(socks) - failed, "failed", failed, flush=True)
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
closed = set()
while not stop:
    for i, s in enumerate(socks):
        if i in closed:
            continue
        try:
            if not s.recv(1024, socket.MSG_DONTWAIT):
                closed.add(i)
        except BlockingIOError:
            pass
        except OSError:
            closed.add(i)
    time.sleep(1)
print("slow readers: %d answered, %d refused, %d closed by the server during the run"
      % (len(socks) - failed, failed, len(closed)), flush=True)
PY

# A new connection every 20 ms for /v1/hello for SECONDS; then its latencies and errors.
cat >"$work/probe.py" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
req = b"GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
lat, errors = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(req)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        if data.startswith(b"HTTP/1.1 200"):
            lat.append((time.monotonic() - start) * 1000)
        else:
            errors += 1
    except OSError:
        errors += 1
    time.sleep(0.02)
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(len(lat) * p))] if lat else float("nan")
print("probe: %d answered, %d errors, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d over 100 ms"
      % (len(lat), errors, pct(0.5), pct(0.99), lat[-1] if lat else float("nan"),
         sum(1 for v in lat if v > 100)), flush=True)
PY

python3 "$work/slow_readers.py" "$server_port" "$media_path" "$slow_readers" \
  >"$work/readers.out" 2>&1 3>&- &
readers_pid=$!
for _ in $(seq 600); do
  grep -q '^ready' "$work/readers.out" && break
  sleep 0.1
done
echo "machine load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "listener under load: wrk $wrk_threads threads, $duration per case;" \
  "$(sed -n 's/^ready \([0-9]*\) failed \([0-9]*\)/\1 slow readers held open (\2 refused)/p' "$work/readers.out")"

# The most connections seen waiting in the listen queue (accepted by the system, not yet by the
# server) while a case runs, sampled every 0.1 s when ss is there; a deep queue means the
# listener takes new connections too slowly.
sample_queue() {
  local deepest=0 depth
  while :; do
    depth=$(ss -Hltn "( sport = :$server_port )" 2>/dev/null | awk '{print $2; exit}')
    [ -n "$depth" ] && [ "$depth" -gt "$deepest" ] && deepest=$depth && echo "$deepest" >"$work/queue.out"
    sleep 0.1
  done
}

run_case() {  # NAME CONNECTIONS URL [SCRIPT]
  local name=$1 connections=$2 url=$3 script=${4:-} out args
  python3 "$work/probe.py" "$server_port" "${duration%s}" >"$work/probe.out" 2>&1 3>&- &
  probe_pid=$!
  echo 0 >"$work/queue.out"
  if command -v ss >/dev/null; then
    sample_queue 3>&- &
    queue_pid=$!
  fi
  args=(-t "$wrk_threads" -c "$connections" -d "$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  out=$(bench_wrk "${args[@]}" "$url")
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
  if [ -n "$queue_pid" ]; then
    kill "$queue_pid" 2>/dev/null || true
    wait "$queue_pid" 2>/dev/null || true
    queue_pid=""
  fi
  printf '%s, %s connections: %s requests/s, latency avg %s p99 %s, socket errors %s, non-2xx %s\n' \
    "$name" "$connections" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "Latency" && $2 != "Distribution" {print $2; exit}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '/Socket errors:/ {gsub(",",""); print "connect " $4 " read " $6 " write " $8 " timeout " $10; f=1} END {if (!f) print "none"}' <<<"$out")" \
    "$(awk '/Non-2xx or 3xx responses:/ {print $5; f=1} END {if (!f) print 0}' <<<"$out")"
  echo "  $(cat "$work/probe.out")"
  command -v ss >/dev/null && echo "  listen queue: at most $(cat "$work/queue.out") connections waiting to be accepted"
  return 0
}

# Connections the system dropped because the listen queue was full (SYNs retried a second
# later and more), when nstat is there to count them.
overflows() { nstat -az TcpExtListenOverflows 2>/dev/null | awk '$1 == "TcpExtListenOverflows" {print $2}'; }
overflows_before=$(overflows || true)
for connections in 256 1024; do
  run_case "GET /v1/hello" "$connections" "$base/v1/hello"
  run_case "64 KiB ranges" "$connections" "$base$media_path" "$work/range.lua"
done

kill -TERM "$readers_pid"
wait "$readers_pid" 2>/dev/null || true
readers_pid=""
sed -n 's/^slow readers:/slow readers:/p' "$work/readers.out"
if [ -n "$overflows_before" ]; then
  echo "listen queue overflows on this machine during the run: $(( $(overflows) - overflows_before ))"
fi
bench_stop_headless
