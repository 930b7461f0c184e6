#!/usr/bin/env python3
"""Captures the rtnetlink fixtures of this directory from the running kernel.

Run as root from the source tree:  sudo python3 internal/routeguard/testdata/linux/capture.py
It makes a scratch network namespace, builds there a tunnel device, a LAN (a veth pair)
and the routes the guard judges with `ip`, and writes each message the kernel sends (on
its route, address and link groups, as answers to dumps and to route lookups) into a .bin
file next to this script. Nothing outside the namespace is touched; it is deleted at the
end. The interface indexes of the capture are printed (the tests name them).
"""

import fcntl
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NS = "velmora-capture-%d" % os.getpid()

NLMSG_ERROR, NLMSG_DONE = 2, 3
RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK = 16, 17, 18
RTM_NEWADDR, RTM_GETADDR = 20, 22
RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE = 24, 25, 26
NLM_F_REQUEST, NLM_F_DUMP = 1, 0x300
GROUPS = 0x1 | 0x10 | 0x40 | 0x100 | 0x400  # link, IPv4 address/route, IPv6 address/route


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def messages(data):
    off = 0
    while off + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, off)
        if length < 16 or off + length > len(data):
            break
        yield kind, data[off:off + length]
        off += (length + 3) & ~3


class Capture:
    def __init__(self):
        self.events = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
        self.events.bind((0, GROUPS))
        self.requests = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
        self.requests.bind((0, 0))
        self.seq = 0

    def drain(self):
        self.events.setblocking(False)
        try:
            while True:
                self.events.recv(65536)
        except BlockingIOError:
            pass

    def after(self, *args):
        """Runs ip with args; gives the messages the kernel announced within 300 ms."""
        self.drain()
        ip(*args)
        out = []
        deadline = time.time() + 0.3
        while time.time() < deadline:
            self.events.settimeout(max(0.01, deadline - time.time()))
            try:
                out.extend(messages(self.events.recv(65536)))
            except (socket.timeout, BlockingIOError):
                break
        return out

    def request(self, kind, flags, body):
        self.seq += 1
        msg = struct.pack("=IHHII", 16 + len(body), kind, NLM_F_REQUEST | flags, self.seq, 0) + body
        self.requests.send(msg)
        return self.seq

    def dump(self, kind, body):
        seq = self.request(kind, NLM_F_DUMP, body)
        out = b""
        while True:
            for k, m in messages(self.requests.recv(65536)):
                if struct.unpack_from("=I", m, 8)[0] != seq:
                    continue
                if k == NLMSG_DONE:
                    return out
                out += m + b"\0" * (((len(m) + 3) & ~3) - len(m))

    def lookup(self, dst):
        body = struct.pack("=BBBBBBBBI", socket.AF_INET, 32, 0, 0, 0, 0, 0, 0, 0)
        attr = struct.pack("=HH", 8, 1) + socket.inet_aton(dst)
        seq = self.request(RTM_GETROUTE, 0, body + attr)
        while True:
            for _, m in messages(self.requests.recv(65536)):
                if struct.unpack_from("=I", m, 8)[0] == seq:
                    return m


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    print("%-24s %4d bytes" % (name, len(data)))


def first(msgs, kind, pred=lambda m: True):
    for k, m in msgs:
        if k == kind and pred(m):
            return m
    raise SystemExit("no message of type %d" % kind)


def rtm_type(m):
    return m[16 + 7]


def rtm_family(m):
    return m[16]


