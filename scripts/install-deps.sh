#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages
# already present are left as they are.
#
#   install-deps.sh                  everything to build, test and benchmark
#   install-deps.sh --runtime        only what a server running the package
#                                    needs (the .deb's Depends say the same)
#   install-deps.sh --print-runtime  that list, one a line (the container
#                                    test puts it into its Debian 12 system)
#
# Add a package to the list it belongs to: RUNTIME for what the installed
# programs load or run, BUILD for compilers and headers, TEST for the real
# peers of the tests and benchmarks, PACKAGING for the package checks.
set -euo pipefail

# What the installed programs need on a server (Debian 12 names).
RUNTIME=(
  adduser nftables
  libace-7.0.8 libboost-filesystem1.74.0 libleveldb1d libjsoncpp25
  libuchardet0 libpugixml1v5 libsqlite3-0 libssl3 libmodsecurity3
  libnftables1 libnftnl11 libmnl0 libsystemd0 libnats3.4 libsimdjson14
  libtomlplusplus3 libprometheus-cpp-core1.0 libmicrohttpd12
)

BUILD=(
  build-essential g++ cmake pkg-config make
  libace-dev libboost-dev libboost-filesystem-dev
  libleveldb-dev libjsoncpp-dev libuchardet-dev libpugixml-dev
  libsqlite3-dev libssl-dev
  libmodsecurity3 libmodsecurity-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 tzdata
  clang libclang-rt-14-dev clang-format
  # The service, enforcement, feeds and fleet forwarding
  libnftables-dev libnftnl-dev libmnl-dev libsystemd-dev libtomlplusplus-dev libcli11-dev
  prometheus-cpp-dev libnats-dev rapidjson-dev libsimdjson-dev libmicrohttpd-dev
)

# Real peers for the end-to-end tests and benchmarks
TEST=(
  nats-server openssh-server openssh-client sshpass nginx
  libnginx-mod-http-modsecurity modsecurity-crs fail2ban iproute2 nftables
  util-linux procps psmisc curl python3 dpkg-dev file systemd
  systemd-journal-remote
  # The web decisions test runs a real scanner and a recursive crawler
  sqlmap wget
  # The dashboard test opens the page in a headless browser (with a CJK font:
  # the locations are Chinese)
  chromium fonts-wqy-microhei
)

# The package's man pages and checks, and the booted Debian 12 system of the
# package test
PACKAGING=(
  help2man lintian debootstrap systemd-container
)

case "${1:-}" in
  --print-runtime)
    printf '%s\n' "${RUNTIME[@]}"
    exit 0
    ;;
  --runtime) PACKAGES=("${RUNTIME[@]}") ;;
  "") PACKAGES=("${RUNTIME[@]}" "${BUILD[@]}" "${TEST[@]}" "${PACKAGING[@]}") ;;
  *)
    echo "usage: install-deps.sh [--runtime | --print-runtime]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
