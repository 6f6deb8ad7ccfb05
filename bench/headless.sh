# Shared by the benchmarks that run vorelan-headless, the program users run, over a home of
# their own. Source it, then:
#   headless_write_settings HOME MEDIA PORT [MORE]
#                                     settings.json below HOME for the library folder
#                                     MEDIA (may be empty) on PORT: settle 0, thumbnails and VR
#                                     detection off, 4 probes at a time, no Bonjour; MORE: further
#                                     sections, such as "app":{"theme":"dark"}
#   headless_start HOME PORT [CPUS]   starts the program over HOME (pinned to the cores CPUS
#                                     with taskset when given), waits until /v1/hello answers;
#                                     sets headless_pid, base (http://127.0.0.1:PORT)
#   headless_stop                     SIGTERM, then waits for it
#   headless_count_titles FILE        "listed probed" of a /v1/library answer: its titles, and
#                                     those no longer settling or processing
#   headless_clip FILE                a 2 s MP4 (64x48 H.264 and AAC) made with ffmpeg
#   headless_link_titles CLIP MEDIA N N hard links to CLIP below MEDIA, 100 per folder
#   headless_restore_titles STATE SEED MEDIA N
#                                     rewrites the library.json STATE, whose one record is
#                                     "SEED/shelf 0/Film number 0.mp4", into N records for the
#                                     titles headless_link_titles made below MEDIA, in the order
#                                     the program writes them: a restart over a settled library
#   headless_film FILE                a real MP4 film of about 1 GiB (720p lossless H.264 and
#                                     AAC): 4 s encoded once, then looped by copying the streams,
#                                     so it takes seconds to make
#   headless_free_port                a free TCP port on 127.0.0.1
# Needs python3 and ffmpeg.

headless_bin=${headless_bin:-}
headless_pid=""

headless_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

headless_write_settings() {
  local home=$1 media=$2 port=$3 more=${4:+,$4} folders="[]"
  [ -n "$media" ] && folders="[{\"path\":\"$media\",\"enabled\":true}]"
  mkdir -p "$home/Library/Application Support/Vorelan Server"
  cat >"$home/Library/Application Support/Vorelan Server/settings.json" <<JSON
{"schema":1,"folders":$folders,
 "library":{"settle_seconds":0,"hide_short_clips_under_sec":0,"full_rescan_minutes":10080},
 "network":{"port":$port,"advertise_bonjour":false},
 "jobs":{"thumbnails":false,"detect_vr_content":false,"max_probe":4}$more}
JSON
}

headless_start() {
  local home=$1 port=$2 cpus=${3:-} pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  # 3>&-: the program must not hold a caller's pipe open.
  VORELAN_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    "${pin[@]}" "$headless_bin" >"$home/stdout.log" 2>"$home/stderr.log" 3>&- &
  headless_pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 200); do
    curl -s -o /dev/null --max-time 2 "$base/v1/hello" && return 0
    kill -0 "$headless_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the program did not start:"
  cat "$home/stderr.log"
  exit 1
}

headless_stop() {
  [ -n "$headless_pid" ] || return 0
  kill -TERM "$headless_pid"
  wait "$headless_pid" || true
  headless_pid=""
}

headless_count_titles() {
  python3 -c '
import json, sys
items = json.load(sys.stdin)["items"]
print(len(items), sum(1 for i in items if i["state"] not in ("settling", "processing")))' <"$1"
}

headless_clip() {
  ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi \
    -i sine=frequency=440:duration=2 -pix_fmt yuv420p -c:v libx264 -c:a aac -shortest "$1"
}

headless_link_titles() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, shutil, sys
clip, media, titles = sys.argv[1], sys.argv[2], int(sys.argv[3])
source = clip
for i in range(titles):
    folder = os.path.join(media, f"shelf {i // 100}")
    if i % 100 == 0:
        os.makedirs(folder)
    # A file takes at most 65,000 links on ext4: a fresh copy, same bytes and times, every 60,000.
    if i % 60000 == 0 and i != 0:
        source = f"{clip}.{i}"
        shutil.copy2(clip, source)
    os.link(source, os.path.join(folder, f"Film number {i}.mp4"))
PY
}

headless_restore_titles() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import json, sys
path, seed, media, titles = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
state = json.load(open(path))
[record] = state["files"]
text = json.dumps(record, separators=(",", ":"))
seed_dir = json.dumps(seed + "/shelf 0")[1:-1]
seed_name = "Film number 0.mp4"
parts = []
# In key order (folder, then name), as the server writes the file.
order = sorted(range(titles), key=lambda i: (f"{media}/shelf {i // 100}", f"Film number {i}.mp4"))
for i in order:
    d = json.dumps(f"{media}/shelf {i // 100}")[1:-1]
    parts.append(text.replace(seed_dir, d).replace(seed_name, f"Film number {i}.mp4"))
state["files"] = None
head = json.dumps(state, separators=(",", ":")).replace('"files":null', '"files":[' + ",".join(parts) + "]")
open(path, "w").write(head)
PY
}

headless_film() {
  local out=$1 piece="$1.piece.mp4"
  # Lossless H.264 of a test pattern: about 7 MB for 4 s, made in about a second.
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=4 -f lavfi \
    -i sine=frequency=440:duration=4 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p \
    -c:a aac -shortest "$piece"
  local size loops
  size=$(stat -c %s "$piece")
  loops=$(( (1073741824 + size - 1) / size ))  # at least 1 GiB
  ffmpeg -v error -y -stream_loop "$((loops - 1))" -i "$piece" -c copy -movflags +faststart "$out"
  rm -f "$piece"
}
