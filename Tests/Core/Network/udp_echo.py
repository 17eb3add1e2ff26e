# "serve": a UDP echo server on 127.0.0.1 that prints its port once it listens. "send HOST PORT SIZE": sends one
# datagram of SIZE bytes and prints the size of the datagram that comes back if it is the same one.
import socket
import sys

if sys.argv[1] == "serve":
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    while True:
        data, peer = server.recvfrom(65535)
        server.sendto(data, peer)
else:
    host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    payload = bytes(i % 251 for i in range(size))
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(120)  # bounds a hang only, as the tests' kHangLimit does
    client.sendto(payload, (host, port))
    echoed, _ = client.recvfrom(65535)
    print(len(echoed) if echoed == payload else "different", flush=True)
