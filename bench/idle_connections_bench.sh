#!/usr/bin/env bash
# One local program holding more connections than the listener's cap for one client address:
# vorelan-headless over an empty library, 4,500 connections to it from 127.0.0.1 that stay idle,
# and then GET /v1/hello on a new connection, 100 times in a row (one more connection held before
# each, so that each hello finds the cap full). Three times: with connections that never send a
# byte, with keep-alive connections idle after one answer each, and with /v1/events streams
# (whose server writes nothing between its pings). Prints, per kind, how many hellos were
# answered 200 and how many of those within a second (goal: every one), their latencies, and how
# many of the held connections the server closed to make room; for the event streams also how
# they were answered, and how fast the server's connection count falls once their client closes
# them all (goal: within a second).
#   bench/idle_connections_bench.sh [build-dir]
# Environment: HELD (4500), ROUNDS (100), KINDS ("silent keep-alive events").
set -euo pipefail

build=${1:-build}
held=${HELD:-4500}
rounds=${ROUNDS:-100}
kinds=${KINDS:-silent keep-alive events}
bin="$build/keel_gui/vorelan-headless"
[ -x "$bin" ] || { echo "build the target vorelan-headless first ($bin)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "idle_connections_bench: needs python3" >&2; exit 1; }

# The held connections and the probes live in one client process; the server raises its own
# limit to the hard one at start and fits its caps to it.
ulimit -n "$(ulimit -Hn)"
need=$((held + 64))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  echo "idle_connections_bench: the descriptor limit $(ulimit -n) is below $need; set HELD lower"
  exit 0
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
home="$work/home"
mkdir -p "$home/Library/Application Support/Vorelan Server"
cat >"$home/Library/Application Support/Vorelan Server/settings.json" <<JSON
{"schema":1,"folders":[],"network":{"port":$port,"advertise_bonjour":false}}
JSON
VORELAN_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/config" \
  "$bin" >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
started=0
for _ in $(seq 200); do
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/v1/hello" && { started=1; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ "$started" != 1 ]; then
  echo "the program did not start:"
  cat "$work/stderr.log"
  exit 1
fi
echo "vorelan-headless on 127.0.0.1:$port; descriptor limit $(ulimit -n); $held held, $rounds hellos"

python3 - "$port" "$held" "$rounds" "$kinds" <<'PY'
import socket, statistics, sys, time

port, held, rounds, kinds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
hello = b"GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
events = b"GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

def answer(s, limit):
    """The status of one answer with a Content-Length, or None when none came within `limit`."""
    s.settimeout(limit)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                return None
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                return None
            body += chunk
        return int(head[9:12])
    except (socket.timeout, OSError):
        return None

def still_open(socks):
    """How many of `socks` the server has not closed."""
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK):
                n += 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n

def run(kind):
    socks = []
    unanswered = 0
    def hold():
        nonlocal unanswered
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if kind == "keep-alive":
            s.sendall(hello)
            if answer(s, 10) != 200:
                unanswered += 1
        socks.append(s)
    t0 = time.monotonic()
    for _ in range(held):
        hold()
    opened = time.monotonic() - t0
    latencies, statuses = [], []
    for _ in range(rounds):
        # One more before each hello, so that each finds the cap full.
        hold()
        start = time.monotonic()
        status = None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(hello)
                status = answer(s, 5)
        except OSError:
            pass
        latencies.append((time.monotonic() - start) * 1000)
        statuses.append(status)
    ok = sum(1 for s in statuses if s == 200)
    fast = sum(1 for s, l in zip(statuses, latencies) if s == 200 and l < 1000)
    others = sorted(set(str(s) for s in statuses if s != 200))
    lat = sorted(latencies)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    left = still_open(socks)
    print(f"{kind}: held {held} opened in {opened:.1f} s and {rounds} more, one before each "
          f"hello; {left} still open after the hellos (the server closed {len(socks) - left})")
    if unanswered:
        print(f"  {unanswered} of the held connections were not answered 200 to their hello")
    print(f"  hello: {ok}/{rounds} answered 200, {fast} within 1 s"
          + (f", others: {', '.join(others)}" if others else "")
          + f"; median {statistics.median(lat):.1f} ms, p99 {p99:.1f} ms, max {lat[-1]:.1f} ms")
    print(f"  goal ({rounds} of {rounds} answered 200 within 1 s): "
          + ("met" if fast == rounds else "MISSED"))
    for s in socks:
        s.close()

