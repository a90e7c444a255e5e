#!/usr/bin/env bash
# Builds the benchmarks (-DFILTER_LOG_BENCH=ON, in build-bench) and runs every
# bench program, writing its JSON results, then pairs each figure with its
# reference (scripts/bench_report.py) and draws the chart of the per-record
# cost of each stage (gnuplot).
#
#   BUILD_DIR    build directory (default build-bench)
#   OUT          results directory (default $BUILD_DIR/bench-results)
#   REPETITIONS  repetitions of each benchmark, interleaved at random so that
#                a figure and its reference see the same machine (default 5)
#   CHART        the PNG to draw (default $OUT/bench-stages.png)
#   BENCH_FILTER only the bench programs whose name matches (grep -E)
#   JOBS         parallel build jobs (default nproc; on a shared machine use 4)
#   LOAD_RUN     1: also run scripts/load-run.sh (default when BENCH_FILTER is
#                not given), 0: not; LOAD_RUN_MODES its writers (default batch)
#   IDLE_WINDOW  1: also run scripts/idle-window.sh (60 s idle, beside
#                fail2ban-server when installed); default 0
#
# forwarding_bench's BM_ReceiversThroughHost runs agent-host with the module
# in a /dev/shm of its own (the queues have fixed names): it needs root, and
# reports an error instead of figures without it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The chart's tools; only this script needs them.
need=()
command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
[ -x /usr/bin/python3 ] || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$BUILD_DIR/bench-results}
REPETITIONS=${REPETITIONS:-5}
CHART=${CHART:-$OUT/bench-stages.png}
BENCH_FILTER=${BENCH_FILTER:-.}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_BENCH=ON -DFILTER_LOG_TESTS=OFF
benches=()
for src in bench/*_bench.cc; do
  name=$(basename "$src" .cc)
  if echo "$name" | grep -Eq "$BENCH_FILTER"; then benches+=("$name"); fi
done
cmake --build "$BUILD_DIR" -j"$JOBS" --target "${benches[@]}"

mkdir -p "$OUT"
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //') ($(nproc) CPUs)"
  echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "kernel: $(uname -r)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$OUT/machine.txt"

# Programs that measure one long run (memory growth over a million URLs)
# run once.
ONCE=" cache_memory_bench store_size_bench "
# The store-size sweep's figures for its plot.
export STORE_SWEEP_DAT="$OUT/store-size.dat"
for name in "${benches[@]}"; do
  echo "bench: $name"
  reps=$REPETITIONS
  case "$ONCE" in *" $name "*) reps=1 ;; esac
  "$BUILD_DIR/$name" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$OUT/$name.json" --benchmark_out_format=json ||
    echo "bench: $name failed" >&2
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/machine.txt"

# The enforcement figures (a program that prints them, as root): the flood
# through agent-host and the block manager alone, at 0, 10,000 and 100,000
# blocks active before the run.
if echo enforcement_figures | grep -Eq "$BENCH_FILTER"; then
  cmake --build "$BUILD_DIR" -j"$JOBS" --target enforcement_figures
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  for active in 0 10000 100000; do
    echo "bench: enforcement_figures --active $active"
    $SUDO "$BUILD_DIR/enforcement_figures" --active "$active" \
      > "$OUT/enforcement_figures_$active.txt" 2> "$OUT/enforcement_figures_$active.log" ||
      echo "bench: enforcement_figures --active $active failed" >&2
  done
fi

# The fleet block figures (a program that prints them, as root): 100 blocks
# made on one host, the time until two others drop the attacker, with one
# nats-server and with a three-node cluster.
if echo fleet_blocks_figures | grep -Eq "$BENCH_FILTER"; then
  cmake --build "$BUILD_DIR" -j"$JOBS" --target fleet_blocks_figures
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  for servers in single cluster; do
    echo "bench: fleet_blocks_figures ($servers)"
    args=(--blocks 100)
    [ "$servers" = cluster ] && args+=(--cluster)
    $SUDO "$BUILD_DIR/fleet_blocks_figures" "${args[@]}" \
      > "$OUT/fleet_blocks_figures_$servers.txt" 2> "$OUT/fleet_blocks_figures_$servers.log" ||
      echo "bench: fleet_blocks_figures ($servers) failed" >&2
  done
fi

# The load run of agent-host (scripts/load-run.sh with the batch writer: web
# records per receiver CPU second, collection against ModSecurity end to
# end); by default only with every bench program.
LOAD_RUN=${LOAD_RUN:-$([ "$BENCH_FILTER" = . ] && echo 1 || echo 0)}
if [ "$LOAD_RUN" != 0 ]; then
  BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" MODES="${LOAD_RUN_MODES:-batch}" bash scripts/load-run.sh ||
    echo "bench: load run failed" >&2
fi

# agent-host status on a 20M-row database, from the database and from what a
# running host publishes; with every bench program.
if [ "$BENCH_FILTER" = . ]; then
  unshare -mn --propagation private bash bench/status_time.sh "$BUILD_DIR" | tee "$OUT/status_time.txt" ||
    echo "bench: status_time failed" >&2
fi

# The load run's results, when scripts/load-run.sh has run, join the table.
/usr/bin/python3 scripts/bench_report.py --chart "$CHART" "$OUT" "$BUILD_DIR"/load-run/*/load-run.json
# Rate and RSS against the store's size (docs/store-size.png is one such
# plot, with an earlier build's sweep beside it).
if [ -s "$STORE_SWEEP_DAT" ]; then
  bash scripts/plot-store-size.sh "$OUT/store-size.png" "$STORE_SWEEP_DAT" ||
    echo "bench: the store-size plot failed" >&2
fi
# The 60 s idle window beside fail2ban-server (IDLE_WINDOW=1; not run by
# default, it takes about 70 s of an otherwise quiet machine).
if [ "${IDLE_WINDOW:-0}" != 0 ]; then
  BUILD_DIR="$BUILD_DIR" OUT="$OUT/idle-window" bash scripts/idle-window.sh ||
    echo "bench: the idle window failed" >&2
fi
