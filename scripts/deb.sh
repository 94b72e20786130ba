#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree in <out>/src, so that
# dpkg-buildpackage leaves its results in <out> and nothing beside the tree:
#   <out>/halvora-agent_<version>_<arch>.deb
# The compiler cache is shared with the other builds (debhelper gives the
# build a HOME of its own, so the cache is named explicitly).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-deb}"
jobs="${2:-$(nproc)}"

version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
arch="$(dpkg --print-architecture)"
deb="$out/halvora-agent_${version}_${arch}.deb"

tree() {
  tar -cf - "$@" --exclude=./.git --exclude='./build*' --exclude=./.run --exclude=./compile_commands.json .
}
# The tree's contents, with times and owners left out: when they are what the
# package at hand was built from, that package is kept (test-package and
# test-host both ask for it). The copy that is built keeps its times.
stamp="$(tree --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner | sha256sum | cut -d' ' -f1)"
if [ -f "$deb" ] && [ "$(cat "$out/source.sha256" 2>/dev/null)" = "$stamp" ]; then
  echo "up to date: $deb"
  exit 0
fi

rm -rf "$out/src" "$out/source.sha256"
mkdir -p "$out/src"
tree | tar -C "$out/src" -xf -

if command -v ccache >/dev/null; then
  CCACHE_DIR="$(ccache -k cache_dir)"
  CCACHE_BASEDIR="$(ccache -k base_dir)"
  export CCACHE_DIR CCACHE_BASEDIR
fi

rm -f "$out"/halvora-agent_"$version"_* "$out"/halvora-agent-dbgsym_"$version"_*
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc)
test -f "$deb"
echo "$stamp" >"$out/source.sha256"
echo "built $deb"
