# Sends malformed and fuzzed frames from the guest's link to the network stack behind it. Every frame is aimed at
# the stack's own addresses (10.0.2.2, 10.0.2.3), which it serves from this machine's loopback only. Prints the
# number of frames sent.
import logging
import random
import sys

logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.all import ARP, BOOTP, ICMP, IP, TCP, UDP, Ether, Raw, fuzz, get_if_hwaddr, sendp  # noqa: E402

interface, gateway_mac = sys.argv[1], sys.argv[2]
guest, host, dns = "10.0.2.15", "10.0.2.2", "10.0.2.3"


def eth(kind=0x0800):
    return Ether(src=get_if_hwaddr(interface), dst=gateway_mac, type=kind)


def to_host(**fields):
    return eth() / IP(src=guest, dst=host, **fields)


crafted = [
    eth(),  # an Ethernet header and nothing after it
    eth() / Raw(bytes(IP(src=guest, dst=host))[:10]),  # IPv4 header cut short
    to_host(ihl=2) / UDP(dport=9),  # header length below the minimum
    to_host(ihl=15) / Raw(b"x" * 4),  # header length beyond the packet
    to_host(len=65535) / UDP(dport=9),  # total length beyond the frame
    to_host(len=21) / TCP(dport=80),  # total length inside the header
    to_host(version=6) / UDP(dport=9),
    to_host(proto=253) / Raw(b"x"),
    # Header options as the header length counts them: a timestamp of length 0, a source route longer than the header.
    to_host(ihl=6, proto=1) / Raw(b"\x44\x00\x05\x00" + bytes(ICMP())),
    to_host(ihl=6, proto=17) / Raw(b"\x83\x27\x04\x00" + bytes(UDP(dport=9))),
    to_host(flags="MF", frag=0, id=7) / UDP(dport=9) / Raw(b"a" * 64),
    to_host(frag=8189, id=7) / Raw(b"b" * 64),  # a fragment that ends past 64 KiB
    to_host(flags="MF", frag=1, id=8) / Raw(b"c" * 64),
    to_host(frag=2, id=8) / Raw(b"d" * 8),  # overlaps the one before
    to_host() / TCP(dport=80, flags="S", dataofs=15),  # data offset beyond the segment
    to_host() / TCP(dport=80, flags="S", dataofs=1),  # data offset inside the header
    to_host() / TCP(dport=80, flags="S", dataofs=6) / Raw(b"\x02\x00\x00\x00"),  # option of length 0
    to_host() / TCP(dport=80, flags="S", dataofs=6) / Raw(b"\x02\xff\x05\xb4"),  # option past the header
    to_host() / UDP(dport=9, len=4),
    to_host() / UDP(dport=9, len=60000) / Raw(b"u"),
    to_host() / ICMP(type=8) / Raw(b""),
    to_host() / ICMP(type=3, code=1) / Raw(bytes(IP(src=host, dst=guest))[:8]),  # error quoting a cut header
    eth() / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67)
    / BOOTP(chaddr=b"\x02\x00\x00\x00\x00\x01") / Raw(b"\x63\x82\x53\x63\x35\xff\x01"),  # DHCP option overrun
    eth() / IP(src=guest, dst=dns) / UDP(dport=53) / Raw(b"\x00" * 3),
    eth() / IP(src=guest, dst=dns) / UDP(dport=53)
    / Raw(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01"),  # name pointing at itself
    eth(0x0806) / Raw(b"\x00\x01\x08\x00\xff\xff\x00\x01"),  # ARP cut short, absurd lengths
    eth(0x0806) / ARP(op=1, hwlen=255, plen=255, psrc=guest, pdst=host),
    eth(0x86DD) / Raw(b"\x60" + b"\x00" * 10),  # IPv6 header cut short
    to_host() / UDP(dport=9) / Raw(b"z" * 8000),  # far beyond the link's MTU
    eth() / IP(src=host, dst=host) / TCP(dport=80, flags="S"),  # the stack's own address as source
]

random.seed(20240611)


def noise(most):
    return bytes(random.randrange(256) for _ in range(random.randrange(most)))


fuzzed = []
for _ in range(100):
    fuzzed.append(fuzz(to_host() / TCP(dport=80)))
    fuzzed.append(fuzz(to_host() / UDP(dport=9)))
    fuzzed.append(fuzz(to_host() / ICMP()))
    fuzzed.append(fuzz(eth(0x0806) / ARP(psrc=guest, pdst=host)))
    fuzzed.append(eth() / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) / fuzz(BOOTP())
                  / Raw(b"\x63\x82\x53\x63" + noise(64)))
    fuzzed.append(eth() / IP(src=guest, dst=dns) / UDP(dport=53) / Raw(noise(64)))
    # Fragments of four datagrams at random places: gaps, overlaps, repeats and ends past 64 KiB.
    fuzzed.append(to_host(flags=random.choice(["MF", 0]), frag=random.randrange(8192), id=random.randrange(4), proto=17)
                  / Raw(b"f" * 8 * random.randrange(1, 75)))

frames = [bytes(frame) for frame in crafted + fuzzed]
sendp([Raw(frame) for frame in frames], iface=interface, verbose=False)
print(len(frames), flush=True)
