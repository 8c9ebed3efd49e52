#!/usr/bin/env python3
"""Build an xzboot image around a kernel binary.

The kernel is compressed into one XZ stream (CRC32 check, ARM branch
conversion, then LZMA2 with a 32 MiB dictionary at the strongest preset),
followed by its decoded size as a little-endian word, and linked with the
loader archive by the image linker script. Nothing is written unless every
step succeeded and the result passes the layout checks of imginfo.py; the
image, its ELF and its map then replace their old versions together. No
output may be an input or anything but a regular file. A stop by SIGINT,
SIGTERM or SIGHUP takes back the work files and ends with one line and
status 128 + the signal's number.

    mkimage.py --kernel Image.bin --bss N -o boot.img

The loader archive and the linker script default to this tree's own build
(build/target/libxzboot_loader.a, head/image.ld).
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import elfsymbols  # noqa: E402
import imginfo  # noqa: E402

CROSS = os.environ.get("XZBOOT_CROSS", "arm-none-eabi-")
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB"]
DEFAULT_LOADER = os.path.join("build", "target", "libxzboot_loader.a")
DEFAULT_LDSCRIPT = os.path.join("head", "image.ld")
# What the linker script includes, from this tree.
INCLUDE = os.path.join(ROOT, "include")
LAYOUT_HEADER = os.path.join(INCLUDE, "boot_layout.h")
# What the image linker script places and asserts on: an archive that lacks
# any of them is no loader of this tree, and its link would fail only in
# the linker's own words.
LOADER_SYMBOLS = ("boot_header", "boot_entry", "boot_size_table", "boot_choose_load_address",
                  "boot_placement_check", "stub_image_entry")
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class BuildError(Exception):
    pass


class Stopped(BaseException):
    """A stop signal arrived; not an Exception, so that only main() takes it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def stop(signum, frame):
    # Further signals would cut the clean-up short.
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(signum)


@contextlib.contextmanager
def stop_signals_raise():
    """Within: a stop signal raises Stopped. A signal ignored when the builder
    started (nohup, a job of a shell without job control) stays ignored."""
    before = {s: signal.getsignal(s) for s in STOP_SIGNALS}
    try:
        for s, handler in before.items():
            if handler != signal.SIG_IGN:
                signal.signal(s, stop)
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


def os_failure(what, path, error):
    return BuildError(f"cannot {what} {path!r}: {error.strerror or error}")


def run(cmd, **kw):
    try:
        result = subprocess.run(cmd, capture_output=True, **kw)
    except OSError as e:
        raise os_failure("run", cmd[0], e)
    if result.returncode != 0:
        raise BuildError(f"{cmd[0]} failed:\n{result.stderr.decode(errors='replace')}")
    return result.stdout


def parse_size(text):
    """A count in decimal, 0x, 0o or 0b, of ASCII digits without the
    underscores that Python's int() would take."""
    try:
        if not re.fullmatch(r"[+-]?[0-9A-Za-z]+", text):
            raise ValueError
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def joined_sizes(argv):
    """`--bss -0x10` as `--bss=-0x10`: argparse takes a value that begins
    with '-' and is no plain decimal for an option, and would report the
    value missing instead of negative."""
    out = []
    for arg in argv:
        if out and out[-1] == "--bss" and re.match(r"-[0-9]", arg):
            out[-1] = f"--bss={arg}"
        else:
            out.append(arg)
    return out


def compress(kernel):
    """The payload: one XZ stream and the decoded size, unaligned, after it."""
    stream = run(["xz", *XZ_OPTIONS, "--stdout"], input=kernel)
    return stream + struct.pack("<I", len(kernel))


PAYLOAD = "payload.bin"


def payload_source(bss_size):
    """The payload's section. The assembler runs in the work directory and
    takes the payload by its plain name there: the directory's own path,
    which may hold any character, never enters the assembler's text."""
    return f"""
	.section .payload, "a", %progbits
	.global boot_payload_start, boot_payload_end
	.global boot_decoded_size_word, boot_kernel_bss_size
boot_payload_start:
	.incbin "{PAYLOAD}"
boot_payload_end:
	.set boot_decoded_size_word, boot_payload_end - 4
	.set boot_kernel_bss_size, {bss_size}
"""


def check_input(path, what, hint=""):
    """A file the build reads must be there and be a file."""
    if os.path.isdir(path):
        raise BuildError(f"{what} {path!r} is a directory")
    if not os.path.exists(path):
        raise BuildError(f"{what} {path!r} not found{hint}")


