#!/usr/bin/env bash
# Runs the test suite (or part of it) again and again, in parallel, and says
# which tests failed: a test that passes only on an idle or a fast machine
# shows here. Optionally every core is kept busy by a CPU hog while the
# tests run, and the whole run can be pinned to a few cores.
#
# usage: scripts/stress-tests.sh [--repeat N] [--load] [--cores K] [-j J]
#                                [--build-dir DIR] [-R REGEX] [-L LABEL]
#                                [-E REGEX] [-I SPEC]
#   --repeat N   each test runs up to N times, stopping at its first failure
#                (ctest --repeat until-fail:N); default 5
#   --load       one busy loop per core the tests may use, for the whole run
#   --cores K    pin the tests (and the hogs) to the first K usable cores
#   -j J         tests run at once; default: the cores in use
#   -R/-L/-E/-I  passed to ctest to choose the tests
#
# The build directory must hold a build with -DFILTER_LOG_TESTS=ON. Exit
# status 0 when every run of every test passed. Not part of CI: a long run
# takes long.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=5
load=0
cores=0
jobs=0
build_dir=build
select=()
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    --load) load=1; shift ;;
    --cores) cores=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    -R|-L|-E|-I) select+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress-tests.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$repeat$cores$jobs" in
  *[!0-9]*) echo "stress-tests.sh: --repeat, --cores and -j take numbers" >&2; exit 2 ;;
esac
if [ "$repeat" -lt 1 ]; then
  echo "stress-tests.sh: --repeat must be at least 1" >&2
  exit 2
fi
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "stress-tests.sh: no test build in $build_dir (configure with -DFILTER_LOG_TESTS=ON)" >&2
  exit 2
fi

# The cores this run may use: all that this process may run on, or the
# first K of them.
read -r -a usable <<<"$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while read -r range; do
  if [ "${range#*-}" != "$range" ]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
done | tr '\n' ' ')"
if [ "$cores" -gt 0 ]; then
  if [ "$cores" -gt "${#usable[@]}" ]; then
    echo "stress-tests.sh: --cores $cores, but only ${#usable[@]} cores are usable" >&2
    exit 2
  fi
  usable=("${usable[@]:0:$cores}")
fi
cpu_list=$(IFS=,; echo "${usable[*]}")
[ "$jobs" -gt 0 ] || jobs=${#usable[@]}

hogs=()
tests_pid=
stop_hogs() {
  local pid
  for pid in ${hogs[@]+"${hogs[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${hogs[@]+"${hogs[@]}"}; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
cleanup() {
  # ctest leaves the tests it started running when it is stopped: they are
  # in its process group.
  if [ -n "$tests_pid" ]; then
    kill -TERM -- "-$tests_pid" 2>/dev/null || true
    wait "$tests_pid" 2>/dev/null || true
  fi
  stop_hogs
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$load" = 1 ]; then
  for cpu in "${usable[@]}"; do
    taskset -c "$cpu" bash -c 'while :; do :; done' &
    hogs+=("$!")
  done
fi

log=$(mktemp "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
failed_list="$build_dir/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_list"
echo "stress-tests.sh: up to $repeat runs per test, $jobs at once, cores $cpu_list," \
  "$([ "$load" = 1 ] && echo "a CPU hog on each" || echo "no extra load")"
start=$(date +%s)
status=0
# In the background, in a process group of its own, so that a signal to
# this script ends the run at once and takes the tests with it.
setsid taskset -c "$cpu_list" ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" \
  --repeat until-fail:"$repeat" ${select[@]+"${select[@]}"} >"$log" 2>&1 &
tests_pid=$!
wait "$tests_pid" || status=$?
tests_pid=
stop_hogs
elapsed=$(($(date +%s) - start))

summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
echo "stress-tests.sh: ${summary:-no ctest summary (see $log)}; ${elapsed} s"
if [ -s "$failed_list" ]; then
  echo "stress-tests.sh: failed tests:"
  sed 's/^[0-9]*:/  /' "$failed_list"
  echo "stress-tests.sh: their output is in $log"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "stress-tests.sh: ctest ended with status $status; see $log"
  exit "$status"
fi
rm -f "$log"
