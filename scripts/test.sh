#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test: host unit
# tests, fuzzers (bounded), build checks of the image and the emulated boots.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# sudo drops the environment; set-up must fill the cache the build reads.
$sudo ${XZBOOT_CACHE:+env "XZBOOT_CACHE=$XZBOOT_CACHE"} bash scripts/setup.sh
bash scripts/build.sh
ctest --preset host -j "$(nproc)" "$@"
