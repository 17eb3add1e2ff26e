# Runs a program on an X display of its own: starts Xvfb, which picks a free display number itself (so tests may
# run side by side), runs the program with DISPLAY set, stops Xvfb and exits with the program's status.
# The screen is 1280x1024 at 24 bits unless --screen names another size; its background is black, so that a window
# stands out in a screenshot. The server does not reset when its last client leaves: a reset between two steps of a
# test, when one program ended and the next has not connected yet, could turn the next connection away.
#
# The program gets a session of its own beside the display: a runtime folder of its own, and a D-Bus session
# address where no bus listens. Without one, libdbus "autolaunches" a session bus for the display through
# dbus-launch when Qt first asks for it, and Qt's main thread waits for that: on a busy machine, or where
# dbus-launch hangs, a test would see its GUI thread stop for as long.
# Usage: with_xvfb.py [--screen WIDTHxHEIGHTxDEPTH] PROGRAM [ARGS...]
import os
import subprocess
import sys
import tempfile

screen = "1280x1024x24"
program = sys.argv[1:]
if program[:1] == ["--screen"]:
    screen, program = program[1], program[2:]
read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-br", "-screen", "0", screen],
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
    with tempfile.TemporaryDirectory(prefix="qor-display-") as session:
        os.chmod(session, 0o700)
        environment = dict(os.environ, DISPLAY=":" + number.decode().strip(), XDG_RUNTIME_DIR=session,
                           DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(session, "no-session-bus"))
        status = subprocess.call(program, env=environment)
finally:
    xvfb.terminate()
    xvfb.wait()
sys.exit(status)
