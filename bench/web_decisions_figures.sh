#!/usr/bin/env bash
# The figures of the web decisions' end-to-end runs: real nginx with
# ModSecurity and the Core Rule Set, web-feed, agent-host enforcing with
# nftables, attackers and users in network namespaces (the WebDecisions tests
# of tests/e2e/web_decisions_test.cc). Each test records, as properties of
# its XML report, the time from an attacker's first request in the access
# log to the moment its connections failed, the requests it got answered, and
# what the users got; this script runs the tests RUNS times (default 5) at
# each pace and prints the median, least and greatest of every figure.
#
#   test pace: as the tests run in CI (sqlmap at one request a second, the
#              payload list one request after the other's event is recorded)
#   own pace:  HALVEX_WEB_DECISIONS_OWN_PACE=1 (sqlmap without --delay, the
#              payload list back to back)
#
# Needs root (namespaces, nftables), a build with -DFILTER_LOG_TESTS=ON and
# the test peers of scripts/install-deps.sh (nginx, ModSecurity, CRS, sqlmap,
# wget). It runs in mount and network namespaces of its own, as
# /work/isolate.sh would.
#
#   bench/web_decisions_figures.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
tests=$build/test_e2e
[ -x "$tests" ] || {
  echo "web_decisions_figures: no $tests (cmake --build $build --target test_e2e web-feed agent-host)" >&2
  exit 1
}
dir=$(mktemp -d /tmp/halvex_web_decisions.XXXXXX)
trap 'rm -rf "$dir"' EXIT

run() { # pace index [env...]
  local pace=$1 i=$2
  shift 2
  env "$@" unshare -mn --propagation private sh -c '
    ip link set lo up
    mount -t tmpfs none /dev/shm
    mkdir -p /run/netns && mount -t tmpfs none /run/netns
    exec "$@"' sh "$tests" --gtest_filter='WebDecisions.*' \
    --gtest_output="xml:$dir/$pace-$i.xml" >"$dir/$pace-$i.log" 2>&1 || {
    echo "web_decisions_figures: run $i at $pace failed (figures kept):" >&2
    grep -E '^\[  FAILED|Failure' "$dir/$pace-$i.log" >&2 || true
  }
}

for i in $(seq 1 "$runs"); do
  run test "$i"
  run own "$i" HALVEX_WEB_DECISIONS_OWN_PACE=1
done

python3 - "$dir" <<'EOF'
import glob, statistics, sys
import xml.etree.ElementTree as ET

figures = {}
for path in sorted(glob.glob(sys.argv[1] + "/*.xml")):
    pace = path.rsplit("/", 1)[1].split("-")[0]
    for case in ET.parse(path).getroot().iter("testcase"):
        for prop in case.iter("property"):
            figures.setdefault((pace, prop.get("name")), []).append(int(prop.get("value")))
print("| Pace | Figure | Median | Least | Greatest | Runs |")
print("|---|---|---|---|---|---|")
for (pace, name), values in sorted(figures.items()):
    print(f"| {pace} | {name} | {statistics.median(values):g} | {min(values)} | {max(values)} | {len(values)} |")
EOF
