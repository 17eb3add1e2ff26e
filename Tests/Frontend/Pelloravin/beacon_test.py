"""The beacon as the network sees it: in a user and network namespace of its own, with two TAP devices up on
different subnets, one down, a TUN device (point-to-point) and loopback, every frame the host sends out of a TAP is
read from that TAP's own descriptor. Each up TAP must carry exactly one beacon per send, from its address to
255.255.255.255 and the beacon port, with the exact text; nothing goes out of the others. The host name and device
type carry "|", a line feed and a control character, which must arrive as "_".

usage: in_network_namespace.py --uts beacon_test.py PROBE   (exits 77, skipped, without a TUN device)"""

import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

HANG_LIMIT = 120  # bounds a hang only
SKIPPED = 77
BEACON_PORT = 10999
HOST_NAME = "desk|top\nbox"
DEVICE_TYPE = "Phone|Type\x01"
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_TAP, IFF_NO_PI = 0x0001, 0x0002, 0x1000
SO_TIMESTAMPNS = 35
PROBE = None


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


def open_tun(name, flags):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), flags | IFF_NO_PI))
    return fd


def udp_datagrams(frame, ethernet):
    """(source, destination, destination port, payload) of an IPv4 UDP packet in frame, else None."""
    if ethernet:
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            return None
        frame = frame[14:]
    if len(frame) < 28 or frame[0] >> 4 != 4 or frame[9] != 17:
        return None
    header = (frame[0] & 0x0F) * 4
    source, destination = socket.inet_ntoa(frame[12:16]), socket.inet_ntoa(frame[16:20])
    port, length = struct.unpack(">2xHH", frame[header:header + 6])
    return source, destination, port, frame[header + 8:header + length]


def drain(fd, ethernet):
    """Every beacon-port datagram the descriptor holds now."""
    found = []
    while True:
        try:
            frame = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            return found
        datagram = udp_datagrams(frame, ethernet)
        if datagram is not None and datagram[2] == BEACON_PORT:
            found.append(datagram)


class BeaconTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        socket.sethostname(HOST_NAME)
        cls.taps = {}
        for name, address, up in [("plvtap0", "10.91.1.1/24", True), ("plvtap1", "10.92.2.1/24", True),
                                  ("plvtap2", "10.93.3.1/24", False)]:
            cls.taps[name] = open_tun(name, IFF_TAP)
            ip("addr", "add", address, "broadcast", "+", "dev", name)
            if up:
                ip("link", "set", name, "up")
        cls.tun = open_tun("plvtun0", IFF_TUN)
        ip("addr", "add", "10.94.4.1", "peer", "10.94.4.2", "dev", "plvtun0")
        ip("link", "set", "plvtun0", "up")
        cls.loopback = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        cls.loopback.bind(("lo", 0))
        cls.loopback.setblocking(False)
        # The kernel's time stamps of the frames leaving plvtap0. Asked for long before they are read: the kernel
        # turns stamping at transmit on later, from a work queue, and a frame sent before that is stamped when it is
        # read, so two frames read together would look a few microseconds apart.
        cls.stamps = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        cls.stamps.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        cls.stamps.bind(("plvtap0", 0))

    @classmethod
    def tearDownClass(cls):
        cls.loopback.close()
        cls.stamps.close()

    def drain_all(self):
        found = {name: drain(fd, True) for name, fd in self.taps.items()}
        found["plvtun0"] = drain(self.tun, False)
        found["lo"] = []
        while True:
            try:
                frame = self.loopback.recv(65536)
            except BlockingIOError:
                break
            datagram = udp_datagrams(frame, True)
            if datagram is not None and datagram[2] == BEACON_PORT:
                found["lo"].append(datagram)
        return found

    def test_one_beacon_per_up_tap_per_send(self):
        self.drain_all()
        run = subprocess.run([PROBE, "--send-beacons", "3", "--beacon-port", str(BEACON_PORT), "--device-type",
                              DEVICE_TYPE], capture_output=True, text=True, timeout=HANG_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "sent\n")  # nothing logged: no failure on any interface
        text = b"Beacon-v1|desk_top_box|Phone_Type_\nPelloravin-v2|4242\n"
        found = self.drain_all()
        self.assertEqual(found["plvtap0"], [("10.91.1.1", "255.255.255.255", BEACON_PORT, text)] * 3)
        self.assertEqual(found["plvtap1"], [("10.92.2.1", "255.255.255.255", BEACON_PORT, text)] * 3)
        self.assertEqual(found["plvtap2"], [])
        self.assertEqual(found["plvtun0"], [])
        self.assertEqual(found["lo"], [])

    def test_the_beacon_thread_repeats_and_follows_the_services(self):
        self.drain_all()
        stamps = self.stamps
        stamps.setblocking(False)
        while True:
            try:
                stamps.recv(65536)
            except BlockingIOError:
                break
        probe = subprocess.Popen([PROBE, "--run-beacon", "--beacon-port", str(BEACON_PORT), "--interval", "200"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            line = ""
            while not line.startswith("port "):
                line = probe.stdout.readline()
                self.assertNotEqual(line, "", "the probe ended")
            port = int(line.split()[1])
            first_line = b"Beacon-v1|desk_top_box|Macintosh\n"
            server_line = b"Pelloravin-v2|%d\n" % port

            def next_beacons(count):
                beacons = []
                deadline = time.monotonic() + HANG_LIMIT
                while len(beacons) < count and time.monotonic() < deadline:
                    select.select([self.taps["plvtap0"]], [], [], 1.0)
                    beacons += [(time.monotonic(), d[3]) for d in drain(self.taps["plvtap0"], True)]
                self.assertGreaterEqual(len(beacons), count)
                return beacons

            # The kernel's own time stamps of the frames leaving the TAP, so that a busy test reading late cannot
            # make two beacons look close: one per interval, never a burst.
            times = []
            stamps.settimeout(HANG_LIMIT)
            while len(times) < 4:
                frame, ancillary, _, address = stamps.recvmsg(65536, 64)
                datagram = udp_datagrams(frame, True)
                # Only the frames going out: the host also delivers a copy of its broadcast to itself.
                if address[2] != socket.PACKET_OUTGOING or datagram is None or datagram[2] != BEACON_PORT:
                    continue
                self.assertEqual(datagram[3], first_line + server_line)
                for level, kind, data in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", data[:16])
                        times.append(seconds + nanoseconds / 1e9)
            for before, after in zip(times, times[1:]):
                self.assertGreaterEqual(after - before, 0.19)
            drain(self.taps["plvtap0"], True)

            def command(text):
                probe.stdin.write(text + "\n")
                probe.stdin.flush()
                while probe.stdout.readline().rstrip("\n") != "done " + text:
                    pass
                drain(self.taps["plvtap0"], True)  # a beacon built before the change may be on its way
                next_beacons(1)

            command("advertise MediaLink-v1 5555")
            self.assertEqual(next_beacons(1)[0][1], first_line + b"MediaLink-v1|5555\n" + server_line)
            command("advertise MediaLink-v1 0")
            self.assertEqual(next_beacons(1)[0][1], first_line + server_line)
        finally:
            probe.kill()
            probe.wait()
            probe.stdin.close()
            probe.stdout.close()


def main():
    global PROBE
    PROBE = os.path.abspath(sys.argv[1])
    if not os.path.exists("/dev/net/tun"):
        print("skipped: no /dev/net/tun")
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
