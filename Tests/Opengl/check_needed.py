#!/usr/bin/env python3
"""Fails when a program needs a shared library that it must not: check_needed.py PROGRAM WORD...

The guest side of the renderer's protocol runs without the front-end's libraries, so the program built on the
protocol alone must need none whose name holds one of the words (readelf -d is the judge).
"""
import subprocess
import sys

program, words = sys.argv[1], sys.argv[2:]
dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
unwanted = [name for name in needed if any(word in name for word in words)]
if not needed or unwanted:
    sys.exit(f"{program} needs {unwanted or 'nothing'}; it needs {needed}")
print(f"{program} needs only {needed}")
