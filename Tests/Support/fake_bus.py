#!/usr/bin/env python3
"""A stand-in for the service's message bus, written with Python's socket module.

Usage: fake_bus.py MODE

Binds the bus socket inside the rendezvous root (QOR_TEST_RENDEZVOUS_ROOT or /tmp) for the current user, creates the
private directory, prints "READY" and then one line per event on standard output. MODE decides the answer to a
subscription (and to a request for a private channel, which is not printed): "ok" (status 0), "short" (31 bytes),
"badcode" (code 3), "status1" (status 1) or "silent" (none); "deaf" answers the first request for a private
channel (as "ok") and then never reads the bus again, so that its queue fills.
Messages from a subscriber are printed as "MESSAGE <target type> <target id> <body hex>", video attach requests as
"ATTACH"; an attach is answered as the last "attach" command says (at first: status -1, no descriptor).
Commands on standard input: "send TYPE ID HEX" sends a message to the last subscriber, "raw HEX" sends bytes as
they are, "attach STATUS CODE SIZE [PATH...]" makes the answer to the next attach requests a reply with that status
and code, cut to SIZE bytes, carrying descriptors of the files at PATH (opened for reading and writing, without
blocking), "attach silent" leaves them unanswered, "quit" ends. Each command is answered with "SENT".
"""
import array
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


def answer_attach(sender):
    if attach_answer[0] == "silent":
        return
    status, code, size = (int(word) for word in attach_answer[:3])
    reply = message((fourcc("gust"), 0), (fourcc("vide"), 0), struct.pack("<Ii", code, status))[:size]
    fds = [os.open(path, os.O_RDWR | os.O_NONBLOCK) for path in attach_answer[3:]]
    try:
        rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        bus.sendmsg([reply], rights, 0, sender)
    finally:
        for fd in fds:
            os.close(fd)


attach_answer = ["-1", "2", "32"]
subscriber = None
deafened = False
while True:
    ready, _, _ = select.select([sys.stdin] if deafened else [bus, sys.stdin], [], [])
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
        elif words[0] == "attach":
            attach_answer = words[1:]
        print("SENT", flush=True)
    if bus in ready:
        data, sender = bus.recvfrom(65536)
        if len(data) < 24:
            print(f"TRUNCATED {len(data)}", flush=True)
            continue
        s_type, s_id, t_type, t_id, length, _ = struct.unpack_from("<IiIiII", data)
        body = data[24:24 + length]
        if t_type == fourcc("subs"):
            code, e_type, e_id = struct.unpack_from("<IIi", body)
            subscriber = sender
            # A request for a private channel is answered as a bus that does not know it answers it (as a
            # subscription, without a channel), and not printed: the client stays on its socket.
            if code != 3:
                print(f"SUBSCRIBE {struct.pack('>I', e_type).decode()} {e_id}", flush=True)
            reply_source, reply_target = (fourcc("gust"), 0), (fourcc("subs"), 0)
            if mode == "deaf" and code == 3:
                deafened = True
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 0)), sender)
            elif mode == "ok":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 0)), sender)
            elif mode == "short":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 0))[:31], sender)
            elif mode == "badcode":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 3, 0)), sender)
            elif mode == "status1":
                bus.sendto(message(reply_source, reply_target, struct.pack("<II", 2, 1)), sender)
        elif t_type == fourcc("vide"):
            print("ATTACH", flush=True)
            answer_attach(sender)
        else:
            name = struct.pack(">I", t_type).decode(errors="replace")
            print(f"MESSAGE {name} {t_id} {body.hex()}", flush=True)
os.unlink(bus_path)
