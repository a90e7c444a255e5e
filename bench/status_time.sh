#!/usr/bin/env bash
# How long `agent-host status` takes on a large database: ROWS rows (default
# 20 million) in login_events, all recorded in the last hour.
#   - walk: the host is not running, so status counts the rows of the last
#     minute and hour in the database (what every status did before the
#     host kept the counts in memory);
#   - published: a running host's status file holds the counts (written
#     here for a live PID), so status reads two numbers per table.
# Each figure is the median of 5 runs, warm page cache. Run it in namespaces
# of its own (bench.sh and CI use /work/isolate.sh): it runs agent-host.
#
#   bench/status_time.sh [BUILD_DIR] [ROWS]
set -euo pipefail
build=${1:-build}
rows=${2:-20000000}
host=$build/agent-host
[ -x "$host" ] || { echo "status_time: no $host (cmake --build $build --target agent-host)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "status_time: sqlite3 is missing" >&2; exit 1; }
dir=$(mktemp -d /tmp/halvex_status_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/app" "$dir/work" "$dir/run"
: >"$dir/agent.toml"

# The host's tables, made by the host itself (idle for a moment).
HALVEX_WINDIR=$dir "$host" --install-dir "$dir/app" --work-dir "$dir/work" --db "$dir/agent.db" \
  --run-dir "$dir/run" --config "$dir/agent.toml" --metrics-listen "" --exit-when-idle 200 \
  >"$dir/host.log" 2>&1 || { cat "$dir/host.log" >&2; exit 1; }
now_ms=$(($(date +%s%N) / 1000000))
echo "status_time: filling login_events with $rows rows" >&2
sqlite3 "$dir/agent.db" "PRAGMA journal_mode=WAL;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  INSERT INTO login_events (seq, recorded_at) SELECT i, $now_ms - 3000000 + i * 3000000 / $rows FROM n;
  PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null

median_ms() {
  local times=()
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >"$dir/out" 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

walk=$(median_ms "$host" status --db "$dir/agent.db" --run-dir "$dir/run")
grep -q "login_events" "$dir/out" || { cat "$dir/out" >&2; exit 1; }
# A status file as a running host writes it, for a PID that lives.
sleep 600 &
live=$!
updated=$(($(date +%s%N) / 1000000))
cat >"$dir/run/agent-host.status" <<JSON
{"pid":$live,"started_ms":$((updated - 7200000)),"updated_ms":$updated,"active_blocks":0,"queues":[],
 "recorder":{"pending":0,"waits":0,"dropped":0,"removed":0,"batches":0,
 "retention":{"used_bytes":-1,"budget_bytes":0,"near_budget":false,"held":[]}},
 "enforcement":{"backend":"none","table":"halvex"},
 "recent_rows":{"covered_s":3600,"tables":{"login_events":[$((rows / 50)),$rows]}}}
JSON
published=$(median_ms "$host" status --db "$dir/agent.db" --run-dir "$dir/run")
kill "$live"
grep -q "login_events" "$dir/out" || { cat "$dir/out" >&2; exit 1; }
echo "status on $rows rows: walk ${walk} ms, published ${published} ms"
