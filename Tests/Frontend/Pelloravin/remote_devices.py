"""Remote devices for a test that drives them line by line, run in a network namespace of their own: each line read
is Python, executed with the device module (plv), the devices list (d; devices join it with d.append) and the
helpers below at hand; the answer is one line, "done ok" and the repr of `result` when the line set it, or
"done error" and the exception. Every connected device sends a ModeAck every five seconds, so that it stays
connected however slowly the test goes."""

import os
import socket
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pelloravin_device as plv  # noqa: E402

HANG_LIMIT = 120
d = []
beacon_socket = None


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


def listen_beacons(port):
    global beacon_socket
    beacon_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    beacon_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    beacon_socket.bind(("0.0.0.0", port))


def wait_beacon(predicate):
    """The text of the next beacon that satisfies predicate, with its sender's address."""
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline:
        beacon_socket.settimeout(max(0.1, deadline - time.monotonic()))
        data, sender = beacon_socket.recvfrom(2048)
        text = data.decode("utf-8", "replace")
        if predicate(text):
            return text, sender[0]
    raise TimeoutError("no such beacon")


def latest_mode(device, predicate):
    """The first ModeNotify of device that satisfies predicate: (sequence, version, text)."""
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline:
        mode = device.receive_mode(max(0.1, deadline - time.monotonic()))
        if predicate(mode):
            return mode
    raise TimeoutError("no such mode")


def keep_alive():
    while True:
        time.sleep(5)  # the device's own pace, not a wait for anything
        for device in list(d):
            if device.socket.fileno() != -1:
                device.ack()


def hostile(server, packets):
    """Sends scapy-built datagrams to server (address, port): (source address, source port, payload) each."""
    from scapy.all import IP, UDP, Raw, conf, send  # noqa: imported here: slow, and needs the routes set up
    conf.verb = 0
    for source, port, payload in packets:
        send(IP(src=source, dst=server[0]) / UDP(sport=port, dport=server[1]) / Raw(load=payload))


def flood(server, count, log, *texts):
    """Sends count datagrams of a wrong magic to server from one socket as fast as it takes them, then one more each
    tenth of a second until a line of the file log holds every one of texts (the count of left-out lines comes with a
    line after their second)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(count):
        s.sendto(b"XLVN" + bytes(4), server)
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline:
        with open(log, "rb") as f:
            if any(all(text in line for text in texts) for line in f):
                return
        s.sendto(b"XLVN" + bytes(4), server)
        time.sleep(0.1)  # the pace of the nudges, not a wait for anything
    raise TimeoutError("never logged")


threading.Thread(target=keep_alive, daemon=True).start()
scope = dict(globals())
for line in sys.stdin:
    scope.pop("result", None)
    try:
        exec(line, scope)
        print("done ok " + repr(scope.get("result")), flush=True)
    except Exception:
        print("done error " + traceback.format_exc().replace("\n", " | "), flush=True)
