#!/usr/bin/env bash
# The main job, end to end: set the machine up, build the boot image around
# the test kernel, print its layout and boot it under QEMU on the direct
# road, where the test kernel reports what it was handed.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo bash scripts/setup.sh
bash scripts/build.sh
image=build/target/images/testkernel.img
python3 tools/imginfo.py --check --elf "${image%.img}.elf" "$image"
echo
echo "== direct road: qemu-system-arm -M virt -cpu cortex-a15, image at RAM + 0x10000"
qemu-system-arm -M virt -cpu cortex-a15 -m 512 -nographic -nic none -semihosting \
  -kernel "$image"
echo "== the test kernel ended QEMU with status $? (0: every check passed)"
