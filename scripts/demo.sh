#!/usr/bin/env bash
# Main job: installs what is missing, builds, and runs the demo: sample web,
# login and collection records go into the module's three queues, agent-host
# runs the module until it is idle, and the events it recorded are printed.
#
# Everything the demo writes stays below $BUILD_DIR/demo (its own
# HALVEX_WINDIR and HALVEX_APPPATH), except the queues themselves, which live
# in /dev/shm under their real names; the demo removes them before it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the demo runs: the test suite is scripts/test.sh's job.
cmake --build "$BUILD_DIR" -j"$(nproc)" --target agent-host filter_log queue-writer ipdb-build

BUILD=$(cd "$BUILD_DIR" && pwd)
DEMO=$BUILD/demo
HOST=$BUILD/agent-host
WRITER=$BUILD/tools/queue_writer/queue-writer
IPDB=$BUILD/tools/ipdb_build/ipdb-build

# The queues have fixed names in /dev/shm: a process that uses this
# /dev/shm's queues (an agent-host, another demo, a feed) would share them.
# One in another mount namespace with a /dev/shm of its own does not.
if ! users=$(bash scripts/queues-in-use.sh); then
  echo "demo: the module's queues in /dev/shm are in use; the demo would share them." >&2
  echo "demo: stop these first (or run the demo with a /dev/shm of its own):" >&2
  echo "$users" | sed 's/^/  PID /' >&2
  exit 1
fi

rm -rf "$DEMO"
mkdir -p "$DEMO/windir/Temp" "$DEMO/install/runlog" "$DEMO/work"
cp -R demo/workdir/. "$DEMO/work/"
export HALVEX_WINDIR="$DEMO/windir"
export HALVEX_APPPATH="$DEMO/install"

# The location files the module reads from ./config/other of its working directory.
"$IPDB" -o "$DEMO/work/config/other" demo/locations.txt

# Fresh queues: shared memory blocks and their semaphores.
for q in WebLogMessageQueue_V2 LoginLogQueue CollectionSharedMemory; do
  rm -f "/dev/shm/$q" "/dev/shm/sem.Global_$q"
done

# The agent's writers hand over GBK texts; the sample files are UTF-8.
for q in web login collection; do
  iconv -f UTF-8 -t GBK "demo/records/$q.jsonl" | "$WRITER" "$q"
  echo "demo: $(grep -c . "demo/records/$q.jsonl") $q records written"
done

# Warnings for every web type, logins and brute force; a ten-minute block.
"$HOST" --install-dir "$DEMO/install" --work-dir "$DEMO/work" --db "$DEMO/agent.db" \
  --run-dir "$DEMO/run" --warning-mask 0x30ffff --block-timeout 600 --exit-when-idle 1500

echo
echo "demo: what the framework objects received ($DEMO/agent.db):"
"$HOST" events --db "$DEMO/agent.db"
