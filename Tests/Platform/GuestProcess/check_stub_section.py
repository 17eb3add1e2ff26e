#!/usr/bin/env python3
"""Checks that the stub's code calls and jumps only inside its own section (qor_stub) of the given program.

The stub runs where the guest owns FS and only its section may make system calls: a call into the C library, a
compiler helper or a sanitizer hook would break both. Uses objdump from binutils as the disassembler."""
import re
import subprocess
import sys

program = sys.argv[1]
headers = subprocess.run(["objdump", "-h", program], check=True, capture_output=True, text=True).stdout
match = re.search(r"^\s*\d+\s+qor_stub\s+([0-9a-f]+)\s+([0-9a-f]+)", headers, re.M)
if not match:
    sys.exit(f"{program}: no qor_stub section")
size, start = int(match.group(1), 16), int(match.group(2), 16)
end = start + size

listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "--section=qor_stub", program], check=True,
                         capture_output=True, text=True).stdout
branch = re.compile(r"^\s*([0-9a-f]+):\s+(call|jmp|j[a-z]+)\w*\s+(.*)$")
problems = []
branches = 0
for line in listing.splitlines():
    m = branch.match(line)
    if not m:
        continue
    branches += 1
    operand = m.group(3).strip()
    target = re.match(r"([0-9a-f]+)\b", operand)
    if target is None:
        problems.append(f"indirect branch: {line.strip()}")
    elif not start <= int(target.group(1), 16) < end:
        problems.append(f"branch out of the section: {line.strip()}")
if branches == 0:
    problems.append("no branches found: the disassembly was not understood")
if "syscall" not in listing:
    problems.append("no syscall instruction in the section")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
