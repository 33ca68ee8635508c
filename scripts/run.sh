#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program with its window.
# On a machine without a display the window goes to a virtual one (Xvfb):
# the program runs and streams as usual, only nobody sees the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
program="${BUILD_DIR:-build}/ui/pelmor"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Brenvoy: there is no display (DISPLAY and WAYLAND_DISPLAY are empty); the window goes to a virtual display (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
fi
exec "$program" "$@"
