#!/usr/bin/env bash
# Runs a test program on a private Xvfb display: Xvfb picks a free display
# number itself (-displayfd), so test programs running side by side never
# share or race for one. Listing the tests needs no display.
set -euo pipefail
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
read -r -t 15 number <"$fifo_dir/display" || { echo "Xvfb did not start:" >&2; cat "$fifo_dir/xvfb.log" >&2; kill "$xvfb" 2>/dev/null; exit 1; }
status=0
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@" || status=$?
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
exit "$status"