def inside():
    c = Capture()
    ip("link", "set", "lo", "up")
    # The tunnel as openvpn holds it: a tun descriptor attached, so the device has a carrier.
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, 0x400454ca, struct.pack("16sH", b"velmora-tun", 0x0001 | 0x1000))  # TUNSETIFF
    ip("link", "add", "lan0", "type", "veth", "peer", "name", "lan1")
    ip("link", "set", "lan1", "up")
    ip("addr", "add", "192.0.2.2/24", "dev", "lan0")
    ip("link", "set", "lan0", "up")
    for name in ("lo", "velmora-tun", "lan0", "lan1"):
        print("index of %-12s %d" % (name, socket.if_nametoindex(name)))

    up = c.after("link", "set", "velmora-tun", "up")
    save("link-tun.bin", first(up, RTM_NEWLINK))
    save("route6-multicast.bin",
         first(up, RTM_NEWROUTE, lambda m: rtm_family(m) == socket.AF_INET6 and rtm_type(m) == 5))

    subnet = c.after("addr", "add", "10.201.0.2/24", "dev", "velmora-tun")
    save("addr-subnet.bin", first(subnet, RTM_NEWADDR))
    save("route-local.bin", first(subnet, RTM_NEWROUTE, lambda m: rtm_type(m) == 2))
    save("route-subnet.bin", first(subnet, RTM_NEWROUTE, lambda m: rtm_type(m) == 1))

    save("route-reject.bin", first(c.after("route", "add", "unreachable", "10.9.3.0/24", "proto", "86",
                                           "metric", "2147483647"), RTM_NEWROUTE))
    save("lookup-unreachable.bin", c.lookup("10.9.3.1"))
    save("route-tunnel.bin", first(c.after("route", "add", "10.9.3.0/24", "dev", "velmora-tun", "proto",
                                           "86", "metric", "10", "scope", "link"), RTM_NEWROUTE))
    save("lookup-tunnel.bin", c.lookup("10.9.3.1"))

    save("route-def1-half.bin", first(c.after("route", "add", "0.0.0.0/1", "via", "10.201.0.1",
                                              "dev", "velmora-tun"), RTM_NEWROUTE))
    save("route-multipath.bin", first(c.after("route", "add", "10.9.4.0/24", "nexthop", "dev",
                                              "velmora-tun", "nexthop", "via", "192.0.2.1", "dev",
                                              "lan0"), RTM_NEWROUTE))
    save("route-table100.bin", first(c.after("route", "add", "10.9.3.128/25", "via", "192.0.2.1",
                                             "dev", "lan0", "table", "100"), RTM_NEWROUTE))
    ip("route", "add", "10.9.5.0/24", "via", "192.0.2.1", "dev", "lan0", "table", "100")
    ip("rule", "add", "to", "10.9.5.0/24", "lookup", "100", "pref", "100")
    save("lookup-lan.bin", c.lookup("10.9.5.1"))

    save("dump-links.bin", c.dump(RTM_GETLINK, struct.pack("=BxHiII", 0, 0, 0, 0, 0)))
    save("dump-addrs.bin", c.dump(RTM_GETADDR, struct.pack("=BBBBI", 0, 0, 0, 0, 0)))
    save("dump-routes.bin", c.dump(RTM_GETROUTE, struct.pack("=BBBBBBBBI", 0, 0, 0, 0, 0, 0, 0, 0, 0)))

    save("route-deleted.bin", first(c.after("route", "del", "0.0.0.0/1", "via", "10.201.0.1",
                                            "dev", "velmora-tun"), RTM_DELROUTE))
    save("addr-wide.bin", first(c.after("addr", "add", "198.51.100.2/1", "dev", "velmora-tun"),
                                RTM_NEWADDR))
    save("addr-peer.bin", first(c.after("addr", "add", "10.9.3.2", "peer", "192.0.2.1", "dev",
                                        "velmora-tun"), RTM_NEWADDR))
    save("addr6-global.bin", first(c.after("addr", "add", "2001:db8:99::2/64", "dev", "velmora-tun",
                                           "nodad"), RTM_NEWADDR))
    save("link-gone.bin", first(c.after("link", "delete", "lan0"), RTM_DELLINK))
    os.close(tun)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside()
        return
    if os.geteuid() != 0:
        raise SystemExit("capture.py: needs root")
    ip("netns", "add", NS)
    try:
        subprocess.run(["ip", "netns", "exec", NS, sys.executable, os.path.abspath(__file__),
                        "--inside"], check=True)
    finally:
        ip("netns", "delete", NS)


if __name__ == "__main__":
    main()
