#!/usr/bin/env python3
"""A client of the service's message bus written with Python's socket module, as an outside peer for the tests.

Usage: bus_peer.py [--bind PATH | --unbound] ACTION...

The socket is bound at PATH (default: "peer-<pid>" in the rendezvous root) unless --unbound is given. The actions
run in order and print one line each where they have a result:

  connect                       connects to the bus: "CONNECTED", or "CONNECT <errno name>" (then the peer ends)
  setuid                        becomes the user "nobody" (needs root)
  subscribe TYPE ID             subscribes and waits for the answer: "SUBSCRIBED <status>"
  request TYPE ID               sends a subscribe request without waiting for an answer
  channel                       asks for a private channel: "CHANNEL <status> <descriptors>"; with one descriptor,
                                the actions after it use the channel (the socket stays open)
  channels N                    asks up to N times for a channel, keeping the granted ones open: "CHANNELS <granted>",
                                then at the first refusal "REFUSED <status> <descriptors>"; the socket stays the same
  fork                          the actions after it run in a child process, which the peer waits for
  send TYPE ID HEX              sends a message from ('host', 0) to (TYPE, ID) with the body HEX
  raw HEX                       sends HEX as one datagram
  rawfd HEX                     the same with a descriptor (/dev/null) attached
  expect N                      receives N datagrams: "MESSAGE <source> <id> <target> <id> <body hex>" each
  attach                        asks for the frame buffer: "ATTACH <status> <descriptors>", and with a descriptor
                                "PATTERN <magic> <width>x<height>x<depth> dirty=<flag> wrong=<pixels off the bars>"
  dump PATH                     asks for the frame buffer and writes the whole mapping of its descriptor to PATH:
                                "DUMPED <bytes>"
  ask                           only sends the attach request
  answer                        only waits for the attach answer (printed as for attach)
  long N                        sends a message to ('echo', 0) with a body of N zero bytes
  control OPERATION [TYPE ID COUNT SIZE]
                                sends a command to the test guest (GuestBus.h); operations: send, report,
                                framebuffer, quit
  ack                           waits for the test guest's acknowledgement: "ACK <operation> <sink messages>"
"""
import array
import errno
import mmap
import os
import pwd
import socket
import struct
import sys

HEADER = struct.Struct("<IiIiII")
OPERATIONS = {"send": 1, "report": 2, "framebuffer": 3, "quit": 4}


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


def name(code):
    return struct.pack(">I", code).decode(errors="replace")


def message(target, target_id, body):
    return HEADER.pack(fourcc("host"), 0, fourcc(target), target_id, len(body), 0) + body


def receive(sock):
    data = sock.recv(1 << 17)
    source, source_id, target, target_id, length, _ = HEADER.unpack_from(data)
    return data, source, source_id, target, target_id, data[HEADER.size:HEADER.size + length]


def ask_channel(sock):
    """Asks the bus for a private channel: the answer's status ("bad" for a malformed answer) and the descriptors
    that came with it."""
    sock.send(message("subs", 0, struct.pack("<IIi", 3, 0, 0)))
    data, fds, _, _ = socket.recv_fds(sock, 64, 4)
    code, status = struct.unpack_from("<II", data, HEADER.size)
    return (status if len(data) == 32 and code == 2 else "bad"), fds


