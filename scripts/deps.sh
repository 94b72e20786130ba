#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev nlohmann-json3-dev
  libre2-dev libcpp-httplib-dev
  libcap-dev libsystemd-dev libbsd-dev
  libfmt-dev libcctz-dev
  prometheus-cpp-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lshw prometheus procps
  openssl curl tzdata
  clang libfuzzer-14-dev libmicrohttpd-dev
  clamav cpulimit
  prometheus-node-exporter wrk linux-perf
  debhelper lintian systemd
  mmdebstrap systemd-container dpkg-dev
)

# clamav depends on "clamav-freshclam | clamav-data". The updater would start a
# service that downloads signatures, which the build machine must never do:
# tests make their own signatures. A local package that provides clamav-data
# (the virtual package for signatures supplied by other means) satisfies the
# dependency without it.
clamav_data_stub() {
  local dir
  dir=$(mktemp -d)
  mkdir -p "$dir/pkg/DEBIAN"
  cat >"$dir/pkg/DEBIAN/control" <<'CONTROL'
Package: halvora-test-clamav-data
Version: 1.0
Architecture: all
Maintainer: halvora_agent developers <root@localhost>
Provides: clamav-data
Section: misc
Priority: optional
Description: signatures for clamav supplied by the halvora_agent tests
 Satisfies clamav's database dependency on a build machine that must not
 download signatures; the tests install their own.
CONTROL
  dpkg-deb --root-owner-group --build "$dir/pkg" "$dir/halvora-test-clamav-data.deb" >/dev/null
  $SUDO dpkg -i "$dir/halvora-test-clamav-data.deb" >/dev/null
  rm -rf "$dir"
}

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
# Packages with services (the exporter the benchmark compares against) are
# installed, never started: the benchmark runs them itself on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 0755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
if [[ " ${missing[*]} " == *" clamav "* ]] &&
  ! dpkg-query -W -f='${db:Status-Status}' clamav-freshclam halvora-test-clamav-data 2>/dev/null | grep -q installed; then
  clamav_data_stub
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
