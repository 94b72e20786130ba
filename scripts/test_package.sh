#!/usr/bin/env bash
# Checks the built package as a file: lintian, the sandboxing of its unit
# (systemd-analyze security, offline), and the modes of what it installs.
# Installing, upgrading, `systemd-analyze verify` of the installed unit,
# removing and purging happen on a fresh host booted in a container
# (make test-host), never on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath "${1:-build-deb}")"
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
deb="$out/halvora-agent_${version}_$(dpkg --print-architecture).deb"
unit=halvora_agent.service
step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package at $deb (make deb)"

step "lintian"
lintian --fail-on error,warning --display-info "$deb"

step "systemd-analyze security of a bare unit and of the packaged one"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
unitfile="$(find "$tree" -path '*/systemd/system/'"$unit")"
[ -n "$unitfile" ] || fail "no $unit in the package"
printf '[Service]\nExecStart=/usr/sbin/halvora_agent\n' >"$tree/bare.service"
systemd-analyze security --offline=true --no-pager "$tree/bare.service" | tail -n 1
systemd-analyze security --offline=true --no-pager "$unitfile" | tail -n 1

step "the modes of what it installs"
# Mode, owner and type, as dpkg-deb lists them ("-rwxr-xr-x root/root ... ./usr/sbin/halvora_agent").
listing="$(dpkg-deb -c "$deb")"
expect_entry() {
  local path=$1 want=$2 got
  got="$(echo "$listing" | awk -v p="./${path#/}" '$6 == p {print $1, $2}')"
  [ "$got" = "$want" ] || fail "$path is listed as '$got', want '$want'"
}
expect_entry /usr/sbin/halvora_agent "-rwxr-xr-x root/root"
expect_entry /etc/halvora_agent/ "drwxr-xr-x root/root"
expect_entry "${unitfile#"$tree"}" "-rw-r--r-- root/root"
expect_entry /usr/share/man/man8/halvora_agent.8.gz "-rw-r--r-- root/root"
expect_entry /usr/share/halvora-agent/halvora_agent.yaml "-rw-r--r-- root/root"
# The example is a link to the template the first installation copies.
expect_entry /usr/share/doc/halvora-agent/examples/halvora_agent.yaml "lrwxrwxrwx root/root"
if echo "$listing" | awk '{print $6}' | grep -q '^\./etc/halvora_agent/.'; then
  fail "the package ships a file in /etc/halvora_agent: the configuration must not be a conffile"
fi
echo "== package test passed"
