#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake pkg-config make
  libace-dev libboost-dev libboost-filesystem-dev
  libleveldb-dev libjsoncpp-dev libuchardet-dev libpugixml-dev
  libsqlite3-dev libssl-dev
  libmodsecurity3 libmodsecurity-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 tzdata
  clang libclang-rt-14-dev clang-format
  # The service, enforcement, feeds and fleet forwarding
  libnftables-dev libsystemd-dev libtomlplusplus-dev libcli11-dev
  prometheus-cpp-dev libnats-dev rapidjson-dev libsimdjson-dev libmicrohttpd-dev
  # Real peers for the end-to-end tests and benchmarks
  nats-server openssh-server openssh-client sshpass nginx
  libnginx-mod-http-modsecurity modsecurity-crs fail2ban iproute2 nftables
  util-linux procps psmisc curl python3 dpkg-dev file systemd
  systemd-journal-remote
  # The dashboard test opens the page in a headless browser (with a CJK font:
  # the locations are Chinese)
  chromium fonts-wqy-microhei
)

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