def read_kernel(path, bss):
    """The kernel, judged by its size before it is read, and never read
    beyond what the kernel window holds beside its BSS."""
    limit = imginfo.KERNEL_MAX_FOOTPRINT
    room = max(limit - bss, 0)
    try:
        kernel, size = imginfo.read_at_most(path, room)
    except OSError as e:
        raise os_failure("read kernel", path, e)
    if kernel is None and size is None:
        raise BuildError(f"kernel {path!r} is longer than {room} bytes, the room that {bss} bytes of BSS "
                         f"leave; the UEFI kernel window holds at most {limit}")
    if kernel is None:
        raise BuildError(f"kernel of {size} bytes plus {bss} bytes of BSS is {size + bss} bytes; "
                         f"the UEFI kernel window holds at most {limit}")
    if not kernel:
        raise BuildError(f"kernel {path!r} is empty")
    return kernel


def check_loader(path):
    """The loader archive must define what the linker script asks for."""
    try:
        elfsymbols.required(path, LOADER_SYMBOLS)
    except elfsymbols.MissingSymbols as e:
        raise BuildError(f"loader {path!r} is not this tree's loader: it {e.reason}")
    except elfsymbols.ElfError as e:
        raise BuildError(f"loader {path!r} is not this tree's loader: {e.reason if e.path == path else e}")


def build(args, work):
    kernel = read_kernel(args.kernel, args.bss)
    with open(os.path.join(work, PAYLOAD), "wb") as f:
        f.write(compress(kernel))
    with open(os.path.join(work, "payload.S"), "w") as f:
        f.write(payload_source(args.bss))
    payload_obj = os.path.join(work, "payload.o")
    run([CROSS + "gcc", "-c", "-o", payload_obj, "payload.S"], cwd=work)

    script = os.path.join(work, "image.ld")
    run([CROSS + "cpp", "-P", "-undef", "-I", INCLUDE, "-o", script, args.ldscript])

    elf = os.path.join(work, "image.elf")
    run([CROSS + "ld", "-T", script, "--gc-sections", "--emit-relocs", "-nostdlib", "-static",
         "--no-warn-rwx-segments", "-Map", os.path.join(work, "image.map"), "-o", elf,
         payload_obj, "--whole-archive", args.loader, "--no-whole-archive"])
    image = os.path.join(work, "image.img")
    run([CROSS + "objcopy", "-O", "binary", elf, image])

    with open(image, "rb") as f:
        data = f.read()
    problems = imginfo.check(data, kernel=kernel, bss=args.bss)
    if problems:
        raise BuildError("the linked image breaks its layout:\n  " + "\n  ".join(problems))
    return image, elf, os.path.join(work, "image.map")


