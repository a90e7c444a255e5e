#!/usr/bin/env bash
# The package in a booted Debian 12 system, as an administrator meets it:
# systemd as PID 1 of a systemd-nspawn container, sshd in it, the package
# installed with apt from the .deb built from this tree, and an attacker
# with wrong passwords in the test's own network namespace, on the other
# end of the container's veth.
#
#   container_test.sh BUILD_DIR install   install protects sshd at once;
#                                         reinstall and an upgrade keep the
#                                         services and the blocks; remove
#                                         takes the table, purge the rest
#   container_test.sh BUILD_DIR repair    every ban in the journal; after
#                                         systemctl restart nftables the
#                                         blocks are back within a second
#
# The Debian system comes from debian_root.sh (debootstrap once, then a
# cached tarball). Needs root, systemd-nspawn, nsenter and sshpass. The test
# runs in a network namespace of its own, so that the veth and its
# addresses meet nothing else (two runs at once included).
set -euo pipefail

fail() {
  echo "container test: $*" >&2
  if [ -n "${work:-}" ] && [ -s "$work/console.log" ]; then
    echo "--- the container's console, last lines:" >&2
    tail -n 25 "$work/console.log" >&2
  fi
  exit 1
}

build=${1:?usage: container_test.sh BUILD_DIR install|repair}
case=${2:?usage: container_test.sh BUILD_DIR install|repair}
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || fail "needs root (systemd-nspawn); CI runs as root"
if [ "${3:-}" != --inside ]; then
  exec unshare --net bash "$0" "$build" "$case" --inside
fi
ip link set lo up
for tool in systemd-nspawn nsenter sshpass ssh ip cpack; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done

host_address=10.77.0.1 guest_address=10.77.0.2 installer_address=10.77.0.9
machine=hx$$
veth=ve-$machine
work=$(mktemp -d /tmp/halvex_container.XXXXXX)
nspawn_pid= leader=

