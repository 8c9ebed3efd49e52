#!/usr/bin/env bash
# The main job, end to end: set the machine up, build the boot image around
# the test kernel, print its layout and boot it under QEMU on both roads,
# where the test kernel reports what it was handed: the direct road, and the
# UEFI road under the ARM UEFI firmware, which starts the image as an EFI
# application.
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
direct=0
qemu-system-arm -M virt -cpu cortex-a15 -m 512 -nographic -nic none -semihosting \
  -kernel "$image" </dev/null || direct=$?
echo "== the test kernel ended QEMU with status $direct (0: every check passed)"
echo
echo "== UEFI road: the same image started by the ARM UEFI firmware with load options"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp /usr/share/AAVMF/AAVMF32_VARS.fd "$work/vars.fd"
status=0
qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nographic -nic none -semihosting \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -kernel "$image" -append "efi=debug console=ttyAMA0" </dev/null || status=$?
echo "== the test kernel ended QEMU with status $status (0: every check passed)"
[ "$direct" -eq 0 ] && [ "$status" -eq 0 ]
