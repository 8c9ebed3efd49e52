#!/usr/bin/env python3
"""Boot a boot image once under QEMU's 32-bit ARM UEFI firmware and judge it.

The image runs as an EFI application: started by the firmware itself from
-kernel (with -append load options and an -initrd the firmware offers
through its load-file provider), from the removable-media path of an ESP
directory (EFI/BOOT/BOOTARM.EFI), or from the firmware's shell through a
startup.nsh that names it with load options. The boot passes on the test
kernel's report exactly as run_boot.py judges a direct boot, plus the
stub's own console lines, and on what the test kernel found in /chosen of
the tree it was handed: the command line as the stub received it, the
initial RAM disk (its length and sum against the file) exactly when the
stub loaded one, and what lies behind the firmware's system table and the
final memory map (uefi_view.py): the records of the stub in the
configuration table, each exactly when its device is there, and a TPM log
that ends with the image's own measurement when the shell started it.
With --stop-at the stub must give up: the line
appears, the test kernel is never entered, and QEMU is ended by the harness
(the firmware's shell would wait for good).

    run_uefi_boot.py --image testkernel.img --append "efi=debug" \\
        --expect mode=svc --expect-output "Using DTB from configuration table"
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulated"))
import run_boot  # noqa: E402
import uefi_view  # noqa: E402

FIRMWARE_DIR = "/usr/share/AAVMF"
# What the firmware adds to -append when it offers an initial RAM disk.
FIRMWARE_INITRD_OPTION = " initrd=initrd"
# The shell's load options start with the image's path on the ESP.
SHELL_IMAGE = "\\xzboot.efi"
# Placeholders that the stub writes before the exit and must replace.
PLACEHOLDER = 0xFFFFFFFF
EFI_MEMORY_DESCRIPTOR_VERSION = 1
DEBUG_KERNEL = re.compile(r"EFI stub: DEBUG: image addr == (0x[0-9a-f]+)")
# The devices whose presence calls for a record of the stub.
RECORD_DEVICES = {"virtio-rng": uefi_view.SEED, "ramfb": uefi_view.FRAMEBUFFER}
# QEMU's trace of the guest's PCI configuration writes, and the Command
# register's Bus Master Enable.
PCI_TRACE = "pci_cfg_write"
PCI_COMMAND_WRITE = re.compile(r"^pci_cfg_write (\S+) \S+ @0x4 <- 0x([0-9a-f]+)\s*$", re.M)
PCI_COMMAND_BUS_MASTER = 1 << 2
EXIT_LINE = "EFI stub: Exiting boot services..."


def esp_file(text):
    """SOURCE[=NAME]: a file copied into the ESP, under NAME if given."""
    source, sep, name = text.partition("=")
    return source, name if sep else os.path.basename(source)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--firmware-dir", default=FIRMWARE_DIR)
    p.add_argument("--cpu", default="cortex-a15")
    p.add_argument("--memory", default="1024")
    p.add_argument("--image", required=True, help="the boot image")
    # Started by the firmware from -kernel.
    p.add_argument("--append", help="load options: the firmware starts the image from -kernel")
    p.add_argument("--initrd", help="initial RAM disk offered by the firmware (with --append)")
    p.add_argument("--initrd-ignored", action="store_true",
                   help="the stub leaves the offered initial RAM disk alone: /chosen names none")
    # Started from an ESP directory.
    p.add_argument("--removable", action="store_true",
                   help="the image as EFI/BOOT/BOOTARM.EFI of the ESP, started without load options")
    p.add_argument("--shell", metavar="OPTIONS",
                   help="the image as xzboot.efi of the ESP, started by startup.nsh with OPTIONS")
    p.add_argument("--esp-file", type=esp_file, action="append", default=[],
                   help="SOURCE[=NAME] copied into the ESP")
    p.add_argument("--esp-virt-dtb", metavar="NAME",
                   help="QEMU's own tree for the machine, packed, as NAME in the ESP")
    p.add_argument("--device", action="append", default=[], help="extra -device of QEMU")
    p.add_argument("--tpm", action="store_true", help="a TPM 2.0 from swtpm on the TIS interface")
    p.add_argument("--identity-runtime-map", action="store_true",
                   help="the runtime regions must keep virtual start = physical start")
    p.add_argument("--bus-master-off", metavar="DEVICE", action="append", default=[],
                   help="QEMU device whose last Command write after the exit line clears Bus Master Enable")
    # Judgement.
    p.add_argument("--expect", type=run_boot.expectation, action="append", default=[],
                   help="KEY=VALUE that the test kernel's report must hold")
    p.add_argument("--absent", action="append", default=[], help="KEY the report must not hold")
    p.add_argument("--expect-output", action="append", default=[], help="text the console must show")
    p.add_argument("--expect-once", action="append", default=[], help="text the console must show once")
    p.add_argument("--absent-output", action="append", default=[], help="text the console must not show")
    p.add_argument("--load-from-debug", action="store_true",
                   help="the report's load address is the kernel address the stub chose (needs efi=debug)")
    p.add_argument("--stop-at", help="the stub must give up with this line; the kernel is never entered")
    p.add_argument("--timeout", type=float, default=120)
    return p.parse_args(argv)


def base_command(args, work):
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copyfile(os.path.join(args.firmware_dir, "AAVMF32_VARS.fd"), vars_copy)
    return [args.qemu, "-M", "virt", "-cpu", args.cpu, "-m", args.memory, "-nographic", "-nic", "none",
            "-semihosting", "-monitor", "none",
            "-drive", f"if=pflash,format=raw,readonly=on,file={args.firmware_dir}/AAVMF32_CODE.fd",
            "-drive", f"if=pflash,format=raw,file={vars_copy}"]


def virt_tree(args, path):
    """QEMU's tree for this machine, packed to its contents."""
    raw = path + ".raw"
    subprocess.run([args.qemu, "-M", "virt,dumpdtb=" + raw, "-cpu", args.cpu, "-m", args.memory,
                    "-nographic", "-nic", "none"], stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=30, check=False)
    if not os.path.isfile(raw):
        raise run_boot.Failure("QEMU did not dump its device tree")
    subprocess.run(["dtc", "-I", "dtb", "-O", "dtb", "-o", path, raw], check=True, capture_output=True)
    os.unlink(raw)


