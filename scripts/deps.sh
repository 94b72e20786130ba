#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev nlohmann-json3-dev libmsgpack-cxx-dev
  libre2-dev libcpp-httplib-dev
  libcap-dev libsystemd-dev libbsd-dev
  libfmt-dev libcctz-dev
  prometheus-cpp-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lshw prometheus procps
  openssl curl
  clang libfuzzer-14-dev libmicrohttpd-dev
  debhelper lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
