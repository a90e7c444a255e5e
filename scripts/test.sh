#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_TESTS=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
# The dashboard test's screenshot of the page, kept as an artefact.
if [ -f "$BUILD_DIR/dashboard-screenshot.png" ]; then
  echo "artefact: $BUILD_DIR/dashboard-screenshot.png"
fi
