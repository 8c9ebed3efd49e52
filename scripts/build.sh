#!/usr/bin/env bash
# Configures and builds both builds: the boot image (build/target) and the
# host tests and tools (build/host).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/target/build.ninja ] || cmake --preset target >/dev/null
cmake --build --preset target
[ -f build/host/build.ninja ] || cmake --preset host >/dev/null
cmake --build --preset host
