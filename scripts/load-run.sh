#!/usr/bin/env bash
# Load run of the agent host: builds agent-host, the module and the tools
# (in build-bench), starts agent-host with its own HALVEX_WINDIR,
# HALVEX_APPPATH, working directory and database below $OUT, and has
# queue-writer processes push 200,000 web, 50,000 login and 50,000 collection
# records, one queue after the other, as fast as the module takes them
# (--wait: a full queue makes the writer wait, not drop). Reports per queue
# the records drained per second, CPU seconds per 1,000 records, peak RSS and
# the rows recorded against the rows the records must give
# ($OUT/load-run.json; scripts/load_run.py does the work).
#
#   BUILD_DIR  build directory (default build-bench)
#   OUT        run directory (default $BUILD_DIR/load-run)
#   WEB LOGIN COLLECTION  record counts (defaults 200000 50000 50000)
#   KIND       records of each of the three request kinds of
#              bench/collection_ratio_bench.cc pushed after those (default
#              20000), then inspected by ModSecurity for the end-to-end ratio
#   JOBS       parallel build jobs (default nproc; on a shared machine use 4)
#   MODES      writers to run with, each in a run of its own (default both):
#              "queue-writer" (the tool, --wait) and "batch" (a writer that
#              appends batches under one lock; see scripts/load_run.py)
#
# The queues have fixed names in /dev/shm: nothing else may use them during
# the run (another agent-host, the end-to-end test). Run as root, the script
# therefore gives itself a /dev/shm of its own (a private mount namespace with
# a tmpfs mounted there) before it starts anything; otherwise it uses the
# machine's and refuses to run beside another agent-host.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${LOAD_RUN_OWN_SHM:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  exec env LOAD_RUN_OWN_SHM=1 unshare -m --propagation private \
    sh -c 'mount -t tmpfs none /dev/shm && exec bash "$0"' "$(pwd)/scripts/load-run.sh"
fi
bash scripts/install-deps.sh
[ -x /usr/bin/python3 ] || { echo "load-run: needs /usr/bin/python3 (apt-get install python3)" >&2; exit 1; }

BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$BUILD_DIR/load-run}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_BENCH=ON -DFILTER_LOG_TESTS=OFF
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target agent-host filter_log queue-writer ipdb-build \
  collection_ratio_bench

if [ -z "${LOAD_RUN_OWN_SHM:-}" ] && pgrep -x agent-host >/dev/null 2>&1; then
  echo "load-run: an agent-host is running; the run would share its queues. Stop it first." >&2
  exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT"
status=0
for mode in ${MODES:-queue-writer batch}; do
  echo "load-run: writer $mode"
  /usr/bin/python3 scripts/load_run.py "$BUILD_DIR" "$OUT/$mode" "${WEB:-200000}" "${LOGIN:-50000}" \
    "${COLLECTION:-50000}" "$mode" "${KIND:-20000}" || status=1
done
exit $status
