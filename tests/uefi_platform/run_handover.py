#!/usr/bin/env python3
"""Boot a boot image under QEMU through its UEFI re-entry, boot_uefi_handover.

The hand-over starter leaves the processor as a firmware might (the
scenario: SVC or HYP mode, that mode's MMU on or off) and calls the
re-entry inside the placed image with a kernel address and QEMU's own
device tree, as the loader stub does after leaving boot services. The boot
is then judged by tests/emulated/run_boot.py on the test kernel's report;
every option that this script does not know goes to it unchanged.

    run_handover.py --image testkernel.img@0x48000000 --kernel-address 0x40208000 \\
        --tree 0x5e000000 --scenario svc-mmu-on \\
        --handover-starter handover_starter.bin@0x5ff00000 \\
        --machine virt --cpu cortex-a15 --expect mode=svc
"""
import argparse
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "emulated"), os.path.join(HERE, "..", "..", "tools")]
import elfsymbols  # noqa: E402
import run_boot  # noqa: E402

SCENARIOS = {"svc-mmu-off": 0, "svc-mmu-on": 1, "hyp-mmu-off": 2, "hyp-mmu-on": 3}
STARTER_KERNEL = 0x24
STARTER_SCENARIO = 0x28


def symbol_offset(elf, name):
    try:
        return elfsymbols.value(elf, name)
    except elfsymbols.ElfError as e:
        raise run_boot.Failure(str(e))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--image", type=run_boot.placed, required=True,
                   help="IMAGE@ADDR: the boot image (its .elf beside it), placed at ADDR")
    p.add_argument("--kernel-address", type=run_boot.number, required=True)
    p.add_argument("--tree", type=run_boot.number, required=True,
                   help="where QEMU's own device tree is placed and handed over")
    p.add_argument("--scenario", choices=SCENARIOS, required=True)
    p.add_argument("--handover-starter", type=run_boot.placed, required=True)
    args, rest = p.parse_known_args(argv)

    image, image_addr = args.image
    elf = os.path.splitext(image)[0] + ".elf"
    entry = image_addr + symbol_offset(elf, "boot_uefi_handover")

    starter, starter_addr = args.handover_starter
    with open(starter, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<I", data, STARTER_KERNEL, args.kernel_address)
    struct.pack_into("<I", data, STARTER_SCENARIO, SCENARIOS[args.scenario])
    with tempfile.TemporaryDirectory(prefix="xzboot-handover-") as work:
        patched = os.path.join(work, "handover_starter.bin")
        with open(patched, "wb") as f:
            f.write(data)
        # r2 = 0: the starter hands over the tree's own totalsize. With the
        # MMU on, the head decodes on the firmware's map and never runs its
        # enable: the memory controls stay the firmware's.
        if args.scenario.endswith("-mmu-on"):
            rest = rest + ["--firmware-controls"]
        return run_boot.main(rest + [
            "--load", f"{image}@{image_addr:#x}",
            "--starter", f"{patched}@{starter_addr:#x}", "--enter", f"{entry:#x}",
            "--virt-dtb", f"{args.tree:#x}", "--r1", f"{args.tree:#x}", "--r2", "0",
            "--expect", "r1=0xffffffff", "--expect", f"r2={args.tree:#x}",
            "--expect", f"load={args.kernel_address:#x}"])


if __name__ == "__main__":
    sys.exit(main())