FILE_KINDS = [(stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
              (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")]


def output_names(output):
    """The image and, beside it, the ELF and map of the same link. An output
    named like its own ELF or map would be overwritten by it; one that is a
    device or a FIFO would be replaced by a plain file (or, as a device
    node, stop being one)."""
    if output.endswith(("/", os.sep)) or os.path.basename(output) in ("", ".", ".."):
        raise BuildError(f"output {output!r} names a directory, not the image file to write")
    base = os.path.splitext(output)[0]
    names = {"image": output, "ELF": base + ".elf", "map": base + ".map"}
    for kind in ("ELF", "map"):
        if os.path.abspath(names[kind]) == os.path.abspath(output):
            raise BuildError(f"output {output!r} is the name of the {kind} written beside the image; "
                             "give the image another extension")
    for path in names.values():
        try:
            mode = os.stat(path).st_mode
        except OSError:
            continue  # not there yet, or not reachable: placing it says why
        if stat.S_ISDIR(mode):
            raise BuildError(f"output {path!r} is a directory")
        if not stat.S_ISREG(mode):
            kind = next((kind for test, kind in FILE_KINDS if test(mode)), "not a file")
            raise BuildError(f"output {path!r} is {kind}, not a regular file")
    return names


def check_distinct(names, inputs):
    """No output may be an input, compared as files so that a link counts
    too: writing it would destroy what the build reads."""
    for kind, out in names.items():
        for what, path in inputs.items():
            try:
                same = os.path.samefile(out, path)
            except OSError:
                continue  # an output not yet there is no input
            if same:
                where = "" if kind == "image" else " written beside the image"
                raise BuildError(f"the {kind} {out!r}{where} is the {what} {path!r} itself: "
                                 "name another output")


def make_parents(path, made):
    """Creates the missing directories above `path`, noting each in `made`,
    deepest first, so that a failed run can take them back."""
    missing = []
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.lexists(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for d in reversed(missing):
        os.mkdir(d)
        made.insert(0, d)


def remove_all(files, dirs):
    for path in files:
        with contextlib.suppress(OSError):
            os.remove(path)
    for path in dirs:
        with contextlib.suppress(OSError):
            os.rmdir(path)


def place(built, names):
    """Copies each result beside its destination under a temporary name (the
    image first, so that a bad directory is reported under its name), then
    renames them, the image last, so that a present image always comes
    with its own ELF and map. Any failure, an interruption too, takes back
    the temporary files, whatever this run already renamed and the
    directories it made."""
    temps, placed, made = {}, [], []
    path = names["image"]
    mask = os.umask(0)
    os.umask(mask)
    try:
        make_parents(path, made)
        for kind in ("image", "ELF", "map"):
            path = names[kind]
            fd, temp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)),
                                        prefix=f".{os.path.basename(path)}.", suffix=".tmp")
            os.close(fd)
            temps[kind] = temp
            shutil.copyfile(built[kind], temp)
            os.chmod(temp, 0o666 & ~mask)  # as a plain new file gets it, not mkstemp's 0600
        for kind in ("ELF", "map", "image"):
            path = names[kind]
            os.replace(temps[kind], path)
            del temps[kind]
            placed.append(path)
    except BaseException as e:
        remove_all(list(temps.values()) + placed, made)
        if isinstance(e, OSError):
            raise os_failure("write", path, e)
        raise


def default_input(given, relative, what, hint=""):
    """An input named on the command line, else this tree's own."""
    path = given if given is not None else os.path.join(ROOT, relative)
    check_input(path, what, hint if given is None else "")
    return path


def main(argv=None):
    parser = imginfo.Parser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="kernel binary, entered at its first byte")
    parser.add_argument("--bss", type=parse_size, default=0, metavar="BYTES",
                        help="size in bytes of the kernel's zero-initialised data after its image "
                             "(default: 0)")
    parser.add_argument("--loader", help=f"the loader archive (default: this tree's {DEFAULT_LOADER})")
    parser.add_argument("--ldscript", help=f"the image linker script (default: this tree's {DEFAULT_LDSCRIPT})")
    parser.add_argument("--output", "-o", required=True,
                        help="image file to write; its .elf and .map go beside it")
    args = parser.parse_args(joined_sizes(sys.argv[1:] if argv is None else argv))

    work, written, status, late = None, False, 0, None
    with stop_signals_raise():
        try:
            try:
                names = output_names(args.output)
                args.loader = default_input(args.loader, DEFAULT_LOADER, "loader", ": run scripts/build.sh first")
                args.ldscript = default_input(args.ldscript, DEFAULT_LDSCRIPT, "linker script")
                check_input(args.kernel, "kernel")
                check_distinct(names, {"kernel": args.kernel, "loader": args.loader,
                                       "linker script": args.ldscript, "layout header": LAYOUT_HEADER})
                check_loader(args.loader)
                try:
                    # A signal between making the directory and noting it would
                    # leave it behind: it waits until `work` names it.
                    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
                    try:
                        work = tempfile.mkdtemp(prefix="xzboot-")
                    finally:
                        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
                    image, elf, mapfile = build(args, work)
                except OSError as e:
                    raise os_failure("build in", e.filename or work, e)
                place({"image": image, "ELF": elf, "map": mapfile}, names)
                written = True
            except BuildError as e:
                # A stop while this prints is taken by the handler below.
                print(f"mkimage: {e}", file=sys.stderr)
                status = 1
        except Stopped as e:
            print(f"mkimage: stopped by {signal.Signals(e.signum).name}; nothing written", file=sys.stderr)
            status = 128 + e.signum
        finally:
            # The work directory goes with the stop signals held, so that one
            # arriving now cannot cut its removal short; it still ends the run,
            # and any other is dropped.
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            if work:
                shutil.rmtree(work, ignore_errors=True)
            late = signal.sigtimedwait(STOP_SIGNALS, 0)
            for s in STOP_SIGNALS:
                signal.signal(s, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    if late:
        outcome = "the image, its ELF and its map are written" if written else "nothing written"
        print(f"mkimage: stopped by {signal.Signals(late.si_signo).name}; {outcome}", file=sys.stderr)
        status = 128 + late.si_signo
    return status


if __name__ == "__main__":
    sys.exit(main())
