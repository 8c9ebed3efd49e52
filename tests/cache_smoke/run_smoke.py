#!/usr/bin/env python3
"""Run the cache smoke program on one emulated processor.

    run_smoke.py --bin smoke.bin --cpu arm926 [--machine versatilepb] [--hyp]

The expectations (cached section bits, control-register bits on and off
after the enable, and on a protection unit its registers) come from the
table below, per processor family, and are placed in RAM for the program
to read. Exit status 0 when the program
reports success; its own status names the check that failed.
"""
import argparse
import subprocess
import sys

# Control-register bits.
M, A, C, W, I, RR, U, TRE = 1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 12, 1 << 14, 1 << 22, 1 << 28
GENERIC = (0xC1E, M | C | W | I | RR, 0)
ARMV6 = (0xC1E, M | C | W | I | RR | U, A)
ARMV7 = (0xC0E, M | C | I | RR | U, A | TRE)
ARMV7_NO_VMSA = (0, C | I | U, M | A | TRE)
# QEMU's arm946 keeps no protection-unit enable bit in its control register
# (it models no protection unit), so only the cache bits can be seen there;
# the unit's registers it keeps, and they must read back as one region,
# number 7, over all 4 GiB (base 0, size field 0x1F, enabled) on both sides,
# cacheable and bufferable, with full access for it and none for regions 0
# to 6. In the order the program reads them: data and instruction region 7,
# data and instruction cacheable bits, bufferable bits, data and
# instruction access permissions.
SPLIT_PU = (0, C | W | I, 0)
REGION_4G_ON = 0x1F << 1 | 1
REGION7_ONLY = 1 << 7
REGION7_FULL_ACCESS = 0b11 << (2 * 7)
SPLIT_PU_REGISTERS = (REGION_4G_ON, REGION_4G_ON, REGION7_ONLY, REGION7_ONLY, REGION7_ONLY,
                      REGION7_FULL_ACCESS, REGION7_FULL_ACCESS)

# -cpu -> (machine, RAM start, expectations[, protection-unit registers])
CPUS = {
    "arm926": ("versatilepb", 0, GENERIC),
    "arm946": ("versatilepb", 0, SPLIT_PU, SPLIT_PU_REGISTERS),
    "arm1026": ("versatilepb", 0, GENERIC),
    "arm1136": ("versatilepb", 0, ARMV6),
    "arm1176": ("versatilepb", 0, ARMV7),
    "arm11mpcore": ("versatilepb", 0, ARMV7),
    "cortex-a8": ("versatilepb", 0, ARMV7),
    "cortex-r5": ("versatilepb", 0, ARMV7_NO_VMSA),
    "pxa270": ("versatilepb", 0, GENERIC),
    "cortex-a15": ("virt", 0x40000000, ARMV7),
}
EXPECT_OFFSET = 0x3000


def smoke_command(qemu, cpu, binary, hyp=False):
    """QEMU's command line for one run, the expectations placed in RAM."""
    machine, ram, (bits, on, off), *unit = CPUS[cpu]
    registers = unit[0] if unit else ()
    if hyp:
        machine += ",virtualization=on"
    command = [qemu, "-M", machine, "-cpu", cpu, "-m", "256", "-nographic",
               "-nic", "none", "-semihosting", "-kernel", binary]
    if not machine.startswith("virt"):
        command += ["-audiodev", "none,id=snd0"]
    words = [bits, on, off, int(bool(registers)), *registers]
    for index, value in enumerate(words):
        command += ["-device", f"loader,addr=0x{ram + EXPECT_OFFSET + 4 * index:x},"
                    f"data=0x{value:x},data-len=4"]
    return command


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--cpu", required=True, choices=sorted(CPUS))
    parser.add_argument("--hyp", action="store_true", help="start in HYP mode (virt only)")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    command = smoke_command(args.qemu, args.cpu, args.bin, args.hyp)
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        print(f"{args.cpu}: no exit within {args.timeout} s (an exception, or a hang)")
        return 1
    if run.returncode:
        print(f"{args.cpu}: check {run.returncode} failed\n{run.stdout}{run.stderr}")
        return 1
    print(f"{args.cpu}{' (HYP)' if args.hyp else ''}: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
