#!/usr/bin/env bash
# Says which processes use the module's queues of this /dev/shm: those that
# have one of the queue blocks or their semaphores mapped (an agent-host
# reading them, a feed or a queue-writer writing). The objects are told
# apart by device and inode, not by name, so a process in another mount
# namespace with a /dev/shm of its own does not count, while one that
# shares this /dev/shm does, whatever its namespace.
#
# usage: scripts/queues-in-use.sh
# Prints "PID command" per process, exit status 1 when there is one, 0 when
# none. Only the processes whose memory maps this user may read are seen:
# run it as root, or as the user that owns the queues.
set -euo pipefail

queues=(WebLogMessageQueue_V2 LoginLogQueue CollectionSharedMemory)

# " MAJOR:MINOR INODE " as /proc/PID/maps writes a mapping of each object.
patterns=()
for q in "${queues[@]}"; do
  for path in "/dev/shm/$q" "/dev/shm/sem.Global_$q"; do
    [ -e "$path" ] || continue
    read -r dev ino < <(stat -c '%d %i' "$path")
    major=$(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) ))
    minor=$(( (dev & 0xff) | ((dev >> 12) & ~0xff) ))
    patterns+=(-e "$(printf ' %02x:%02x %s ' "$major" "$minor" "$ino")")
  done
done
[ ${#patterns[@]} -gt 0 ] || exit 0

in_use=0
while read -r maps; do
  pid=${maps#/proc/}
  pid=${pid%/maps}
  [ "$pid" != "$$" ] || continue
  command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
  echo "$pid ${command% }"
  in_use=1
done < <(grep -lF "${patterns[@]}" /proc/[0-9]*/maps 2>/dev/null || true)
exit "$in_use"
