#!/usr/bin/env python3
"""A stand-in for the service's message bus, written with Python's socket module.

Usage: fake_bus.py MODE

Binds the bus socket inside the rendezvous root (QOR_TEST_RENDEZVOUS_ROOT or /tmp) for the current user, creates the
private directory, prints "READY" and then one line per event on standard output. MODE decides the answer to a
subscription: "ok" (status 0), "short" (31 bytes), "badcode" (code 3), "status1" (status 1) or "silent" (none).
Messages from a subscriber are printed as "MESSAGE <target type> <target id> <body hex>".
Commands on standard input: "send TYPE ID HEX" sends a message to the last subscriber, "raw HEX" sends bytes as
they are, "quit" ends.
"""
import os
import pwd
import select
import socket
import struct
import sys

mode = sys.argv[1]
root = os.environ.get("QOR_TEST_RENDEZVOUS_ROOT", "/tmp")
login = pwd.getpwuid(os.geteuid()).pw_name
private_dir = f"{root}/Qor-Instance-{login}-Private"
bus_path = f"{root}/Qor-Instance-{login}-Socket"
os.makedirs(private_dir, mode=0o700, exist_ok=True)
try:
    os.unlink(bus_path)
except FileNotFoundError:
    pass
bus = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
bus.bind(bus_path)
os.chmod(bus_path, 0o600)
print("READY", flush=True)


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


def message(source, target, body):
    return struct.pack("<IiIiII", source[0], source[1], target[0], target[1], len(body), 0) + body


subscriber = None
while True:
    ready, _, _ = select.select([bus, sys.stdin], [], [])
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            break
        words = line.split()
        if words[0] == "send" and subscriber:
            body = bytes.fromhex(words[3]) if len(words) > 3 else b""
            bus.sendto(message((fourcc("host"), 0), (fourcc(words[1]), int(words[2])), body), subscriber)
        elif words[0] == "raw" and subscriber:
            bus.sendto(bytes.fromhex(words[1]), subscriber)
        print("SENT", flush=True)
    if bus in ready:
        data, sender = bus.recvfrom(65536)
        if len(data) < 24:
            print(f"TRUNCATED {len(data)}", flush=True)
            continue
        s_type, s_id, t_type, t_id, length, _ = struct.unpack_from("<IiIiII", data)
        body = data[24:24 + length]
        if t_type == fourcc("subs"):
            _, e_type, e_id = struct.unpack_from("<IIi", body)
            subscriber = sender
            print(f"SUBSCRIBE {struct.pack('>I', e_type).decode()} {e_id}", flush=True)
            reply_source, reply_target = (fourcc("gust"), 0), (fourcc("subs"), 0)
            if mode == "ok":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 0)), sender)
            elif mode == "short":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 0))[:31], sender)
            elif mode == "badcode":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 3, 0)), sender)
            elif mode == "status1":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 1)), sender)
        else:
            name = struct.pack(">I", t_type).decode(errors="replace")
            print(f"MESSAGE {name} {t_id} {body.hex()}", flush=True)
os.unlink(bus_path)