cleanup() {
  local status=$?
  # HALVEX_KEEP_CONTAINER=1: a failed run leaves the container up for a
  # look (nsenter -t LEADER -a) for ten minutes.
  if [ "${HALVEX_KEEP_CONTAINER:-}" = 1 ] && [ -n "$leader" ] && [ $status -ne 0 ]; then
    echo "container test: leader PID $leader kept for 600 s" >&2
    sleep 600
  fi
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    kill -s SIGRTMIN+4 "$leader" 2>/dev/null || true  # systemd: power off
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A command in the container (all of its namespaces), as root there.
in_guest() { nsenter -t "$leader" -a -- "$@"; }

# Polls `"$@"` every 0.2 s until it succeeds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

build_packages() {
  echo "== cpack: 1.0.0 and 1.0.1"
  cpack --config "$build/CPackConfig.cmake" -B "$work/v1" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  cpack --config "$build/CPackConfig.cmake" -B "$work/v2" -D CPACK_PACKAGE_VERSION=1.0.1 \
    -D CPACK_DEBIAN_PACKAGE_VERSION=1.0.1 >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack of 1.0.1 failed"; }
  deb1=$(ls "$work"/v1/halvex_1.0.0_*.deb) || fail "cpack made no 1.0.0 package"
  deb2=$(ls "$work"/v2/halvex_1.0.1_*.deb) || fail "cpack made no 1.0.1 package"
}

system_running() {
  local state
  state=$(in_guest systemctl is-system-running 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}

boot() {
  local tarball
  tarball=$(bash "$here/debian_root.sh") || fail "no Debian 12 system to boot (debian_root.sh)"
  mkdir "$work/root"
  tar -C "$work/root" -xf "$tarball" || fail "cannot unpack $tarball"
  cp "$deb1" "$deb2" "$work/root/root/"
  echo "== systemd-nspawn -b"
  systemd-nspawn -D "$work/root" -b --network-veth --register=no --keep-unit -M "$machine" \
    </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  wait_for 30 pgrep -P "$nspawn_pid" || fail "systemd-nspawn started no container"
  leader=$(pgrep -P "$nspawn_pid" | head -n 1)
  wait_for 120 system_running ||
    fail "the container did not boot: systemctl is-system-running says \"$(in_guest systemctl is-system-running 2>&1 || true)\""
  # The veth, with fixed addresses (networkd in the container would ask for
  # DHCP): this namespace is the attacker's side.
  in_guest systemctl stop systemd-networkd.socket systemd-networkd.service >/dev/null 2>&1 || true
  ip link set "$veth" up && ip address add "$host_address/24" dev "$veth" ||
    fail "cannot set up $veth"
  in_guest ip link set host0 up
  in_guest ip address add "$guest_address/24" dev host0
  wait_for 30 in_guest systemctl is-active --quiet ssh.service || fail "sshd did not start"
  wait_for 20 reachable || fail "sshd in the container does not answer on $guest_address:22"
}

install_package() {
  local deb=$1
  # As from an SSH session of the administrator's.
  in_guest env SSH_CLIENT="$installer_address 50000 22" DEBIAN_FRONTEND=noninteractive \
    apt-get install -y "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install $(basename "$deb") failed"; }
}

services_active() {
  in_guest systemctl is-active --quiet agent-host.service login-feed.service
}

# One wrong password over SSH from the attacker's side.
wrong_password() {
  sshpass -p "wrong password" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PubkeyAuthentication=no -o PreferredAuthentications=password \
    -o NumberOfPasswordPrompts=1 -o ConnectTimeout=3 -o LogLevel=ERROR \
    "nobody@$guest_address" true 2>/dev/null || true
}

blocked() {
  in_guest nft list set inet halvex blocked4 2>/dev/null | grep -qw "$host_address"
}

reachable() { timeout 3 bash -c "exec 3<>/dev/tcp/$guest_address/22" 2>/dev/null; }

# The attacker's TCP connection to port 22 gets no answer.
dropped() { ! reachable; }

attack_until_blocked() {
  echo "== attack: wrong passwords from $host_address"
  local tries=0
  while ! blocked; do
    [ $tries -lt 12 ] || fail "12 wrong passwords and no block: $(in_guest journalctl -u login-feed -u agent-host --no-pager -n 30 2>&1)"
    wrong_password
    tries=$((tries + 1))
  done
  echo "blocked after $tries wrong passwords"
  dropped || fail "the attacker still reaches port 22"
}

case_install() {
  install_package "$deb1"
  grep -q "never blocked:.*$installer_address" "$work/apt.log" ||
    fail "postinst did not print the installing session's address as never blocked: $(cat "$work/apt.log")"
  in_guest grep -qx "$installer_address" /etc/halvex/allow || fail "the installing session is not in /etc/halvex/allow"
  wait_for 60 services_active || fail "agent-host and login-feed are not active after the install"
  in_guest systemctl is-enabled --quiet agent-host.service login-feed.service ||
    fail "agent-host and login-feed are not enabled"
  in_guest systemctl is-active --quiet web-feed.service && fail "web-feed started without being set up"
  # The units' sandbox, as systemd scores it (lower is tighter).
  for unit in agent-host:4.0 login-feed:3.0 web-feed:3.0; do
    score=$(in_guest systemd-analyze security "${unit%%:*}.service" 2>/dev/null |
      sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security ${unit%%:*}: $score"
    awk -v s="$score" -v max="${unit##*:}" 'BEGIN { exit !(s != "" && s <= max) }' ||
      fail "systemd-analyze security ${unit%%:*}: ${score:-no score}, more than ${unit##*:}"
  done
  # As a member of group halvex, not root.
  in_guest useradd -M -N -G halvex viewer || fail "cannot add a user in group halvex"
  status=$(in_guest runuser -u viewer -- agent-host status --db /var/lib/halvex/agent.db 2>&1) ||
    fail "agent-host status as a member of group halvex: $status"
  echo "$status"
  grep -q "enforcement: on, nftables table inet halvex" <<<"$status" ||
    fail "status does not say enforcement is on: $status"
  grep -q "^login-feed: running" <<<"$status" || fail "status does not say login-feed runs: $status"
  # Another user is told why it cannot see (the config file, then the run
  # directory), not that the host is down.
  in_guest useradd -M -N stranger || fail "cannot add a user"
  for expected in "/etc/halvex/agent.toml 1 not readable" "/dev/null 4 group halvex"; do
    read -r config code text <<<"$expected"
    rc=0
    status=$(in_guest runuser -u stranger -- agent-host --config "$config" status 2>&1) || rc=$?
    [ $rc -eq "$code" ] && grep -q "$text" <<<"$status" ||
      fail "status for a user outside group halvex, config $config (exit $rc): $status"
  done

  attack_until_blocked
  in_guest agent-host blocks --db /var/lib/halvex/agent.db | grep -qw "$host_address" ||
    fail "agent-host blocks does not list $host_address"

  echo "== reinstall 1.0.0"
  install_package "$deb1"
  wait_for 60 services_active || fail "the services are not active after a reinstall"
  blocked || fail "the block is gone after a reinstall"
  dropped || fail "the attacker reaches port 22 after a reinstall"

  echo "== upgrade to 1.0.1"
  install_package "$deb2"
  [ "$(in_guest dpkg-query -W -f '${Version}' halvex)" = 1.0.1 ] || fail "1.0.1 is not installed"
  wait_for 60 services_active || fail "the services are not active after the upgrade"
  in_guest systemctl is-active --quiet web-feed.service && fail "the upgrade started web-feed, which was stopped"
  blocked || fail "the block is gone after the upgrade"
  dropped || fail "the attacker reaches port 22 after the upgrade"

  echo "== apt-get remove"
  in_guest env DEBIAN_FRONTEND=noninteractive apt-get remove -y halvex >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
  in_guest nft list table inet halvex >/dev/null 2>&1 && fail "remove left the table inet halvex"
  wait_for 10 reachable ||
    fail "the attacker is still dropped after remove"
  in_guest test -d /var/lib/halvex || fail "remove took the state (only purge does)"

  echo "== apt-get purge"
  in_guest env DEBIAN_FRONTEND=noninteractive apt-get purge -y halvex >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
  grep -q "not empty so not removed" "$work/apt.log" && fail "purge left files: $(cat "$work/apt.log")"
  for user in halvex halvex-feed; do
    in_guest getent passwd "$user" >/dev/null && fail "purge left the user $user"
  done
  for gone in /var/lib/halvex /etc/halvex; do
    in_guest test -e "$gone" && fail "purge left $gone"
  done
  links=$(in_guest find /etc/systemd/system -name 'agent-host.service' -o -name 'login-feed.service' \
    -o -name 'web-feed.service')
  [ -z "$links" ] || fail "purge left enable links: $links"
  echo "container test: install ok"
}

case_repair() {
  install_package "$deb1"
  wait_for 60 services_active || fail "agent-host and login-feed are not active after the install"
  attack_until_blocked
  local problems=()
  journal_says_ban() {
    in_guest journalctl -u agent-host --no-pager | grep -q "ban $host_address for"
  }
  wait_for 60 journal_says_ban || problems+=("no journal line \"ban $host_address for ...\" of agent-host")

  echo "== systemctl restart nftables"
  in_guest systemctl restart nftables.service || fail "systemctl restart nftables failed"
  # A generous deadline: how fast the repair is, the enforcement test and
  # the benchmarks measure; here it must come at all.
  local start=$SECONDS
  if wait_for 60 blocked; then
    echo "block back $((SECONDS - start)) s after systemctl restart nftables"
    dropped || problems+=("the attacker reaches port 22 after the nftables restart")
  else
    problems+=("the block was not back within 60 s of systemctl restart nftables")
  fi
  [ ${#problems[@]} -eq 0 ] || fail "$(printf '%s; ' "${problems[@]}")"
  echo "container test: repair ok"
}

build_packages
boot
"case_$case"
