#!/usr/bin/env bash
# The main job, end to end: set the machine up, build the boot image around
# the test kernel, check its layout and boot it under QEMU on both roads,
# where the test kernel reports what it was handed: the direct road, and the
# UEFI road under the ARM UEFI firmware, which starts the image as an EFI
# application. The screen shows what was built, each boot's console and the
# test kernel's verdict; the build's output, the whole layout and the raw
# reports go to build/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# sudo drops the environment; set-up must fill the cache the build reads.
$sudo ${XZBOOT_CACHE:+env "XZBOOT_CACHE=$XZBOOT_CACHE"} bash scripts/setup.sh
mkdir -p build
log=$PWD/build/demo.log
echo "== bash scripts/build.sh" >"$log"

echo "== building the loader and the test kernel's images (build/target), and the host tests (build/host)"
if ! bash scripts/build.sh >>"$log" 2>&1; then
  tail -n 15 "$log" | sed 's/^/   /'
  echo "demo: the build failed; its whole output is in $log"
  exit 1
fi

image=build/target/images/testkernel.img
echo "== built $image: the loader, and the test kernel as its XZ payload"
status=0
layout=$(python3 tools/imginfo.py --check --elf "${image%.img}.elf" "$image" 2>&1) || status=$?
printf '== %s\n%s\n' "tools/imginfo.py --check $image" "$layout" >>"$log"
grep -E '^  (decoded size|XZ stream|loader \(file minus stream\)) |^file size|^layout:|BROKEN' \
  <<<"$layout" | sed 's/^ */   /' || true
if [ "$status" -ne 0 ]; then
  tail -n 1 <<<"$layout" | sed 's/^ */   /'
  echo "demo: the image does not pass tools/imginfo.py --check; the whole layout is in $log"
  exit 1
fi

results=()
failed=0
# boot ROAD TITLE QEMU-ARGUMENTS...: one boot, its raw console into the log;
# on the screen the console without the firmware's screen control and the
# test kernel's report lines, then the report's verdict.
boot() {
  local road=$1 title=$2 out status=0 key line verdict=()
  shift 2
  echo
  echo "== $road road: $title"
  out=$(timeout 300 qemu-system-arm "$@" </dev/null 2>&1) || status=$?
  printf '== %s road: qemu-system-arm %s\n%s\n== QEMU ended with status %s\n' \
    "$road" "$*" "$out" "$status" >>"$log"
  sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g; s/\r//g' <<<"$out" | grep -v -e '^XZTK ' -e '^[[:space:]]*$' |
    sed 's/^/   /' || true
  for key in mode load checksum_ok bootargs failures result; do
    line=$(grep -m 1 "^XZTK $key=" <<<"$out" | tr -d '\r') || continue
    verdict+=("${line#XZTK }")
  done
  [ ${#verdict[@]} -eq 0 ] || echo "   test kernel: ${verdict[*]}"
  if [ "$status" -eq 0 ]; then
    echo "== $road road passed: the test kernel ended QEMU with status 0, every check held"
    results+=("the $road road passed")
  else
    [ "$status" -ne 124 ] || echo "   QEMU did not end within 300 s"
    echo "== $road road FAILED: QEMU ended with status $status"
    results+=("the $road road failed (QEMU status $status)")
    failed=1
  fi
}

boot direct "qemu-system-arm -M virt -cpu cortex-a15, the image at RAM + 0x10000" \
  -M virt -cpu cortex-a15 -m 512 -nographic -nic none -semihosting -kernel "$image"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp /usr/share/AAVMF/AAVMF32_VARS.fd "$work/vars.fd"
boot UEFI "the same image started by the ARM UEFI firmware with load options" \
  -M virt -cpu cortex-a15 -m 1024 -nographic -nic none -semihosting \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -kernel "$image" -append "efi=debug console=ttyAMA0"

echo
if [ "$failed" -eq 0 ]; then
  echo "demo: both roads passed, direct and UEFI; the whole report is in $log"
else
  echo "demo: ${results[0]} and ${results[1]}; the whole report is in $log"
fi
exit "$failed"
