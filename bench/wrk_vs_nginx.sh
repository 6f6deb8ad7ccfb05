# Shared by the benchmarks that measure the server next to nginx with wrk, both on 127.0.0.1.
# Sourcing it also sources pairs.sh (interleaved pairs, median ratio and spread).
# Source it, then:
#   bench_require NAME SERVER_BIN     wrk and nginx present (else says so and exits 0), the
#                                     server program built (else exits 1); sets nginx_bin
#   bench_workdir                     a temporary folder in $work, removed at exit with every
#                                     process started here
#   bench_start_server WORD BIN ARG…  runs BIN with a FIFO as standard input (it ends when that
#                                     closes), waits for a line "WORD …"; sets server_pid,
#                                     server_out, server_port (from the line "port N")
#   bench_stop_server                 closes the server's input and waits for it
#   bench_start_nginx ROOT TYPE WORKERS PROBE [DIRECTIVES] [SERVER_DIRECTIVES]
#                                     nginx in the foreground with a private configuration and
#                                     error log, listening on 127.0.0.1 only, serving ROOT
#                                     (DIRECTIVES go into its http block, SERVER_DIRECTIVES such
#                                     as locations into its server block); waits until PROBE (a
#                                     path) answers; sets nginx_pid, nginx_port
#   bench_free_port                   a free TCP port on 127.0.0.1
#   bench_cpus                        the cores wrk runs on (WRK_CPUS, 0-3) and those both
#                                     servers run on (SERVER_CPUS, 4-7), so that the client
#                                     takes no core from the side it measures; sets wrk_cpus,
#                                     server_cpus, server_threads (the count of server cores)
#   bench_wrk ARG…                    wrk on its own cores
#   bench_start_headless MEDIA        vorelan-headless (SERVER_BIN of bench_require) over a home
#                                     in $work whose library is the folder MEDIA, on the server
#                                     cores; sets server_pid, server_port, server_url_base
#   bench_wait_probed N               waits until /v1/library lists N titles, all probed (10
#                                     minutes at most); the answer is left in $work/answer.json
#   bench_stop_headless               ends the program (SIGTERM) and waits for it

. "$(dirname "${BASH_SOURCE[0]}")/pairs.sh"
. "$(dirname "${BASH_SOURCE[0]}")/headless.sh"

bench_cpus() {
  wrk_cpus=${WRK_CPUS:-0-3}
  server_cpus=${SERVER_CPUS:-4-7}
  server_threads=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    n += int(last or first) - int(first) + 1
print(n)' "$server_cpus")
}

bench_wrk() {
  taskset -c "$wrk_cpus" wrk "$@" 3>&-
}

bench_start_headless() {
  local media=$1 home="$work/home"
  server_port=$(bench_free_port)
  headless_bin=$server_bin_path
  headless_write_settings "$home" "$media" "$server_port"
  headless_start "$home" "$server_port" "$server_cpus"
  server_pid=$headless_pid
  server_url_base=$base
}

bench_wait_probed() {
  local want=$1 listed probed
  for _ in $(seq 6000); do
    curl -s --max-time 60 -o "$work/answer.json" "$server_url_base/v1/library" || true
    read -r listed probed < <(headless_count_titles "$work/answer.json" 2>/dev/null || echo "0 0")
    [ "$listed" = "$want" ] && [ "$probed" = "$want" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the program did not probe $want titles (listed $listed, probed $probed):"
  tail -20 "$work/home/stderr.log"
  exit 1
}

bench_stop_headless() {
  headless_stop
  server_pid=""
}

bench_require() {
  local name=$1 bin=$2 missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  nginx_bin=$(command -v nginx || true)
  [ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
  [ -z "$nginx_bin" ] && missing+=(nginx-light)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$name: missing ${missing[*]} (scripts/setup.sh installs them; Debian: apt-get install ${missing[*]}); nothing measured"
    exit 0
  fi
  server_bin_path=$bin
  if [ ! -x "$bin" ]; then
    echo "$name: build the target $(basename "$bin") first ($bin)" >&2
    exit 1
  fi
}

bench_cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${work:-}" ] && rm -rf "$work"
}

bench_workdir() {
  work=$(mktemp -d)
  server_pid=""
  nginx_pid=""
  trap bench_cleanup EXIT
  # nginx's workers may run as another user (when started by root): let them read the files.
  chmod a+rx "$work"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

bench_start_server() {
  local word=$1
  shift
  server_out="$work/server.out"
  mkfifo "$work/server.in"
  "$@" <"$work/server.in" >"$server_out" 2>"$work/server.err" &
  server_pid=$!
  exec 3>"$work/server.in"
  for _ in $(seq 100); do
    grep -q "^$word " "$server_out" 2>/dev/null && break
    sleep 0.05
  done
  server_port=$(sed -n 's/^port //p' "$server_out")
  if [ -z "$server_port" ]; then
    echo "the server did not start:"
    cat "$work/server.err"
    exit 1
  fi
}

bench_stop_server() {
  exec 3>&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

bench_start_nginx() {
  local root=$1 type=$2 workers=$3 probe=$4 directives=${5:-} server_directives=${6:-}
  nginx_port=$(bench_free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  $directives
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    default_type $type;
    $server_directives
  }
}
CONF
  # 3>&-: nginx must not hold the server's standard input open.
  # -e: not even the start-up may write to the system's log.
  local pin=()
  [ -n "${server_cpus:-}" ] && pin=(taskset -c "$server_cpus")
  "${pin[@]}" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx.conf" \
    2>"$work/nginx/start.err" 3>&- &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port$probe" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start:"
  cat "$work/nginx/start.err" "$work/nginx/error.log" 2>/dev/null
  exit 1
}
