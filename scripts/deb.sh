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

rm -rf "$out/src"
mkdir -p "$out/src"
tar -cf - --exclude=./.git --exclude='./build*' --exclude=./.run --exclude=./compile_commands.json . |
  tar -C "$out/src" -xf -

if command -v ccache >/dev/null; then
  CCACHE_DIR="$(ccache -k cache_dir)"
  CCACHE_BASEDIR="$(ccache -k base_dir)"
  export CCACHE_DIR CCACHE_BASEDIR
fi

version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
arch="$(dpkg --print-architecture)"
rm -f "$out"/halvora-agent_"$version"_* "$out"/halvora-agent-dbgsym_"$version"_*
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc)
deb="$out/halvora-agent_${version}_${arch}.deb"
test -f "$deb"
echo "built $deb"
