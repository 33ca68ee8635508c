#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Brenvoy needs.
# Safe to run again; needs root (or sudo) and network access to Debian's mirrors.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  libssl-dev zlib1g-dev libpcre2-dev libcurl4-openssl-dev libpugixml-dev libzip-dev
  libsoxr-dev libpulse-dev libasound2-dev libasound2-plugins libjack-jackd2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  # the VST host library: X11 (xcb) to check the window an editor goes into
  libxcb1-dev
  # real components used by the program and its tests
  pulseaudio pulseaudio-utils alsa-utils jackd2
  icecast2 lame vorbis-tools ffmpeg flac opus-tools
  # HTTPS test servers: Python's, behind a certificate of a CA the test makes
  python3 openssl
  procps psmisc xauth xvfb
  # the window tests find and work the program's windows as a user would
  xdotool
  # a session's launcher (gio) starts the program's autostart entry in its tests
  libglib2.0-bin
  # real VST 2 plug-ins for the VST host's tests; their OpenGL editors draw
  # under Xvfb with Mesa's software driver
  lsp-plugins-vst dpf-plugins-vst libgl1-mesa-dri
  # locale sources: tests build a decimal-comma locale with localedef
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time scheduling; answer once, without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
