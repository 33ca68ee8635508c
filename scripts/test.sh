#!/usr/bin/env bash
# Checks that every include points down the layers, installs what is needed,
# builds, and runs every test (unit, integration, ui).
# Integration tests start their own servers (PulseAudio, JACK, icecast2) on
# loopback and stop them again.
# Afterwards the unit tests run once more in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer and once in a build with ThreadSanitizer (skip
# both with BRENVOY_SANITIZERS=0).
set -euo pipefail
cd "$(dirname "$0")/.."
# Before anything slow: an include against the layer order fails at once.
bash scripts/check-layers.sh
bash scripts/install-deps.sh
bash scripts/build.sh

# JACK keeps a machine-wide table of at most 8 servers in shared memory; a
# server killed earlier (a crashed or interrupted test run) can leave its entry
# behind and block the JACK tests. With no JACK server running, none of it is live.
if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
  find /dev/shm -maxdepth 1 -name 'jack*' -user "$(id -u)" -exec rm -rf {} + 2>/dev/null || true
fi

# Unit and widget tests must pass at once. Integration tests run real servers
# (JACK, PulseAudio, icecast2) and real encoders under timing checks on a shared
# machine: one that fails is run once more, and fails the run only if it fails again.
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -LE integration "$@")
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L integration \
   --repeat until-pass:2 "$@")

if [ "${BRENVOY_SANITIZERS:-1}" != "0" ]; then
  BUILD_DIR=build-asan bash scripts/build.sh -DBRENVOY_SANITIZE=ON -DBRENVOY_BENCH=OFF
  (cd build-asan && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L unit)
  BUILD_DIR=build-tsan bash scripts/build.sh -DBRENVOY_TSAN=ON -DBRENVOY_BENCH=OFF
  # Tests start child processes; a race report ends the test program at once.
  (cd build-tsan && TSAN_OPTIONS="die_after_fork=0 halt_on_error=1" \
     ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L unit)
fi
