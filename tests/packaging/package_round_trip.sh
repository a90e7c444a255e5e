#!/usr/bin/env bash
# The Debian package's round trip, as an administrator would do it: build the
# .deb, install it with dpkg, check the user, the modes and the units, run
# the installed agent-host, remove it (state and config stay), purge it
# (nothing stays but what the policy keeps).
#
#   package_round_trip.sh BUILD_DIR
#
# dpkg runs in a mount namespace of its own in which /etc, /usr and /var are
# overlays on a tmpfs and /run and /dev/shm are empty tmpfs: the install is
# real for every program in the namespace, the machine's own file system and
# package database never change, a failure half way leaves nothing behind,
# and two runs at once cannot meet. A network namespace of its own keeps the
# installed host's metrics port (the fixed default) away from the machine's. What the package left after the purge is
# exactly what the overlays' upper layers hold.
set -euo pipefail

fail() { echo "package round trip: $*" >&2; exit 1; }

if [ "${1:-}" = --inside ]; then
  deb=$2 layers=$3
  # Private copies of the mounts below: nothing propagates to the machine.
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$layers"
  for dir in etc usr var; do
    mkdir -p "$layers/$dir/upper" "$layers/$dir/work"
    mount -t overlay overlay \
      -o "lowerdir=/$dir,upperdir=$layers/$dir/upper,workdir=$layers/$dir/work" "/$dir"
  done
  # No systemd manager in here: the maintainer scripts must not reach the
  # machine's (they test /run/systemd/system).
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /dev/shm
  ip link set lo up

  echo "== dpkg -i"
  getent passwd halvex >/dev/null && fail "a user halvex exists before the install"
  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" || fail "dpkg -i failed"
  getent passwd halvex >/dev/null || fail "postinst made no user halvex"
  getent passwd halvex-feed >/dev/null || fail "postinst made no user halvex-feed"
  [ "$(id -gn halvex-feed)" = halvex ] || fail "halvex-feed is not in the queues' group halvex"
  check_mode() {
    local got
    got=$(stat -c '%a %U:%G' "$1") || fail "$1 is missing"
    [ "$got" = "$2" ] || fail "$1: $got, expected $2"
  }
  check_mode /etc/halvex/agent.toml "640 root:halvex"
  check_mode /etc/halvex/apppath "644 root:root"
  check_mode /var/lib/halvex "750 halvex:halvex"
  check_mode /var/lib/halvex/app "750 halvex:halvex"
  check_mode /var/lib/halvex/app/runlog "770 halvex:halvex"
  check_mode /var/lib/halvex/app/data/collection2 "700 halvex:halvex"
  check_mode /var/lib/halvex/Temp "770 halvex:halvex"
  check_mode /var/lib/halvex/work "750 halvex:halvex"
  check_mode /var/lib/halvex/feeds "700 halvex-feed:halvex"
  check_mode /etc/halvex/allow "640 root:halvex"
  # The feeds' user can read the database's directory but not write it.
  runuser -u halvex-feed -- test -w /var/lib/halvex && fail "halvex-feed can write /var/lib/halvex"
  [ "$(cat /etc/halvex/apppath)" = /var/lib/halvex/app ] || fail "apppath: $(cat /etc/halvex/apppath)"
  # Protected by default: the host and the login feed enabled; the web feed
  # waits for nginx's setup.
  for unit in agent-host login-feed; do
    [ -L "/etc/systemd/system/multi-user.target.wants/$unit.service" ] ||
      fail "$unit.service is not enabled"
  done
  [ -e /etc/systemd/system/multi-user.target.wants/web-feed.service ] &&
    fail "web-feed.service was enabled without being asked"
  grep -qx 'enforce = "nftables".*' /etc/halvex/agent.toml || fail "the shipped config does not enforce"

  echo "== systemd-analyze verify"
  command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (package systemd)"
  units=()
  for unit in agent-host login-feed web-feed; do
    [ -e "/lib/systemd/system/$unit.service" ] && units+=("/lib/systemd/system/$unit.service")
  done
  [ "${units[0]:-}" = /lib/systemd/system/agent-host.service ] || fail "agent-host.service not installed"
  verify=$(systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

  echo "== the installed host"
  version=$(/usr/bin/agent-host --version) || fail "agent-host --version failed"
  [[ $version =~ ^agent-host\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "agent-host --version: $version"
  # As the unit runs it: user halvex, the run directory that RuntimeDirectory=
  # makes, the config and directories the package installed, service mode.
  install -d -o halvex -g halvex -m 0750 /run/halvex
  # Enforcement (the container test's) needs CAP_NET_ADMIN, which the unit
  # gives and runuser does not.
  run=$(runuser -u halvex -- /usr/bin/agent-host --service --enforce none --exit-when-idle 500 2>&1) ||
    fail "the installed agent-host failed: $run"
  echo "$run"
  grep -q "init returned 0x[0-9a-f]* (success)" <<<"$run" || fail "no successful init"
  grep -q "error" <<<"$run" && fail "the installed agent-host reported errors"
  [ -e /var/lib/halvex/agent.db ] || fail "no database at /var/lib/halvex/agent.db"

  echo "== dpkg -r"
  dpkg -r halvex || fail "dpkg -r failed"
  [ ! -e /usr/bin/agent-host ] || fail "remove left /usr/bin/agent-host"
  [ ! -e /usr/lib/halvex ] || fail "remove left /usr/lib/halvex"
  [ -e /etc/halvex/agent.toml ] || fail "remove took the config (a conffile stays until purge)"
  [ -e /var/lib/halvex/agent.db ] || fail "remove took the state"

  echo "== dpkg -P"
  dpkg -P halvex || fail "dpkg -P failed"
  for gone in /etc/halvex /var/lib/halvex /run/halvex \
    /etc/systemd/system/multi-user.target.wants/agent-host.service; do
    [ ! -e "$gone" ] || fail "purge left $gone"
  done
  for user in halvex halvex-feed; do
    getent passwd "$user" >/dev/null && fail "purge left the user $user"
  done
  getent group halvex >/dev/null && fail "purge left the group halvex"
  queues=$(ls /dev/shm)
  [ -z "$queues" ] || fail "queue objects left in /dev/shm: $queues"
  # Everything the package changed on the file system: only the user's
  # entries, dpkg's own records and logs may stay.
  left=$(cd "$layers" && find etc/upper usr/upper var/upper ! -type d | sed 's,/upper/,/,' |
    grep -vE '^etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^etc/\.pwd\.lock$' |
    grep -vE '^var/(lib/dpkg/|log/|cache/debconf/|cache/man/)' || true)
  [ -z "$left" ] || fail "left after purge: $left"
  echo "package round trip: ok"
  exit 0
fi

build=${1:?usage: package_round_trip.sh BUILD_DIR}
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg and mount namespaces); CI runs as root"
command -v cpack >/dev/null || fail "cpack is missing"
work=$(mktemp -d /tmp/halvex_package.XXXXXX)
trap 'umount "$work/layers" 2>/dev/null || true; rm -rf "$work"' EXIT
echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/pkg/halvex_*.deb) || fail "cpack made no .deb"
dpkg-deb -I "$deb" | grep -E '^ (Depends|Version):'
mkdir "$work/layers"
# A PID namespace too: userdel at purge refuses a user that any process
# of the machine runs as (the container test's feed may have the same uid).
unshare --mount --net --pid --fork --mount-proc bash "$0" --inside "$deb" "$work/layers"
