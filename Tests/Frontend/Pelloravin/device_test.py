"""Devices written from the wire format's tables (pelloravin_device.py) against the library in its probe process,
over the loopback network: their datagrams must come out as the callbacks the protocol defines, and they must get
the mode text once a second.

usage: device_test.py PROBE"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pelloravin_device as plv  # noqa: E402

HANG_LIMIT = 120  # bounds a hang only
PROBE = None


class Probe:
    """The probe process and the lines it has written so far."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([PROBE, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = int(self.wait_for(lambda line: line.startswith("port "))[5:])

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, predicate, start=0):
        """The first line from index start on that satisfies predicate; fails at the probe's end or the limit."""
        deadline = time.monotonic() + HANG_LIMIT
        with self.changed:
            while True:
                for line in self.lines[start:]:
                    assert line is not None, "the probe ended:\n" + "\n".join(self.lines[:-1])
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                assert left > 0, "no such line in:\n" + "\n".join(self.lines)
                self.changed.wait(left)

    def mark(self):
        with self.changed:
            return len(self.lines)

    def events_since(self, start, count):
        """The first count callback lines (not log lines) from index start on, waiting for them."""
        is_event = lambda line: not line.startswith("log ") and not line.startswith("done ")  # noqa: E731
        deadline = time.monotonic() + HANG_LIMIT
        with self.changed:
            while True:
                events = [line for line in self.lines[start:] if line is not None and is_event(line)]
                if len(events) >= count or None in self.lines[start:] or time.monotonic() > deadline:
                    return events
                self.changed.wait(max(0.0, deadline - time.monotonic()))

    def command(self, text):
        start = self.mark()
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        self.wait_for(lambda line: line == "done " + text, start)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(HANG_LIMIT)
        self.reader.join(HANG_LIMIT)
        self.process.stdout.close()


def connect(probe, device):
    """Connects device and answers its identity from the Connect callback."""
    start = probe.mark()
    device.connect()
    line = probe.wait_for(lambda line: line.startswith("connect ") and line.endswith(" 1 " + line.split()[-1]), start)
    return int(line.split()[1])


class DeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()
        # A device that only connects: it must be closed after 20 seconds of silence, in real time. The other
        # checks run meanwhile.
        cls.silent = plv.Device("127.0.0.1", cls.probe.port)
        cls.silent_start = time.monotonic()
        cls.silent_identity = connect(cls.probe, cls.silent)

    @classmethod
    def tearDownClass(cls):
        cls.probe.stop()

    def test_input_fields_become_callbacks(self):
        probe = self.probe
        device = plv.Device("127.0.0.1", probe.port)
        i = connect(probe, device)
        start = probe.mark()
        device.input(cursor=(1, 5, -3, 0), touch_sequence=1, touches=[(1, 500, 250), (0, 900, 900)],
                     accelerometer=(100, -200, 981), buttons="uA", keyboard=(1, ord("a")), special=(1, 3))
        device.input(cursor=(2, 0, 0, 0), touch_sequence=1, buttons="A", keyboard=(1, ord("a")), special=(2, 1))
        device.input(cursor=(2, 100, 50, 0), touch_sequence=1, buttons="A", keyboard=(2, ord("Z")), special=(3, 2))
        device.input(cursor=(3, 0, 0, 500), touch_sequence=1, buttons="A", keyboard=(2, 0), special=(3, 0))
        expected = [
            "click %d 1" % i, "move %d 5.000 -3.000 0" % i,
            "touch %d 0.500,0.250,1 0.000,0.000,0 0.000,0.000,0 0.000,0.000,0" % i,
            "accel %d 0.100 0.200 0.981" % i, "controller %d u 1" % i, "controller %d A 1" % i, "key %d 61" % i,
            "special %d Home" % i,
            "click %d 0" % i, "scroll %d 0.000 0.000 0" % i, "controller %d u 0" % i, "special %d Back" % i,
            "scroll %d 100.000 50.000 1" % i, "key %d 5a" % i, "special %d Menu" % i,
            "scroll %d 0.000 0.000 2" % i, "zoom %d 0.000 0" % i, "zoom %d 0.500 1" % i,
        ]
        self.assertEqual(probe.events_since(start, len(expected)), expected)
        # Out of order: logged with its count and applied all the same.
        device.sequence = 1
        start = probe.mark()
        device.input(cursor=(3, 0, 0, 0), touch_sequence=1, buttons="A", keyboard=(3, ord("q")))
        probe.wait_for(lambda line: line == "log Detected Input packet loss with peer %s, -3 packets"
                       % device.address(), start)
        self.assertEqual(probe.events_since(start, 1), ["key %d 71" % i])
        start = probe.mark()
        device.disconnect()
        probe.wait_for(lambda line: line.startswith("connect %d 0 " % i), start)
        device.close()

    def test_mode_text_once_a_second(self):
        probe = self.probe
        device = plv.Device("127.0.0.1", probe.port)
        connect(probe, device)
        sequence, version, text = device.receive_mode(HANG_LIMIT)
        self.assertEqual((version, text), (2, "Default"))
        device.ack()
        probe.command("mode Mode text\tone")
        # The notifications that follow carry consecutive sequences; the first after the change the new text, with
        # the version one higher (one already on its way may still carry the old text).
        for _ in range(3):
            following = device.receive_mode(HANG_LIMIT)
            self.assertEqual(following[0], sequence + 1)
            sequence = following[0]
            device.ack()
            if following[2] != "Default":
                break
        self.assertEqual(following[1:], (3, "Mode text\tone"))
        following = device.receive_mode(HANG_LIMIT)
        self.assertEqual(following, (sequence + 1, 3, "Mode text\tone"))
        device.disconnect()
        device.close()

    def test_out_of_range_beacon_settings_fall_back_to_the_defaults(self):
        for port, interval in [(0, 99), (65536, -1), (-5, 0)]:
            probe = Probe("--beacon-port", str(port), "--interval", str(interval))
            try:
                lines = [line for line in probe.lines if line is not None]
                self.assertIn("log Invalid beacon port %d, using 10505" % port, lines)
                self.assertIn("log Invalid beacon interval %d ms, using 5000" % interval, lines)
                self.assertTrue(any(line.startswith("log Beacon port 10505, interval 5000, host name ")
                                    for line in lines), lines)
            finally:
                probe.stop()
        probe = Probe("--beacon-port", "65535", "--interval", "100")
        try:
            self.assertFalse([line for line in probe.lines if line is not None and "Invalid" in line])
        finally:
            probe.stop()

    def test_zz_silent_device_closes_after_twenty_seconds(self):
        probe = self.probe
        line = probe.wait_for(lambda line: line.startswith("connect %d 0 " % self.silent_identity))
        elapsed = time.monotonic() - self.silent_start
        self.assertGreaterEqual(elapsed, 20.0, line)
        probe.wait_for(lambda line: line == "log Closing connection with peer %s" % self.silent.address())
        self.silent.close()


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
