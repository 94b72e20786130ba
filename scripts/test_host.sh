#!/usr/bin/env bash
# make test-host: the Debian package as an operator meets it. A fresh Debian 12
# with systemd boots in a throwaway container (systemd-nspawn over a
# volatile overlay of a cached root: nothing persists between runs), with no
# network but its own loopback. Every package it installs comes from a local
# file repository prepared outside it; the development server runs in the
# container's network namespace. Then, as an operator would: install the
# package with apt (files, modes, `systemd-analyze verify`), point it at the
# server, enable and start the service, and check what it did; reinstall;
# remove; purge.
#
# Usage: test_host.sh DEB_DIR BUILD_DIR CACHE_DIR [--root-only] (as root)
# With --root-only it prepares the cached root and repository and stops: CI
# does that beside its compiles, since it waits mostly on the network.
# Never boots systemd over this machine's own root: always the cached one.
set -euo pipefail
cd "$(dirname "$0")/.."
deb_dir="$(realpath "${1:-build-deb}")"
build_dir="$(realpath "${2:-build}")"
cache="$(realpath -m "${3:-build-host}")"
root_only=false
[ "${4:-}" = --root-only ] && root_only=true
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
deb_name="halvora-agent_${version}_$(dpkg --print-architecture).deb"
deb="$deb_dir/$deb_name"
devserver="$build_dir/halvora_devserver"
started=$SECONDS
step() { echo "== $(date +%T) $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "booting a container needs root"
[ -f "$deb" ] || fail "no package at $deb (make deb)"
$root_only || [ -x "$devserver" ] || fail "no development server at $devserver (make build)"
for tool in mmdebstrap systemd-nspawn nsenter dpkg-scanpackages; do
  command -v "$tool" >/dev/null || fail "$tool is missing (make deps)"
done

# ---- the cached root and repository ---------------------------------------
# What the root holds: a minimal system with systemd, and "sl", which the
# desired state removes. The repository: what the test installs (the agent's
# dependencies, a desired package, the ClamAV packages), downloaded in the
# root while it is built, the only time the network is used.
in_root="systemd,systemd-sysv,dbus,tzdata,procps,sl"
agent_deps="$(dpkg-deb -f "$deb" Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$' | sort -u | tr '\n' ' ')"
to_download="hello clamav clamav-daemon clamav-freshclam cpulimit $agent_deps"
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
aptopts=()
for f in /etc/apt/apt.conf.d/*; do
  # The host's own settings for reaching its mirrors (proxies, validity).
  if grep -q '^Acquire::' "$f" 2>/dev/null; then aptopts+=("--aptopt=$f"); fi
done
key="$({ echo "$in_root"; echo "$to_download"; cat "$sources"; cat "${aptopts[@]/#--aptopt=/}" 2>/dev/null; } |
  sha256sum | cut -c1-16)"
root="$cache/root-$key"
repo="$cache/repo-$key"
if [ ! -e "$cache/$key.done" ]; then
  step "building the root and the repository (once for these inputs: $key)"
  rm -rf "$cache"
  mkdir -p "$repo"
  mmdebstrap --quiet --variant=minbase --include="$in_root" "${aptopts[@]}" \
    --customize-hook="chroot \"\$1\" apt-get install --download-only -y -q $to_download" \
    --customize-hook="cp \"\$1\"/var/cache/apt/archives/*.deb '$repo/'" \
    --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb "$1"/etc/apt/sources.list.d/* "$1"/var/lib/apt/lists/*_*' \
    --customize-hook='echo "deb [trusted=yes] file:/srv/repo ./" > "$1/etc/apt/sources.list"' \
    bookworm "$root" "$sources"
  touch "$cache/$key.done"
fi
if $root_only; then
  step "root and repository ready ($key) after $((SECONDS - started)) s"
  exit 0
fi

# ---- this run ----------------------------------------------------------------
run="$(mktemp -d "$cache/run.XXXXXX")"
nspawn_pid=""
devserver_pid=""
leader=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$leader" ] && [ $rc -ne 0 ]; then
    echo "---- journal of the service" >&2
    nsenter -t "$leader" -a journalctl -u halvora_agent --no-pager -o short-precise 2>&1 | tail -n 60 >&2
  fi
  [ -n "$devserver_pid" ] && kill "$devserver_pid" 2>/dev/null
  if [ -n "$leader" ]; then nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1; fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$run"
  if [ $rc -eq 0 ]; then echo "== host test passed in $((SECONDS - started)) s"; else echo "== host test FAILED" >&2; fi
  exit $rc
}
trap cleanup EXIT

# The run's repository: the cached packages (hard links) and this package.
mkdir -p "$run/repo"
cp -al "$repo"/. "$run/repo/"
cp "$deb" "$run/repo/"
(cd "$run/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)

step "booting the container"
systemd-nspawn --quiet -D "$root" --volatile=overlay --boot --register=no --keep-unit --private-network \
  --timezone=off --hostname=fresh-host --bind-ro="$run/repo:/srv/repo" >"$run/console.log" 2>&1 </dev/null &
nspawn_pid=$!
for _ in $(seq 1 300); do
  leader="$(pgrep -P "$nspawn_pid" -x systemd || true)"
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$run/console.log" >&2; fail "the container did not start"; }
  sleep 0.1
done
[ -n "$leader" ] || fail "no init process in the container"
inside() { nsenter -t "$leader" -a -- "$@"; }
# Until systemd answers on its bus, and then until it has started up.
state=""
for _ in $(seq 1 600); do
  state="$(inside systemctl is-system-running 2>/dev/null || true)"
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.2
done
[[ "$state" == running || "$state" == degraded ]] || fail "the container's system is '$state' after 120 s"
if inside test -e /sys/class/net/eth0 || [ "$(inside ls /sys/class/net)" != "lo" ]; then
  fail "the container has a network beside loopback: $(inside ls /sys/class/net | tr '\n' ' ')"
fi

step "the development server in the container's network namespace"
mkdir -p "$run/devserver"
cat >"$run/devserver/desired_state.json" <<'JSON'
{"version": 1, "config": {
  "apt": {"packages": {"hello": "latest", "sl": "-"}},
  "os": {"hostname": "desired-host", "timezone": "Europe/Berlin"}}}
JSON
nsenter -t "$leader" -n -- "$devserver" --port 0 --data "$run/devserver" >"$run/devserver.out" 2>"$run/devserver.err" &
devserver_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$run/devserver.out")"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$run/devserver.err" >&2; fail "the development server did not start"; }
echo "$url"

step "install the package with apt"
# Set before the service first starts: the metadata default is a link-local
# service that must never be asked.
inside mkdir -p /etc/systemd/system/halvora_agent.service.d
inside sh -c 'printf "[Service]\nEnvironment=HALVORA_METADATA_URL=http://127.0.0.1:9\n" \
  >/etc/systemd/system/halvora_agent.service.d/loopback-metadata.conf'
inside env DEBIAN_FRONTEND=noninteractive apt-get update -q >"$run/apt.log" 2>&1 || { cat "$run/apt.log" >&2; fail "apt-get update"; }
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/srv/repo/$deb_name" >>"$run/apt.log" 2>&1 ||
  { cat "$run/apt.log" >&2; fail "apt-get install"; }
[ "$(inside systemctl is-enabled halvora_agent || true)" = disabled ] || fail "the service is enabled on installation"
conf=/etc/halvora_agent/halvora_agent.yaml
expect_mode() {
  local got
  got="$(inside stat -c '%a %U:%G %F' "$1")"
  [ "$got" = "$2" ] || fail "$1 is '$got', want '$2'"
}
expect_mode /usr/sbin/halvora_agent "755 root:root regular file"
expect_mode /lib/systemd/system/halvora_agent.service "644 root:root regular file"
expect_mode /usr/share/man/man8/halvora_agent.8.gz "644 root:root regular file"
expect_mode /etc/halvora_agent "755 root:root directory"
expect_mode "$conf" "600 root:root regular file"
inside cmp -s "$conf" /usr/share/doc/halvora-agent/examples/halvora_agent.yaml || fail "$conf is not the example"
if inside dpkg-query -W -f='${Conffiles}' halvora-agent | grep -q halvora_agent.yaml; then fail "the configuration is a conffile"; fi
# The minimal root has no man: the manual page is checked above as a file.
inside systemd-analyze verify --man=no halvora_agent.service || fail "systemd-analyze verify"
got="$(inside /usr/sbin/halvora_agent --version)"
[[ "$got" == "halvora_agent version $version (build "*")" ]] || fail "unexpected version line: $got"
echo "ok: files and modes as packaged, the configuration is the example (0600, no conffile), the unit verifies, $got"

step "point it at the server, enable and start the service"
inside sed -i "s|^  address: .*|  address: \"$url\"|; s|^  updates: .*|  updates: \"@every 5s\"|; s|^  update-interval: .*|  update-interval: 20|" "$conf"
inside systemctl enable --now halvora_agent >/dev/null 2>&1
[ "$(inside systemctl is-enabled halvora_agent)" = enabled ] || fail "not enabled"

# Polls a condition (a shell command on this side) for up to N seconds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 5))); do
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; return 0; fi
    sleep 0.2
  done
  fail "$what: not within ${limit}s"
}
# The server stores each request as indented JSON.
requests() { grep -lE "\"path\": *\"$1\"" "$run/devserver/requests/"*.json 2>/dev/null | wc -l; }
at_least() { [ "$(requests "$1")" -ge "$2" ]; }
journal() { inside journalctl -u halvora_agent --no-pager -o cat; }
journal_has() { journal | grep -q -- "$1"; }
installed() { inside dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
not_installed() { ! installed "$1"; }
active() { [ "$(inside systemctl is-active halvora_agent)" = active ]; }
applied() { [ "$(inside hostname)" = desired-host ] && [ "$(inside readlink -f /etc/localtime)" = /usr/share/zoneinfo/Europe/Berlin ]; }

step "checks"
wait_for 30 "the service is active" active
wait_for 30 "registration reached the server" at_least /api/registration 1
wait_for 60 "updates reach the server" at_least /api/update 2
pid="$(inside systemctl show -p MainPID --value halvora_agent)"
status="$(inside cat "/proc/$pid/status")"
field() { echo "$status" | sed -n "s/^$1:[[:space:]]*//p"; }
[ "$(field CapEff)" = "$(field CapBnd)" ] && [ "$(field CapBnd)" = 00000000a00000ff ] ||
  fail "capabilities: CapEff $(field CapEff), CapBnd $(field CapBnd)"
[ "$(field NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(field NoNewPrivs)"
[ "$(field Seccomp)" = 2 ] || fail "Seccomp is $(field Seccomp)"
echo "ok: CapEff = CapBnd = $(field CapBnd), NoNewPrivs 1, seccomp filter on"
wait_for 240 "ClamAV installed on the first start" journal_has "ClamAV auto-install completed successfully"
wait_for 240 "the desired package is installed" installed hello
wait_for 60 "the undesired package is removed" not_installed sl
wait_for 60 "host name and time zone applied" applied
first_result="$(ls "$run/devserver/reconciliation/" | sort | head -n 1)"
[ -n "$first_result" ] || fail "no reconciliation result reached the server"
result="$(tr -d ' \n' <"$run/devserver/reconciliation/$first_result")"
for change in '"action":"install",("newValue":"latest",)?"resource":"hello","success":true' \
  '"action":"remove",("oldValue":"[^"]*",)?"resource":"sl","success":true'; do
  echo "$result" | grep -qE "$change" || fail "the first pass did not carry $change: $result"
done
if echo "$result" | grep -q '"success":false'; then fail "the first pass reported a failure: $result"; fi
echo "ok: the first pass installed hello and removed sl"
if journal | grep -qi "could not get lock\|could not get the"; then fail "a lock failure in the journal"; fi
# A package tool's or a service's failure with nothing after its exit status
# says nothing about why. (A scan's failure line follows the scanner's own
# lines, which give its cause.)
if journal | grep -E "(auto-install failed|apt [a-z]+ failed|package lists|enable/start service [^:]*): .*(exit status [0-9]+|signal: [a-z]+)(, output: )?$"; then
  fail "a package tool's or a service's error without its cause"
fi
echo "ok: no lock failure and no error without its cause"

step "the journal of the first start"
journal | sed -n 1,40p

step "self-update refuses to replace the packaged executable"
sum_before="$(inside sha256sum /usr/sbin/halvora_agent)"
refusal="$(inside sh -c 'cd /etc/halvora_agent && HALVORA_METADATA_URL=http://127.0.0.1:9 AUTO_INSTALL_CLAMAV=0 \
  /usr/sbin/halvora_agent run app http -p "{url: \"http://127.0.0.1:9/halvora_agent\", sha256: \"$(printf "0%.0s" $(seq 64))\"}" 2>&1' || true)"
echo "$refusal" | grep -q "belongs to the installed package halvora-agent" || fail "no refusal: $refusal"
[ "$(inside sha256sum /usr/sbin/halvora_agent)" = "$sum_before" ] || fail "the packaged executable changed"
inside test ! -e /usr/sbin/.halvora_agent.new || fail "a temporary file was left beside the executable"
echo "ok: $(echo "$refusal" | grep -o 'refusing to replace.*' | head -n 1)"

step "info lists the repositories of both source-list forms"
inside sh -c 'printf "Types: deb\nURIs: file:/srv/repo\nSuites: ./\nTrusted: yes\n" >/etc/apt/sources.list.d/extra.sources'
info="$(inside sh -c 'cd /etc/halvora_agent && HALVORA_METADATA_URL=http://127.0.0.1:9 AUTO_INSTALL_CLAMAV=0 \
  /usr/sbin/halvora_agent info 2>/dev/null' | tail -n 1 || true)"
for config in '"config":"sources.list"' '"config":"sources.list.d/extra.sources"'; do
  [[ "$info" == *"$config"* ]] || fail "info does not list $config: ${info:0:300}"
done
inside rm -f /etc/apt/sources.list.d/extra.sources
echo "ok: both sources.list and sources.list.d/extra.sources are listed"

step "a reinstall keeps id and key and restarts the service"
identity() { inside sed -n 's/^id: //p; s/^ *key: //p' "$conf"; }
before="$(identity)"
[ -n "$(echo "$before" | sed -n 2p | tr -d '"')" ] || fail "no key after registration: $before"
inside env DEBIAN_FRONTEND=noninteractive apt-get install --reinstall -y -q "/srv/repo/$deb_name" >>"$run/apt.log" 2>&1 ||
  { tail -n 30 "$run/apt.log" >&2; fail "reinstall"; }
wait_for 30 "active after the reinstall" active
[ "$(inside systemctl show -p MainPID --value halvora_agent)" != "$pid" ] || fail "the service was not restarted"
[ "$(identity)" = "$before" ] || fail "id or key changed: $before -> $(identity)"
echo "ok: same id and key, new process"

step "a removal keeps the configuration"
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q halvora-agent >>"$run/apt.log" 2>&1 ||
  { tail -n 30 "$run/apt.log" >&2; fail "remove"; }
inside test ! -e /usr/sbin/halvora_agent || fail "the removal left the program"
[ "$(identity)" = "$before" ] || fail "the removal changed the configuration"
echo "ok: the program is gone, the configuration with id and key is kept"

step "a purge leaves no file of the agent"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q halvora-agent >>"$run/apt.log" 2>&1 ||
  { tail -n 30 "$run/apt.log" >&2; fail "purge"; }
left="$(inside find / -xdev \( -path /srv/repo -o -path /proc -o -path /sys -o -path /var/cache/apt \) -prune -o \
  -name '*halvora*' -print 2>/dev/null | grep -v '^/etc/systemd/system/halvora_agent.service.d' || true)"
[ -z "$left" ] || fail "left behind: $left"
echo "ok: nothing of the agent left (but the test's own drop-in)"
