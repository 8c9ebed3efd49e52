#!/usr/bin/env python3
"""After the move the original copy of the head still runs: it calls the
cache clean, whose dispatcher, processor table and clean routines must lie
below the move's destination, which the copy has just written over. The
move starts only when the decoded kernel reaches past boot_fixup_entry and
puts the copy at (kernel end + BOOT_MOVE_GAP) rounded down to
BOOT_MOVE_ALIGN, so everything that runs there must end within
BOOT_MOVE_GAP - BOOT_MOVE_ALIGN bytes of boot_fixup_entry, whatever the
kernel's size."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import elfsymbols  # noqa: E402
import imginfo  # noqa: E402  (the layout header's constants)

# What the original copy runs after the move: the clean's entry and the
# dispatch it goes through; every routine a table row can name for the
# clean ends in "_caches_clean".
DISPATCH = ("boot_caches_clean", "boot_cache_routine_select", "boot_cpu_cache_table")


def problems_of(elf, limit):
    table = elfsymbols.symbols(elf)
    missing = [n for n in DISPATCH + ("boot_fixup_entry",) if n not in table]
    if missing:
        return [f"{elf}: lacks {', '.join(missing)}"]
    fixup = table["boot_fixup_entry"].value
    runs = [s for s in table.values() if s.name in DISPATCH or s.name.endswith("_caches_clean")]
    problems = []
    for s in sorted(runs, key=lambda s: s.value):
        if s.size == 0:
            problems.append(f"{elf}: {s.name} has no size, so its end is not known")
        reach = s.value + s.size - fixup
        if reach > limit:
            problems.append(f"{elf}: {s.name} ends {reach:#x} bytes past boot_fixup_entry, "
                            f"beyond the {limit:#x} that a move leaves untouched")
    if not problems:
        last = max(runs, key=lambda s: s.value + s.size)
        print(f"{elf}: {last.name} ends {last.value + last.size - fixup:#x} bytes past "
              f"boot_fixup_entry, at most {limit:#x}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf", nargs="+")
    args = parser.parse_args()
    layout = imginfo.layout_constants()
    limit = layout["MOVE_GAP"] - layout["MOVE_ALIGN"]
    problems = [p for elf in args.elf for p in problems_of(elf, limit)]
    for p in problems:
        print(f"BROKEN: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
