#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then configures and builds.
# Idempotent: packages already present are skipped, apt-get update runs at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  # a fast linker for the many test programs
  mold
  libexpected-dev
  libboost1.81-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libicu-dev unicode-data
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg
  # Sheenvale's HEVC Main 10 encoder
  libx265-dev
  # Sheenvale's picture decoding (H.264 and HEVC) and pixel conversion
  libavcodec-dev libavutil-dev libswscale-dev
  # thumbnail JPEG decoding and encoding (the server's thumbnail route)
  libturbojpeg0-dev
  genisoimage udftools
  curl
  # the HTTP client of the Plex and Jellyfin sources; test certificates are made with openssl
  libcurl4-openssl-dev ca-certificates openssl

  # mDNS advertisement (Avahi client API)
  libavahi-client-dev
  # the mDNS test: its own avahi-daemon, bus and network namespace (the guard below keeps the
  # installed services from starting)
  avahi-daemon
  avahi-utils
  dbus
  iproute2
  # gzip of the library list
  zlib1g-dev
  # the server programs' allocator: keeps a large catalogue's memory close to what is in use
  libjemalloc-dev
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the window: Dear ImGui on GLFW and OpenGL 3 (Mesa), images through stb
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev
  # the tray icon (on its own GTK thread)
  libayatana-appindicator3-dev
  # the window's folder and file dialogs and its error message
  zenity
  # window and tray tests run under a virtual X server; desktop files are checked
  xvfb xauth desktop-file-utils
  # window tests and the window bench press keys and buttons through the X test extension
  libxtst-dev
  # turns the window typeface's woff2 files from npm into TrueType (see fetch_fonts below)
  woff2
  # a Japanese system font, so the window tests cover the East Asian fallback
  fonts-ipafont-gothic
  # the window's fallback for the letters and signs Instrument Sans lacks (Latin Extended,
  # Greek, Cyrillic, arrows)
  fonts-dejavu-core
  # remote access: Ed25519 identities, constant-time compares and wiping (libsodium); the
  # pairing QR code; the remote door's QUIC transport (ngtcp2 with GnuTLS)
  libsodium-dev libqrencode-dev
  # .nfo files of folder shows (XML read without DTDs or entities)
  libpugixml-dev
  # Sheenvale's picture processing: Vulkan compute with shaders compiled at run time; tests run
  # on Mesa's CPU device (lavapipe)
  libvulkan-dev libshaderc-dev glslang-dev spirv-tools mesa-vulkan-drivers
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # Portwick's WebRTC data channels: ICE on libnice, SCTP on usrsctp; the browser test drives
  # headless Chromium
  libnice-dev libusrsctp-dev chromium
  # the browser test drops datagrams inside its namespace while the server ends a session
  nftables
  # the pairing QR code test reads a screenshot back
  zbar-tools
)

# the remote door's fast AES-GCM (vector AES); the package exists for amd64 only, and without it
# the door protects its packets with GnuTLS alone
if [ "$(dpkg --print-architecture)" = amd64 ]; then PACKAGES+=(libipsec-mb-dev); fi

# the serving benches measure the server beside nginx under wrk, and the window bench runs the
# window on a desktop: a window manager and a panel whose status tray hosts its icon (gdbus
# asks the tray what it holds); a build without the benches (KEEL_BENCH_IN_ALL=OFF, as CI's on a
# small machine) needs none of them
if [ "${KEEL_BENCH_IN_ALL:-ON}" != OFF ]; then
  PACKAGES+=(wrk nginx-light xfwm4 xfce4-panel libglib2.0-bin)
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  # Packages that carry a daemon must never start it on this machine.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The window's typeface (Instrument Sans, SIL Open Font License 1.1) is not a Debian package: take
# the pinned npm release, check it, and convert its two latin woff2 files to TrueType. The files
# stay in the user's cache, never in the repository; the build embeds them from there.
FONT_VERSION=5.3.0
FONT_SHA256=644c478cc196c540f713d5f280d2e0964b7c1a0e4615b97c1a7d29d74c974a68
FONT_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/vorelan-build/instrument-sans-$FONT_VERSION"
fetch_fonts() {
  if [ -s "$FONT_DIR/InstrumentSans-Regular.ttf" ] && [ -s "$FONT_DIR/InstrumentSans-SemiBold.ttf" ]; then
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "setup: npm (Node 20) is needed to fetch the window typeface" >&2
    exit 1
  fi
  local work
  work="$(mktemp -d)"
  (cd "$work" && npm pack --silent "@fontsource/instrument-sans@$FONT_VERSION" >/dev/null)
  local tgz="$work/fontsource-instrument-sans-$FONT_VERSION.tgz"
  echo "$FONT_SHA256  $tgz" | sha256sum -c --quiet -
  tar -xzf "$tgz" -C "$work" package/files/instrument-sans-latin-400-normal.woff2 \
    package/files/instrument-sans-latin-600-normal.woff2
  woff2_decompress "$work/package/files/instrument-sans-latin-400-normal.woff2" >/dev/null
  woff2_decompress "$work/package/files/instrument-sans-latin-600-normal.woff2" >/dev/null
  mkdir -p "$FONT_DIR"
  mv "$work/package/files/instrument-sans-latin-400-normal.ttf" "$FONT_DIR/InstrumentSans-Regular.ttf"
  mv "$work/package/files/instrument-sans-latin-600-normal.ttf" "$FONT_DIR/InstrumentSans-SemiBold.ttf"
  rm -rf "$work"
  echo "setup: Instrument Sans $FONT_VERSION in $FONT_DIR"
}
fetch_fonts

