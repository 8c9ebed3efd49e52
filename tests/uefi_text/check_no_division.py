#!/usr/bin/env python3
"""The formatter's decimal conversion must not divide: the target has no
run-time library, and older processors no divide instruction. Checks the
target build's object for calls of division helpers and for divide
instructions."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elfsymbols  # noqa: E402

DIVISION_HELPER = re.compile(r"(__aeabi_[ul]*[il]*div|__aeabi_uldivmod|__aeabi_ldivmod|div[sd]i3|mod[sd]i3)")
DIVIDE_INSTRUCTION = re.compile(r"\s(u|s)div(\s|$)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("object")
    args = parser.parse_args()

    helpers = [name for name in elfsymbols.undefined(args.object) if DIVISION_HELPER.search(name)]
    code = subprocess.run([args.objdump, "-d", args.object], check=True, capture_output=True, text=True).stdout
    divides = [line.strip() for line in code.splitlines() if DIVIDE_INSTRUCTION.search(line)]
    if helpers or divides:
        for name in helpers:
            print(f"{args.object}: calls the division helper {name}")
        for line in divides:
            print(f"{args.object}: divides: {line}")
        return 1
    print(f"{args.object}: no division")
    return 0


if __name__ == "__main__":
    sys.exit(main())
