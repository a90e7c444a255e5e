#!/usr/bin/env bash
# Sanitizer and fuzzing steps of CI, each in a build directory of its own:
#
#   build-asan  the whole test suite under AddressSanitizer + UBSan (gcc)
#   build-tsan  the receiver, start/stop, fault and end-to-end tests, and
#               agent-host's recorder and forwarder, under ThreadSanitizer (gcc)
#   build-fuzz  every libFuzzer target (clang), each run for FUZZ_SECONDS on
#               a scratch copy of its corpus (fuzz/corpus/<target>/ is only
#               read) with its dictionary (fuzz/dict/), in parallel; the same
#               build also compiles the host's library and the feed and tool
#               programs, so that clang's thread-safety analysis covers them
#
# Environment: BUILD_ASAN, BUILD_TSAN, BUILD_FUZZ override the directories;
# FUZZ_SECONDS (default 20); JOBS (default nproc); STEPS (default
# "asan tsan fuzz") picks steps. Exits non-zero on the first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
BUILD_ASAN=${BUILD_ASAN:-$ROOT/build-asan}
BUILD_TSAN=${BUILD_TSAN:-$ROOT/build-tsan}
BUILD_FUZZ=${BUILD_FUZZ:-$ROOT/build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STEPS=${STEPS:-asan tsan fuzz}

# The tests that exercise threads: receivers (transport), producers (web_events,
# login_events), module
# start and stop (filter_log; frame for its framework), faults and floods, end to end.
TSAN_LABELS='^(transport|web_events|login_events|frame|filter_log|faults|e2e)$'
# Of the host's tests: the enforcement applier and its watchers, the
# recorder's writer, the forwarder's thread, the pool that makes its
# messages, the fleet blocks' thread (also across a cluster's leader change)
# and the NATS library's acknowledgement
# callbacks, against real nats-servers, the decisions told by several
# receivers at once, and the dashboard's feed read while it follows (about
# three minutes under TSan: the tests share the module's queues, so they
# run one after another).
TSAN_HOST_TESTS='^(BlockManager[A-Za-z]*|NftFirewallTest|Recorder[A-Za-z]*|Dashboard[A-Za-z]*|Outbox|FleetView|Forwarding|ForwardingCluster|ForwarderStop|MessageBuilder|RetentionBudget|HostDecisionsThreads|FleetBlocks[A-Za-z]*|DiskFull|ForwardingSecrets)\.'

step() { printf '\n=== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

# Leaks are errors; an UBSan report stops the program (the build also passes
# -fno-sanitize-recover=undefined).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for s in $STEPS; do
  case $s in
    asan)
      step "ASan+UBSan: build"
      cmake -S . -B "$BUILD_ASAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_ASAN=ON >/dev/null
      cmake --build "$BUILD_ASAN" -j"$JOBS"
      step "ASan+UBSan: whole test suite"
      # But for the package's lintian check and its booted Debian container:
      # an instrumented package depends on the sanitizers' runtimes, which
      # the container's offline Debian system does not hold; the main suite
      # checks the real package both ways.
      ctest --test-dir "$BUILD_ASAN" --output-on-failure -j"$JOBS" \
        -E '^(BootedDebian\.|DebianPackage\.Lintian)'
      ;;
    tsan)
      step "TSan: build"
      cmake -S . -B "$BUILD_TSAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILTER_LOG_TSAN=ON >/dev/null
      cmake --build "$BUILD_TSAN" -j"$JOBS"
      step "TSan: receiver, start/stop, fault and end-to-end tests"
      # glibc's localtime_r serialises its time-zone state with a lock of its
      # own that ThreadSanitizer cannot see (libc is not instrumented); the
      # reports inside tzset_internal are that lock's, not ours.
      tsan_supp=$(mktemp "${TMPDIR:-/tmp}/filter_log_tsan.XXXXXX")
      printf 'race:tzset_internal\n' >"$tsan_supp"
      TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$tsan_supp" ctest --test-dir "$BUILD_TSAN" --output-on-failure -j"$JOBS" -L "$TSAN_LABELS"
      step "TSan: recorder, outbox, fleet view and forwarding tests"
      TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$tsan_supp" ctest --test-dir "$BUILD_TSAN" --output-on-failure -j"$JOBS" -L '^host$' -R "$TSAN_HOST_TESTS"
      rm -f "$tsan_supp"
      ;;
    fuzz)
      step "Fuzz: build (clang)"
      CC=clang CXX=clang++ cmake -S . -B "$BUILD_FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFILTER_LOG_FUZZ=ON -DFILTER_LOG_TESTS=OFF >/dev/null
      cmake --build "$BUILD_FUZZ" -j"$JOBS" --target fuzzers
      # The analysis (-Wthread-safety, an error) runs in clang builds alone;
      # these programs are in no fuzz target. (agent-host's main holds no
      # lock, and building it would build the module, which a fuzz build
      # cannot link.)
      step "Fuzz build: the host's library and the programs (thread-safety analysis)"
      cmake --build "$BUILD_FUZZ" -j"$JOBS" --target host_sqlite host_recorder host_format \
        host_enforcement host_forwarding host_monitor host_objects host_decisions host_dashboard \
        host_run host_commands web-feed login-feed ipdb-build queue-writer
      step "Fuzz: every target for ${FUZZ_SECONDS}s on its corpus"
      scratch=$(mktemp -d "${TMPDIR:-/tmp}/filter_log_ci_fuzz.XXXXXX")
      trap 'rm -rf "$scratch"' EXIT
      pids=()
      targets=()
      for bin in "$BUILD_FUZZ"/fuzz/*_fuzz; do
        t=$(basename "$bin")
        dict=()
        [ -f "$ROOT/fuzz/dict/${t%_fuzz}.dict" ] && dict=(-dict="$ROOT/fuzz/dict/${t%_fuzz}.dict")
        mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
        # New inputs go to the scratch corpus; the checked-in one is read.
        (cd "$scratch/$t" && "$bin" "${dict[@]}" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
           -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
           -artifact_prefix="$scratch/$t/artifacts/" \
           "$scratch/$t/corpus" "$ROOT/fuzz/corpus/$t" >"$scratch/$t/log" 2>&1) &
        pids+=($!)
        targets+=("$t")
      done
      failed=0
      for i in "${!pids[@]}"; do
        t=${targets[$i]}
        if wait "${pids[$i]}"; then
          runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t/log" | grep -o '[0-9]*$' || true)
          printf '%-26s ok   %s executions\n' "$t" "${runs:-?}"
        else
          printf '%-26s FAIL\n' "$t"
          tail -n 40 "$scratch/$t/log"
          ls "$scratch/$t/artifacts"
          failed=1
        fi
      done
      [ "$failed" = 0 ]
      ;;
    *)
      echo "unknown step: $s" >&2
      exit 2
      ;;
  esac
done
step "all sanitizer steps passed"
