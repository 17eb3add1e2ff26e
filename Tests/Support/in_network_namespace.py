# Runs a program in a user and network namespace of its own (mapped to root inside, so it may configure links, open
# TAP devices and raw sockets there) with loopback up; with --uts also in a host-name namespace of its own. Nothing
# the program does to the network reaches the machine's, and fixed ports and addresses cannot collide with other
# runs. Exits with the program's status, or 77 (a skipped test) where such a namespace cannot be made.
# Usage: in_network_namespace.py [--uts] PROGRAM [ARGS...]
import os
import subprocess
import sys

SKIPPED = 77

arguments = sys.argv[1:]
namespaces = ["--user", "--map-root-user", "--net"]
if arguments[:1] == ["--uts"]:
    namespaces.append("--uts")
    arguments = arguments[1:]
check = subprocess.run(["unshare", *namespaces, "ip", "link", "set", "lo", "up"], capture_output=True, text=True)
if check.returncode != 0:
    print("skipped: cannot make a user and network namespace here: " + check.stderr.strip())
    sys.exit(SKIPPED)
sys.exit(subprocess.call(["unshare", *namespaces, "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *arguments]))
