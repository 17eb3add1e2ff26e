# A DNS server on 127.0.0.1 port 53 that knows one name: A queries for it get the given address, every other
# query an empty answer. Prints "ready" once it listens and one line per query it answers.
import socket
import struct
import sys

name, address = sys.argv[1].lower().rstrip("."), sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    query, peer = server.recvfrom(512)
    ident, flags, count = struct.unpack("!HHH", query[:6])
    labels, offset = [], 12
    while query[offset]:
        length = query[offset]
        labels.append(query[offset + 1:offset + 1 + length].decode())
        offset += 1 + length
    question_end = offset + 5
    qtype = struct.unpack("!H", query[offset + 1:offset + 3])[0]
    asked = ".".join(labels).lower()
    answers = b""
    if asked == name and qtype == 1:
        answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1 if answers else 0, 0, 0)
    server.sendto(header + query[12:question_end] + answers, peer)
    print(f"query {asked} {qtype}", flush=True)
