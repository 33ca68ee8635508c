#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, integration, ui).
# Integration tests start their own servers (PulseAudio, JACK, icecast2) on
# loopback and stop them again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
