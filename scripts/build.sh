#!/usr/bin/env bash
# Configures and builds both builds: the boot image (build/target) and the
# host tests and tools (build/host). Needs scripts/setup.sh first.
#
# A build dir is configured again when it reads its dependencies from another
# cache than the one set-up fills (XZBOOT_CACHE, else CMake's default), so that
# a changed XZBOOT_CACHE reaches builds configured before it.
set -euo pipefail
cd "$(dirname "$0")/.."

# cached PRESET NAME: the value of NAME in build/PRESET's CMake cache.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "build/$1/CMakeCache.txt"
}

for preset in target host; do
  if [ ! -f "build/$preset/build.ninja" ] ||
     [ "$(cached "$preset" XZBOOT_CACHE)" != "${XZBOOT_CACHE:-$(cached "$preset" XZBOOT_DEFAULT_CACHE)}" ]; then
    # Without the kept value CMake takes XZBOOT_CACHE again, or its default.
    cmake --preset "$preset" -U XZBOOT_CACHE >/dev/null
  fi
  cmake --build --preset "$preset"
done
