# Runs a program on an X display of its own: starts Xvfb, which picks a free display number itself (so tests may
# run side by side), runs the program with DISPLAY set, stops Xvfb and exits with the program's status.
# Usage: with_xvfb.py PROGRAM [ARGS...]
import os
import subprocess
import sys

read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_end)
number = b""
while not number.endswith(b"\n"):
    chunk = os.read(read_end, 16)
    if not chunk:
        sys.exit("Xvfb did not start")
    number += chunk
os.close(read_end)
try:
    status = subprocess.call(sys.argv[1:], env=dict(os.environ, DISPLAY=":" + number.decode().strip()))
finally:
    xvfb.terminate()
    xvfb.wait()
sys.exit(status)
