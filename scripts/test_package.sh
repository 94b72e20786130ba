#!/usr/bin/env bash
# Checks the built package: lintian, the unit with systemd-analyze, then (as
# root) install with apt-get under the unit's capability bounding set,
# installed files and modes, --version and `info` from /etc/halvora_agent
# with the example configuration, remove, purge. The host is left as it
# was: what the package touches is moved aside first and put back after.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath "${1:-build-deb}")"
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
deb="$out/halvora-agent_${version}_$(dpkg --print-architecture).deb"
unit=halvora_agent.service
step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "lintian"
lintian --fail-on error,warning --display-info "$deb"

step "systemd-analyze security of a bare unit and of the packaged one"
tree="$(mktemp -d)"
scratch="$(mktemp -d)"
backup="$(mktemp -d)"
trap 'rm -rf "$tree" "$scratch"' EXIT
dpkg-deb -x "$deb" "$tree"
unitfile="$(find "$tree" -path '*/systemd/system/'"$unit")"
[ -n "$unitfile" ] || fail "no $unit in the package"
bare="$scratch/bare.service"
printf '[Service]\nExecStart=/usr/sbin/halvora_agent\n' >"$bare"
systemd-analyze security --offline=true --no-pager "$bare" | tail -n 1
systemd-analyze security --offline=true --no-pager "$unitfile" | tail -n 1

if [ "$(id -u)" -ne 0 ]; then
  fail "the install part needs root"
fi
if dpkg-query -W -f='${db:Status-Status}' halvora-agent 2>/dev/null | grep -qvx not-installed; then
  fail "halvora-agent is installed on this host; this test would replace it"
fi

# Paths the package and the agent write; moved aside and put back at the end.
touched=(/etc/halvora_agent /var/lib/halvora_agent)
restore() {
  local rc=$?
  set +e
  if dpkg-query -W -f='${db:Status-Status}' halvora-agent 2>/dev/null | grep -qvx not-installed; then
    dpkg --purge halvora-agent >/dev/null
  fi
  for p in "${touched[@]}"; do
    rm -rf "$p"
    [ -e "$backup$p" ] && mkdir -p "$(dirname "$p")" && mv "$backup$p" "$p"
  done
  rm -rf "$tree" "$scratch" "$backup"
  [ $rc -eq 0 ] && echo "== host restored" || echo "== host restored after a failure" >&2
  exit $rc
}
trap restore EXIT
for p in "${touched[@]}"; do
  if [ -e "$p" ]; then mkdir -p "$backup$(dirname "$p")" && mv "$p" "$backup$p"; fi
done

# Package changes work with what the unit leaves: only its bounding set and
# no new privileges (what the daemon command's full drop breaks).
caps="$(sed -n 's/^CapabilityBoundingSet=//p' "$unitfile" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')"
sandboxed() { setpriv --bounding-set "-all,$caps" --inh-caps -all --no-new-privs -- "$@"; }

step "install with apt-get under the unit's capabilities"
# Only from the file: with a dependency missing apt would download it.
planned="$(apt-get install -s -q --no-install-recommends "$deb" | grep '^Inst ' || true)"
[ "$(echo "$planned" | wc -l)" -eq 1 ] && [[ "$planned" == "Inst halvora-agent "* ]] ||
  fail "apt-get would install more than the package (run make deps): $planned"
sandboxed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb"

step "installed files and modes"
mode() { stat -c '%a %U:%G %F' "$1"; }
expect_mode() { [ "$(mode "$1")" = "$2" ] || fail "$1 is '$(mode "$1")', want '$2'"; }
expect_mode /usr/sbin/halvora_agent "755 root:root regular file"
installed_unit=/lib/systemd/system/$unit
[ -e "$installed_unit" ] || installed_unit=/usr/lib/systemd/system/$unit
expect_mode "$installed_unit" "644 root:root regular file"
expect_mode /usr/share/man/man8/halvora_agent.8.gz "644 root:root regular file"
example=/usr/share/doc/halvora-agent/examples/halvora_agent.yaml
[ -f "$example" ] || fail "no example configuration at $example"
expect_mode /etc/halvora_agent "755 root:root directory"
conf=/etc/halvora_agent/halvora_agent.yaml
expect_mode "$conf" "600 root:root regular file"
cmp -s "$conf" "$example" || fail "$conf is not the example"
if dpkg-query -W -f='${Conffiles}' halvora-agent | grep -q halvora_agent.yaml; then fail "the configuration is a conffile"; fi
if [ -e /etc/systemd/system/multi-user.target.wants/$unit ]; then fail "the service was enabled on installation"; fi
# Verified once installed: it checks that the program and the manual page
# it names exist.
step "systemd-analyze verify"
systemd-analyze verify "$installed_unit"

step "an upgrade keeps the configuration"
echo "# edited" >>"$conf"
sandboxed dpkg -i "$deb" >/dev/null
grep -qx "# edited" "$conf" || fail "reinstalling replaced the configuration"
expect_mode "$conf" "600 root:root regular file"
cp "$example" "$conf"

step "halvora_agent --version"
got="$(/usr/sbin/halvora_agent --version)"
echo "$got"
[[ "$got" == "halvora_agent version $version (build "*")" ]] || fail "unexpected version line"

step "halvora_agent info from /etc/halvora_agent with the example configuration"
# The index refresh of the apt module would reach the mirrors: apt-get is a
# stub here. The metadata service is a closed loopback port.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/apt-get"
chmod +x "$scratch/bin/apt-get"
info="$(cd /etc/halvora_agent && PATH="$scratch/bin:$PATH" HALVORA_METADATA_URL=http://127.0.0.1:9 \
  AUTO_INSTALL_CLAMAV=0 /usr/sbin/halvora_agent info 2>"$scratch/info.err" | tail -n 1)" ||
  { cat "$scratch/info.err" >&2; fail "info failed"; }
echo "${info:0:300}..."
[[ "$info" == '{'*'"modules":['*'"os":{'* ]] || fail "info printed no module data"
if [ ! -e /etc/apt/sources.list ] && compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
  # A deb822-only host: the apt module runs and reports the .sources files.
  [[ "$info" == *'"config":"sources.list.d/'*'.sources"'* ]] || fail "apt module reports no .sources file"
fi
expect_mode "$conf" "600 root:root regular file"

step "remove keeps the configuration, purge removes the agent's files"
sandboxed dpkg --remove halvora-agent >/dev/null
if [ -e /usr/sbin/halvora_agent ]; then fail "remove left the program"; fi
[ -f "$conf" ] || fail "remove took the configuration"
sandboxed dpkg --purge halvora-agent >/dev/null
for p in /etc/halvora_agent /var/lib/halvora_agent; do
  if [ -e "$p" ]; then fail "purge left $p"; fi
done
if dpkg-query -W -f='${db:Status-Status}' halvora-agent 2>/dev/null | grep -qvx not-installed; then
  fail "still installed after the purge"
fi
echo "== package test passed"