# The Jellyfin client library that TV apps are built on, pinned; a peer test drives the server
# with it. Installed with npm into the user's cache, never into the repository.
JELLYFIN_SDK_VERSION=1.0.0
JELLYFIN_SDK_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/vorelan-build/jellyfin-sdk-$JELLYFIN_SDK_VERSION"
jellyfin_sdk_version() {
  local manifest="$JELLYFIN_SDK_DIR/node_modules/@jellyfin/sdk/package.json"
  [ -s "$manifest" ] && node -p 'require(process.argv[1]).version' "$manifest" 2>/dev/null
}
fetch_jellyfin_sdk() {
  if [ "$(jellyfin_sdk_version)" = "$JELLYFIN_SDK_VERSION" ]; then
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "setup: npm (Node 20) is needed to fetch @jellyfin/sdk" >&2
    exit 1
  fi
  mkdir -p "$JELLYFIN_SDK_DIR"
  npm install --no-save --no-audit --no-fund --silent --prefix "$JELLYFIN_SDK_DIR" \
    "@jellyfin/sdk@$JELLYFIN_SDK_VERSION" >/dev/null
  if [ "$(jellyfin_sdk_version)" != "$JELLYFIN_SDK_VERSION" ]; then
    echo "setup: @jellyfin/sdk $JELLYFIN_SDK_VERSION did not install into $JELLYFIN_SDK_DIR" >&2
    exit 1
  fi
  echo "setup: @jellyfin/sdk $JELLYFIN_SDK_VERSION in $JELLYFIN_SDK_DIR"
}
fetch_jellyfin_sdk

# hls.js, pinned: a peer test loads the server's HLS master playlist with it in headless
# Chromium. Installed with npm into the user's cache, never into the repository.
HLSJS_VERSION=1.5.20
HLSJS_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/vorelan-build/hlsjs-$HLSJS_VERSION"
fetch_hlsjs() {
  local manifest="$HLSJS_DIR/node_modules/hls.js/package.json"
  if [ -s "$manifest" ] && [ "$(node -p 'require(process.argv[1]).version' "$manifest")" = "$HLSJS_VERSION" ]; then
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "setup: npm (Node 20) is needed to fetch hls.js" >&2
    exit 1
  fi
  mkdir -p "$HLSJS_DIR"
  npm install --no-save --no-audit --no-fund --silent --prefix "$HLSJS_DIR" \
    "hls.js@$HLSJS_VERSION" >/dev/null
  if [ ! -s "$HLSJS_DIR/node_modules/hls.js/dist/hls.min.js" ]; then
    echo "setup: hls.js $HLSJS_VERSION did not install into $HLSJS_DIR" >&2
    exit 1
  fi
  echo "setup: hls.js $HLSJS_VERSION in $HLSJS_DIR"
}
fetch_hlsjs

BUILD_DIR="${BUILD_DIR:-build}"
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the clone are hashed relative to it, so a clone in another folder (CI's, right
  # after a session on the same machine) compiles only what changed. Paths that are compiled in
  # as macros (the test programs' helpers) stay absolute and keep those objects apart.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # The main build, the two sanitizer builds and the fuzz build together pass ccache's default
  # 5 GB; a smaller cache evicts one build's objects while another compiles.
  ccache --max-size 20G >/dev/null
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DKEEL_FONT_DIR="$FONT_DIR" -DKEEL_JELLYFIN_SDK_DIR="$JELLYFIN_SDK_DIR" \
  -DKEEL_BENCH_IN_ALL="${KEEL_BENCH_IN_ALL:-ON}" "${LAUNCHER[@]}" \
  >/dev/null
# BUILD_TARGETS (space-separated) builds only those targets; unset, everything with the tests.
# BUILD_JOBS sets the build's parallelism (every core by default).
TARGETS=()
if [[ -n "${BUILD_TARGETS:-}" ]]; then
  read -r -a names <<<"$BUILD_TARGETS"
  for name in "${names[@]}"; do TARGETS+=(--target "$name"); done
fi
cmake --build "$BUILD_DIR" --parallel "${BUILD_JOBS:-$(nproc)}" "${TARGETS[@]}"
