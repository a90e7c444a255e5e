#!/usr/bin/env bash
# A Debian 12 system that boots, for the package's container test, as a
# tarball kept between runs (debootstrap takes minutes, unpacking seconds).
#
#   debian_root.sh [CACHE_DIR]     prints the tarball's path
#
# debootstrap reads the packages from the mirror of the machine's own apt
# sources (/etc/apt/sources.list and sources.list.d). The system holds
# systemd, sshd, nftables and what scripts/install-deps.sh --runtime lists,
# so that the package installs in it without a network. The tarball's name
# carries a digest of that list: a new package makes a new tarball.
set -euo pipefail

fail() { echo "debian root: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-/var/cache/halvex-test}
mkdir -p "$cache"

packages=(systemd systemd-sysv dbus openssh-server iproute2 procps nftables adduser
  init-system-helpers)
mapfile -t runtime < <(bash "$here/../../scripts/install-deps.sh" --print-runtime)
packages+=("${runtime[@]}")
include=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)
digest=$(printf '%s' "$include" | sha256sum | cut -c1-12)
tarball="$cache/debian12-$digest.tar"
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

# The mirror of the machine's apt sources (one-line or deb822 format).
mirror=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
  awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }')
if [ -z "$mirror" ]; then
  mirror=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
    awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }')
fi
[ -n "$mirror" ] || fail "no Debian mirror in /etc/apt/sources.list*"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/install-deps.sh)"

work=$(mktemp -d "$cache/.debootstrap.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "debian root: debootstrap bookworm from $mirror (once; cached in $tarball)" >&2
debootstrap --variant=minbase --include="$include" bookworm "$work/root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
# A root that logs in without a password on the console is never needed: the
# test enters the container with nsenter. sshd answers passwords (the
# attack), and the journal stays in memory.
echo halvex-test >"$work/root/etc/hostname"
rm -f "$work/root/etc/machine-id"
echo uninitialized >"$work/root/etc/machine-id"
printf 'PasswordAuthentication yes\nPermitRootLogin no\nMaxStartups 100\n' \
  >"$work/root/etc/ssh/sshd_config.d/halvex-test.conf"
mkdir -p "$work/root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\nRateLimitBurst=0\n' \
  >"$work/root/etc/systemd/journald.conf.d/halvex-test.conf"
rm -rf "$work/root/var/cache/apt/archives/"*.deb
tar -C "$work/root" -cf "$work/root.tar" . || fail "cannot pack the root"
mv "$work/root.tar" "$tarball"
# Systems made for an earlier package list are not used again.
find "$cache" -maxdepth 1 -name 'debian12-*.tar' ! -name "$(basename "$tarball")" -delete
echo "$tarball"
