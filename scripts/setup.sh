#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then configures and builds.
# Idempotent: packages already present are skipped, apt-get update runs at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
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
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # the window: Dear ImGui on GLFW and OpenGL 3 (Mesa), images through stb
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev
  # the tray icon (on its own GTK thread)
  libayatana-appindicator3-dev
  # window and tray tests run under a virtual X server; desktop files are checked
  xvfb xauth desktop-file-utils
)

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

BUILD_DIR="${BUILD_DIR:-build}"
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