def esp_directory(args, work):
    esp = os.path.join(work, "esp")
    os.makedirs(esp)
    if args.removable:
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        shutil.copyfile(args.image, os.path.join(esp, "EFI", "BOOT", "BOOTARM.EFI"))
    if args.shell is not None:
        shutil.copyfile(args.image, os.path.join(esp, "xzboot.efi"))
        with open(os.path.join(esp, "startup.nsh"), "w", newline="\r\n") as f:
            f.write("fs0:\n")
            f.write(f"\\xzboot.efi {args.shell}\n")
    for source, name in args.esp_file:
        shutil.copyfile(source, os.path.join(esp, name))
    if args.esp_virt_dtb:
        virt_tree(args, os.path.join(esp, args.esp_virt_dtb))
    return esp


def start_tpm(work):
    state = os.path.join(work, "tpm")
    os.makedirs(state)
    sock = os.path.join(state, "sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            raise run_boot.Failure("swtpm did not start")
        time.sleep(0.05)
    args = ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis-device,tpmdev=tpm0"]
    return proc, args


def command(args, work):
    ways = (args.append is not None) + args.removable + (args.shell is not None)
    if ways != 1:
        raise run_boot.Failure("start the image one way: --append, --removable or --shell")
    cmd = base_command(args, work)
    if args.append is not None:
        cmd += ["-kernel", args.image, "-append", args.append]
        if args.initrd:
            cmd += ["-initrd", args.initrd]
    else:
        esp = esp_directory(args, work)
        cmd += ["-drive", f"if=none,file=fat:rw:{esp},id=hd0,format=raw",
                "-device", "virtio-blk-device,drive=hd0", "-boot", "menu=on,splash-time=0"]
    for device in args.device:
        cmd += ["-device", device]
    if args.bus_master_off:
        cmd += ["-trace", PCI_TRACE]
    return cmd


def byte_sum(data):
    """The test kernel's sum of the initial RAM disk: h = byte + (h ror 27)."""
    h = 0
    for b in data:
        h = (b + ((h >> 27) | (h << 5))) & 0xFFFFFFFF
    return h


def command_line(args):
    """The load options that the image is started with, as the stub keeps them."""
    if args.append is not None:
        return args.append + (FIRMWARE_INITRD_OPTION if args.initrd else "")
    if args.shell is not None:
        return f"{SHELL_IMAGE} {args.shell}"
    return ""


def expected_records(args):
    records = {uefi_view.TPM_LOG} if args.tpm else set()
    for device in args.device:
        records |= {guid for name, guid in RECORD_DEVICES.items() if device.startswith(name)}
    return records


def bus_master_problems(args, text):
    """Command writes from the stub's exit on: the named devices end with
    Bus Master Enable clear."""
    problems = []
    writes = PCI_COMMAND_WRITE.findall(text[text.find(EXIT_LINE):]) if EXIT_LINE in text else []
    for device in args.bus_master_off:
        values = [int(value, 16) for name, value in writes if name == device]
        if not values or values[-1] & PCI_COMMAND_BUS_MASTER:
            problems.append(f"{device}: Command writes after the exit line {[hex(v) for v in values]}")
    return problems


def chosen_problems(args, report, text):
    """/chosen of the tree that reached the kernel, beside the plain KEY=VALUE
    expectations, and what lies behind it."""
    problems = []
    if report.get("dtb_bad") != 0 or report.get("chosen") != 1:
        return [f"no well-formed tree with /chosen in r2 (dtb_bad={report.get('dtb_bad')}, "
                f"chosen={report.get('chosen')})"]
    if not command_line(args) and "bootargs" in report:
        problems.append(f"bootargs={report['bootargs']!r} for an empty command line")
    for key in ("systab", "mmap_start"):
        if report.get(key) in (None, 0, PLACEHOLDER):
            problems.append(f"{key}={report.get(key)}: missing or never filled in")
    size, desc = report.get("mmap_size"), report.get("mmap_desc_size")
    if desc in (None, 0, PLACEHOLDER) or size in (None, 0, PLACEHOLDER) or size % desc:
        problems.append(f"memory map of {size} bytes in descriptors of {desc}")
    if report.get("mmap_desc_ver") != EFI_MEMORY_DESCRIPTOR_VERSION:
        problems.append(f"mmap_desc_ver={report.get('mmap_desc_ver')}")
    map_ok = not problems
    initrd = None
    if args.initrd and not args.initrd_ignored:
        with open(args.initrd, "rb") as f:
            data = f.read()
        start, end = report.get("initrd_start"), report.get("initrd_end")
        if start is None or end is None:
            problems.append("no initial RAM disk in /chosen")
        else:
            if end - start != len(data):
                problems.append(f"initrd {start:#x}..{end:#x} holds {end - start} bytes, the file {len(data)}")
            if report.get("initrd_sum") != byte_sum(data):
                problems.append(f"initrd_sum={report.get('initrd_sum')}, the file's {byte_sum(data):#x}")
            initrd = (start, end)
    else:
        for key in ("initrd_start", "initrd_end"):
            if key in report:
                problems.append(f"{key} in /chosen, but no initial RAM disk was handed on")
    if map_ok:
        # Started by the shell, the image is the last thing measured before
        # the stub copied the log.
        last_image = SHELL_IMAGE if args.shell is not None else None
        problems += uefi_view.problems(text, report, expected_records(args), args.identity_runtime_map, initrd,
                                       last_image)
    return problems


def judge(args, status, text):
    # run_boot's judgement of the report; a stop is judged as its halt.
    expect = list(args.expect)
    expect_text = []
    if args.stop_at is None and command_line(args):
        expect_text, numbers = run_boot.bootargs_expectations(command_line(args))
        expect += numbers
    verdict = argparse.Namespace(expect=expect, expect_text=expect_text, absent=args.absent,
                                 expect_output=args.expect_output, expect_once=args.expect_once,
                                 table=None, halt=args.stop_at, timeout=args.timeout,
                                 halt_routine=args.stop_at == run_boot.HALTED)
    problems = run_boot.judge(verdict, status, text)
    if args.stop_at is None:
        problems += chosen_problems(args, run_boot.report_of(text), text)
        problems += bus_master_problems(args, text)
    for text_absent in args.absent_output:
        if text_absent in text:
            problems.append(f"console shows {text_absent!r}")
    if args.load_from_debug:
        chosen = DEBUG_KERNEL.search(text)
        report = run_boot.report_of(text)
        if not chosen:
            problems.append("no DEBUG line with the kernel address")
        elif report.get("load") != int(chosen.group(1), 16):
            problems.append(f"kernel decoded at {report.get('load')}, the stub chose {chosen.group(1)}")
    return problems


def main(argv=None):
    args = parse_args(argv)
    work = tempfile.mkdtemp(prefix="xzboot-uefi-")
    tpm = None
    try:
        cmd = command(args, work)
        if args.tpm:
            tpm, tpm_args = start_tpm(work)
            cmd += tpm_args
        print("+ " + " ".join(cmd), flush=True)
        # A stop waits for the line; the stub's further output follows at once.
        status, text = run_boot.run(cmd, args.timeout, stop_text=args.stop_at)
        sys.stdout.write(text)
        if not text.endswith("\n"):
            print()
        problems = judge(args, status, text)
    except (run_boot.Failure, subprocess.SubprocessError, OSError) as e:
        problems = [str(e)]
    finally:
        if tpm is not None:
            tpm.kill()
            tpm.wait()
        shutil.rmtree(work, ignore_errors=True)
    return run_boot.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
