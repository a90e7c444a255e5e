#!/usr/bin/env bash
# The idle window: agent-host, login-feed and web-feed on empty logs for
# WINDOW seconds (default 60) after SETTLE seconds (default 10), with
# fail2ban-server beside them (its sshd jail on an empty log, banaction
# dummy, everything under $OUT) when it is installed; CPU time, context
# switches and RSS of each (scripts/idle_window.py). Run as root, the script
# gives itself a /dev/shm of its own, as scripts/load-run.sh does, since the
# queues have fixed names.
#
#   BUILD_DIR  build directory (default build-bench)
#   OUT        run directory (default $BUILD_DIR/idle-window)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${IDLE_OWN_SHM:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  exec env IDLE_OWN_SHM=1 unshare -m --propagation private \
    sh -c 'mount -t tmpfs none /dev/shm && exec bash "$0"' "$(pwd)/scripts/idle-window.sh"
fi
BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$BUILD_DIR/idle-window}
if [ -z "${IDLE_SKIP_BUILD:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_BENCH=ON -DFILTER_LOG_TESTS=OFF
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target agent-host filter_log login-feed web-feed
fi
/usr/bin/python3 scripts/idle_window.py "$(realpath "$BUILD_DIR")" "$(realpath -m "$OUT")" \
  "${WINDOW:-60}" "${SETTLE:-10}"