def server_connections():
    """The server's connections on its port that it has not closed yet (established, or closed
    by the client and waiting for the server: CLOSE-WAIT), as the system lists them."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] in ("01", "08"):
                        n += 1
        except OSError:
            pass
    return n

def head_status(s, limit):
    """The status of the answer whose head arrives on `s` within `limit`; None when none does."""
    s.settimeout(limit)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                return None
            buf += chunk
        return int(buf[9:12])
    except (socket.timeout, OSError, ValueError):
        return None

def hellos():
    latencies, statuses = [], []
    for _ in range(rounds):
        start = time.monotonic()
        status = None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(hello)
                status = answer(s, 5)
        except OSError:
            pass
        latencies.append((time.monotonic() - start) * 1000)
        statuses.append(status)
    return latencies, statuses

def run_events():
    base = server_connections()
    socks = []
    t0 = time.monotonic()
    for _ in range(held):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(events)
        socks.append(s)
    opened = time.monotonic() - t0
    statuses = [head_status(s, 5) for s in socks]
    served = sum(1 for st in statuses if st == 200)
    refused = sum(1 for st in statuses if st == 503)
    others = len(statuses) - served - refused
    at_hellos = server_connections() - base
    latencies, hello_statuses = hellos()
    ok = sum(1 for st in hello_statuses if st == 200)
    fast = sum(1 for st, l in zip(hello_statuses, latencies) if st == 200 and l < 1000)
    hello_others = sorted(set(str(st) for st in hello_statuses if st != 200))
    lat = sorted(latencies)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    left = still_open(socks)
    print(f"events: {held} /v1/events streams opened from 127.0.0.1 in {opened:.1f} s: {served} "
          f"answered 200, {refused} 503" + (f", {others} no answer" if others else "")
          + f"; the server held {at_hellos} connections when the hellos began")
    print(f"  hello: {ok}/{rounds} answered 200, {fast} within 1 s"
          + (f", others: {', '.join(hello_others)}" if hello_others else "")
          + f"; median {statistics.median(lat):.1f} ms, p99 {p99:.1f} ms, max {lat[-1]:.1f} ms; "
          f"{left} streams still open after them (the server closed {len(socks) - left})")
    print(f"  goal ({rounds} of {rounds} answered 200 within 1 s): "
          + ("met" if fast == rounds else "MISSED"))
    before = server_connections() - base
    t_close = time.monotonic()
    for s in socks:
        s.close()
    closed = time.monotonic() - t_close
    fell, half = None, None
    while time.monotonic() - t_close < 30:
        now = server_connections() - base
        if half is None and now <= before / 2:
            half = time.monotonic() - t_close
        if now <= 0:
            fell = time.monotonic() - t_close
            break
        time.sleep(0.01)
    rest = server_connections() - base
    print(f"  closing: the client closed {len(socks)} streams in {closed:.2f} s; the server's "
          f"connections fell from {before} to half in "
          + (f"{half:.2f} s" if half is not None else "more than 30 s")
          + " and to none in " + (f"{fell:.2f} s" if fell is not None else
                                  f"more than 30 s ({rest} left)")
          + " after the first close")
    print("  goal (none left within 1 s): "
          + ("met" if fell is not None and fell < 1 else "MISSED"))

for i, kind in enumerate(kinds):
    if i:
        time.sleep(1)  # the server lets go of the closed ones
    if kind == "events":
        run_events()
    else:
        run(kind)
PY