def check_pattern(fd):
    m = mmap.mmap(fd, 0, mmap.MAP_SHARED, mmap.PROT_READ)
    magic, _, offset, mode, _, dirty = struct.unpack_from("<6I", m, 0)
    width, height, depth = mode >> 19, (mode >> 6) & 0x1FFF, mode & 0x3F

    def rgb565(r, g, b):
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)

    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
            (0, 0, 0)]
    wrong = 0
    for y in (0, height // 2, height - 1):
        for x in range(width):
            pixel, = struct.unpack_from("<H", m, offset + 2 * (y * width + x))
            wrong += pixel != rgb565(*bars[x * 8 // width])
    print(f"PATTERN {name(magic)} {width}x{height}x{depth} dirty={dirty} wrong={wrong}")


def main(args):
    root = os.environ.get("QOR_TEST_RENDEZVOUS_ROOT", "/tmp")
    login = pwd.getpwuid(os.geteuid()).pw_name
    bus_path = f"{root}/Qor-Instance-{login}-Socket"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.settimeout(120)  # bounds a hang only, as the tests' kHangLimit does
    if args and args[0] == "--unbound":
        args = args[1:]
    else:
        path = f"{root}/peer-{os.getpid()}"
        if args and args[0] == "--bind":
            path, args = args[1], args[2:]
        sock.bind(path)

    while args:
        action, args = args[0], args[1:]
        if action == "connect":
            try:
                sock.connect(bus_path)
            except OSError as error:
                print("CONNECT", errno.errorcode[error.errno])
                return
            print("CONNECTED")
        elif action == "setuid":
            nobody = pwd.getpwnam("nobody")
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
        elif action in ("subscribe", "request"):
            sock.send(message("subs", 0, struct.pack("<IIi", 1, fourcc(args[0]), int(args[1]))))
            args = args[2:]
            if action == "subscribe":
                data = sock.recv(64)
                code, status = struct.unpack_from("<II", data, HEADER.size)
                print("SUBSCRIBED", status if len(data) == 32 and code == 2 else "bad")
        elif action == "channel":
            status, fds = ask_channel(sock)
            print("CHANNEL", status, len(fds))
            if len(fds) == 1:
                plain = sock
                sock = socket.socket(fileno=fds[0])
                sock.settimeout(120)
            else:
                for fd in fds:
                    os.close(fd)
        elif action == "channels":
            granted = []
            refusal = None
            for _ in range(int(args[0])):
                status, fds = ask_channel(sock)
                if status != 0 or len(fds) != 1:
                    refusal = f"REFUSED {status} {len(fds)}"
                    for fd in fds:
                        os.close(fd)
                    break
                granted += fds
            args = args[1:]
            print("CHANNELS", len(granted))
            if refusal:
                print(refusal)
        elif action == "fork":
            sys.stdout.flush()
            child = os.fork()
            if child != 0:
                os.waitpid(child, 0)
                return
        elif action == "send":
            sock.send(message(args[0], int(args[1]), bytes.fromhex(args[2])))
            args = args[3:]
        elif action == "raw":
            sock.send(bytes.fromhex(args[0]))
            args = args[1:]
        elif action == "rawfd":
            with open("/dev/null") as null:
                sock.sendmsg([bytes.fromhex(args[0])],
                               [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [null.fileno()]))])
            args = args[1:]
        elif action == "expect":
            for _ in range(int(args[0])):
                _, source, source_id, target, target_id, body = receive(sock)
                print("MESSAGE", name(source), source_id, name(target), target_id, body.hex())
            args = args[1:]
        elif action == "long":
            sock.send(message("echo", 0, bytes(int(args[0]))))
            args = args[1:]
        elif action in ("attach", "ask", "answer"):
            if action != "answer":
                sock.send(message("vide", 0, struct.pack("<I", 1)))
            if action == "ask":
                continue
            data, fds, _, _ = socket.recv_fds(sock, 64, 4)
            code, status = struct.unpack_from("<Ii", data, HEADER.size)
            print("ATTACH", status if code == 2 else "bad", len(fds))
            for fd in fds:
                check_pattern(fd)
                os.close(fd)
        elif action == "dump":
            sock.send(message("vide", 0, struct.pack("<I", 1)))
            data, fds, _, _ = socket.recv_fds(sock, 64, 4)
            with mmap.mmap(fds[0], 0, mmap.MAP_SHARED, mmap.PROT_READ) as mapping, open(args[0], "wb") as out:
                out.write(mapping)
                print("DUMPED", len(mapping))
            os.close(fds[0])
            args = args[1:]
        elif action == "control":
            operation = OPERATIONS[args[0]]
            if operation == 1:
                body = struct.pack("<IIiII", operation, fourcc(args[1]), int(args[2]), int(args[3]), int(args[4]))
                args = args[5:]
            else:
                body = struct.pack("<IIiII", operation, 0, 0, 0, 0)
                args = args[1:]
            sock.send(message("ctrl", 0, body))
        elif action == "ack":
            _, _, _, _, _, body = receive(sock)
            operation, messages, _ = struct.unpack_from("<IIQ", body)
            print("ACK", operation, messages)
        else:
            raise SystemExit(f"unknown action {action}")
        sys.stdout.flush()


main(sys.argv[1:])
