"""A remote-sensor device, written from the wire format's tables: the datagrams a phone sends and the ModeNotify it
receives, all fields big-endian behind the 8-byte header "PLVN" + message type."""

import socket
import struct

MAGIC = b"PLVN"
CONNECT, DISCONNECT, INPUT, MODE_NOTIFY, MODE_ACK = 1, 2, 3, 4, 5
BUTTONS = "udlrABCDEFGH"  # controller bits 0 to 11


def header(message_type):
    return MAGIC + struct.pack(">I", message_type)


def connect_message():
    return header(CONNECT)


def disconnect_message():
    return header(DISCONNECT)


def mode_ack_message(sequence):
    return header(MODE_ACK) + struct.pack(">I", sequence)


def input_message(sequence, cursor=(0, 0, 0, 0), touch_sequence=0, touches=(), accelerometer=None, buttons="",
                  keyboard=(0, 0), special=(0, 0)):
    """cursor: (type, dx, dy, dz in thousandths); touches: up to four (state, x, y) in thousandths; accelerometer:
    (x, y, z) in thousandths or None; buttons: the held buttons' letters; keyboard and special: (sequence, value)."""
    body = struct.pack(">IHhhhI", sequence, *cursor, touch_sequence)
    points = list(touches) + [(0, 0, 0)] * (4 - len(touches))
    for state, x, y in points:
        body += struct.pack(">HHHH", state, x, y, 0)
    flag, values = (1, accelerometer) if accelerometer is not None else (0, (0, 0, 0))
    body += struct.pack(">Hhhh", flag, *values)
    bits = sum(1 << BUTTONS.index(b) for b in buttons)
    body += struct.pack(">IIIII", bits, keyboard[0], keyboard[1], special[0], special[1])
    message = header(INPUT) + body
    assert len(message) == 84
    return message


def parse_mode_notify(datagram):
    """(notify sequence, mode version, text) of a ModeNotify, checking its layout."""
    assert len(datagram) == 276, len(datagram)
    magic, message_type, sequence, version, length = struct.unpack(">4sIIIH", datagram[:18])
    assert magic == MAGIC and message_type == MODE_NOTIFY, datagram[:8]
    assert length <= 256
    text, padding = datagram[18:18 + length], datagram[18 + length:]
    assert padding == b"\0" * len(padding), padding
    return sequence, version, text.decode("utf-8", "replace")


class Device:
    """A phone on a UDP socket of its own, talking to the server at (host, port)."""

    def __init__(self, host, port, bind_address="127.0.0.1"):
        self.server = (host, port)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((bind_address, 0))
        self.sequence = 0
        self.acks = 0
        self.state = {}

    def address(self):
        return "%s:%d" % self.socket.getsockname()

    def send(self, datagram):
        self.socket.sendto(datagram, self.server)

    def connect(self):
        self.send(connect_message())

    def disconnect(self):
        self.send(disconnect_message())

    def input(self, **fields):
        self.sequence += 1
        self.send(input_message(self.sequence, **fields))

    def update(self, **fields):
        """Sends an Input with the device's whole state: the fields given replace the ones sent before."""
        self.state.update(fields)
        self.input(**self.state)

    def ack(self):
        self.acks += 1
        self.send(mode_ack_message(self.acks))

    def receive_mode(self, timeout):
        self.socket.settimeout(timeout)
        data, sender = self.socket.recvfrom(2048)
        assert sender == self.server, sender
        return parse_mode_notify(data)

    def close(self):
        self.socket.close()
