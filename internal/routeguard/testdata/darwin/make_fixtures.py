#!/usr/bin/env python3
# The macOS routing tables and messages as the kernel and route(8) lay them out, for the
# decoder and builder tests: python3 make_fixtures.py DIR writes the .bin files.
#
# Shapes follow the sources of macOS 12: xnu-8019.41.5 (bsd/net/rtsock.c, route.c,
# radix.c, dlil.c, if_utun.c, bsd/netinet/in.c, in_rmx.c, in_arp.c) and
# network_cmds-606.40.2 (route.tproj/route.c), cited below as file:line. Little-endian,
# as on arm64 and x86_64; structure sizes are those of the macOS 12 SDK (rt_msghdr 92,
# if_msghdr 112, ifa_msghdr 20, sockaddr_dl 20, sockaddr_in 16, sockaddr_in6 28).
#
# Interfaces: lo0 is 1, en0 (the LAN, 192.168.1.23/24, router 192.168.1.1) is 4, and
# utun3 (openvpn's tunnel, 10.201.0.2 with peer 10.201.0.1) is 9. The helper's routes are
# those of a run for 10.9.3.0/24.
import ipaddress
import os
import struct
import sys

# <net/route.h>
RTF_UP, RTF_GATEWAY, RTF_HOST, RTF_REJECT = 0x1, 0x2, 0x4, 0x8
RTF_DONE, RTF_CLONING, RTF_LLINFO, RTF_STATIC = 0x40, 0x100, 0x400, 0x800
RTF_PROTO1, RTF_PRCLONING, RTF_WASCLONED = 0x8000, 0x10000, 0x20000
RTF_LOCAL, RTF_MULTICAST, RTF_IFSCOPE, RTF_IFREF = 0x200000, 0x800000, 0x1000000, 0x4000000
RTF_GLOBAL = 0x40000000
RTM_ADD, RTM_DELETE, RTM_GET, RTM_NEWADDR, RTM_IFINFO = 0x1, 0x2, 0x4, 0xC, 0xE
RTA_DST, RTA_GATEWAY, RTA_NETMASK, RTA_IFP, RTA_IFA, RTA_BRD = 0x1, 0x2, 0x4, 0x10, 0x20, 0x80
# <sys/socket.h>, <net/if.h>, <net/if_types.h>, <sys/errno.h>
AF_INET, AF_INET6, AF_LINK = 2, 30, 18
IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, IFF_POINTOPOINT = 0x1, 0x2, 0x8, 0x10
IFF_SMART, IFF_RUNNING, IFF_SIMPLEX, IFF_MULTICAST = 0x20, 0x40, 0x800, 0x8000
IFT_OTHER, IFT_ETHER, IFT_LOOP = 0x1, 0x6, 0x18
EPERM = 1

LO0, EN0, UTUN3 = 1, 4, 9
EN0_MAC = bytes.fromhex("a4831e6b2c01")
ROUTER_MAC = bytes.fromhex("00259c1f7e42")


def ip(s):
    return ipaddress.ip_address(s).packed


def roundup32(n):
    # rtsock.c:156-158 ROUNDUP32, route.c(8):148-149 ROUNDUP: 4-byte multiples, 4 for 0.
    return 1 + ((n - 1) | 3) if n > 0 else 4


def pad(sa):
    # rtsock.c rt_msg2:1285-1294 copies sa_len bytes and zero-fills to ROUNDUP32.
    return sa + b"\0" * (roundup32(len(sa)) - len(sa))


def sin(a):
    return struct.pack("<BBH4s8x", 16, AF_INET, 0, ip(a))


def sin6(a, scope=0):
    b = bytearray(ip(a))
    if scope:  # the interface inside a link-local address (KAME form; scope6.c:88)
        b[2:4] = struct.pack(">H", scope)
    return struct.pack("<BBHI16sI", 28, AF_INET6, 0, 0, bytes(b), 0)


def sdl(index, typ, name=b"", lladdr=b"", length=None):
    # dlil.c dlil_alloc_lladdr:7609-7617: sdl_data holds the name then the address, the
    # whole at least sizeof(sockaddr_dl) and a multiple of 4.
    data = name + lladdr
    if length is None:
        length = max(8 + len(data), 20)
        length = 1 + ((length - 1) | 3)
    b = struct.pack("<BBHBBBB", length, AF_LINK, index, typ, len(name), len(lladdr), 0) + data
    return b + b"\0" * (length - len(b))


def null_sdl(index, typ, lladdr=b""):
    # in_arp.c:904-905, 936-937 (and 970-971 for an entry): sizeof(null_sdl), index and type.
    return sdl(index, typ, b"", lladdr, length=20)


def radix_mask(family, prefixlen):
    # A route's mask as the tree keeps it: radix.c rn_addmask:532-554 sets the bytes before
    # the address (the skip) to ones and trims trailing zeros into sa_len; rtsock.c
    # rt_msg2 hands it on through rtm_scrub (route.c:743-791), which only clears the scope
    # and trims again. A mask of no bits has no length (radix.c:529-531, 545-549).
    skip, width = (4, 4) if family == AF_INET else (8, 16)
    bits = ((1 << prefixlen) - 1) << (width * 8 - prefixlen)
    m = bits.to_bytes(width, "big").rstrip(b"\0")
    if not m:
        return b""
    return bytes([skip + len(m)]) + b"\xff" * (skip - 1) + m


def addr_mask4(prefixlen):
    # An IPv4 address's netmask: in.c:706-709 (sin_len 16, AF_INET), in_socktrim at
    # in.c:1869 (in.c:326-338) shortens it to its last non-zero byte.
    m = (((1 << prefixlen) - 1) << (32 - prefixlen)).to_bytes(4, "big").rstrip(b"\0")
    return struct.pack("<BBH", 4 + len(m), AF_INET, 0) + m


def addr_mask6(prefixlen):
    # An IPv6 address's netmask in an interface listing: rtm_scrub gives it its full
    # length again for all but RTM_GET (route.c:786-789).
    bits = ((1 << prefixlen) - 1) << (128 - prefixlen)
    return struct.pack("<BBHI16sI", 28, AF_INET6, 0, 0, bits.to_bytes(16, "big"), 0)


def metrics(mtu):
    # struct rt_metrics: locks, mtu, hopcount, expire, recvpipe, sendpipe, ssthresh, rtt,
    # rttvar, pksent, state, filler[3]; 56 bytes.
    return struct.pack("<14I", 0, mtu, *([0] * 12))


def rt_msghdr(typ, index, flags, addrs, pid, seq, errno, use, mtu, body):
    hdr = struct.pack("<HBBHxxiiiiiiI", 92 + len(body), 5, typ, index, flags, addrs, pid, seq,
                      errno, use, 0) + metrics(mtu)
    assert len(hdr) == 92
    return hdr + body


def sockaddrs(slots):
    # RTAX order, each padded (rtsock.c rt_msg2:1256-1294); returns (addrs, body).
    addrs, body = 0, b""
    for bit in (RTA_DST, RTA_GATEWAY, RTA_NETMASK, 0x8, RTA_IFP, RTA_IFA, 0x40, RTA_BRD):
        if bit in slots:
            addrs |= bit
            body += pad(slots[bit])
    return addrs, body


def dump_entry(index, flags, mtu=1500, use=0, **slots):
    # rtsock.c sysctl_dumpentry:1628-1650: RTM_GET with the route's flags, its interface's
    # index, and rtm_pid, rtm_seq and rtm_errno 0; DST, GATEWAY, NETMASK (none for a host
    # route: route.c:1895-1896), GENMASK, and IFA (1632-1635).
    names = {"dst": RTA_DST, "gateway": RTA_GATEWAY, "mask": RTA_NETMASK, "ifa": RTA_IFA}
    addrs, body = sockaddrs({names[k]: v for k, v in slots.items()})
    return rt_msghdr(RTM_GET, index, flags, addrs, 0, 0, 0, use, mtu, body)


def if_data(typ, addrlen, hdrlen, mtu):
    # struct if_data: 8 bytes of type and lengths, 16 u32 from ifi_mtu, ifi_lastchange
    # (two u32), then 4 u32; 96 bytes.
    return struct.pack("<BBBBBBBB", typ, 0, 0, addrlen, hdrlen, 0, 0, 0) + \
        struct.pack("<I", mtu) + b"\0" * 60 + b"\0" * 8 + b"\0" * 16


def ifinfo(index, flags, link, data):
    # rtsock.c sysctl_iflist:1781-1804: RTM_IFINFO with the link-layer sockaddr (RTAX_IFP),
    # ifm_flags the interface's (u_short) if_flags.
    body = pad(link)
    hdr = struct.pack("<HBBiiHxx", 112 + len(body), 5, RTM_IFINFO, RTA_IFP, flags, index) + data
    assert len(hdr) == 112
    return hdr + body


def newaddr(index, ifa_flags, mask, addr, brd=None):
    # rtsock.c sysctl_iflist:1805-1860: RTM_NEWADDR with NETMASK, IFA and BRD (the
    # interface address's ifa_dstaddr: broadcast or point-to-point peer).
    slots = {RTA_NETMASK: mask, RTA_IFA: addr}
    if brd is not None:
        slots[RTA_BRD] = brd
    addrs, body = sockaddrs(slots)
    return struct.pack("<HBBiiHxxi", 20 + len(body), 5, RTM_NEWADDR, addrs, ifa_flags, index, 0) + body


utun3_link = sdl(UTUN3, IFT_OTHER, b"utun3")  # if_utun.c:1667-1672 "utun", unit 3, IFT_OTHER

# ---- NET_RT_DUMP: every route of the IPv4 and IPv6 trees (rtsock.c sysctl_rtsock:2177-2187) ----
dump = b"".join([
    # The default route configd adds (route(8) RTM_ADD: UGS), cloning by in_rmx.c:137-139,
    # RTF_GLOBAL by route.c:2402-2410; its mask has no bits, so no length.
    dump_entry(EN0, RTF_UP | RTF_GATEWAY | RTF_STATIC | RTF_PRCLONING | RTF_GLOBAL, use=812,
               dst=sin("0.0.0.0"), gateway=sin("192.168.1.1"), mask=radix_mask(AF_INET, 0),
               ifa=sin("192.168.1.23")),
    # Its scoped twin for en0 (RTF_IFSCOPE, rtsock.c:442-448): the scope is scrubbed from
    # the key and mask (route.c rtm_scrub:734-741, 774-779), so it reads as a second
    # default through en0.
    dump_entry(EN0, RTF_UP | RTF_GATEWAY | RTF_STATIC | RTF_PRCLONING | RTF_IFSCOPE | RTF_GLOBAL,
               dst=sin("0.0.0.0"), gateway=sin("192.168.1.1"), mask=radix_mask(AF_INET, 0),
               ifa=sin("192.168.1.23")),
    # The helper's lower /25 through utun3, as its RTM_ADD made it (below): the kernel keeps
    # the flags it was given (route.c:2239) and adds RTF_PRCLONING (in_rmx.c:137-139); the
    # gateway is the sockaddr_dl that was sent; rtm_index the route's interface
    # (rtsock.c:1646).
    dump_entry(UTUN3, RTF_UP | RTF_STATIC | RTF_PROTO1 | RTF_PRCLONING, use=40,
               dst=sin("10.9.3.0"), gateway=utun3_link, mask=radix_mask(AF_INET, 25),
               ifa=sin("10.201.0.2")),
    # The helper's reject route: through 127.0.0.1 its interface is lo0, which refuses
    # (if_loop.c:442-452, ENETUNREACH).
    dump_entry(LO0, RTF_UP | RTF_GATEWAY | RTF_REJECT | RTF_STATIC | RTF_PROTO1 | RTF_PRCLONING,
               mtu=16384, dst=sin("10.9.3.0"), gateway=sin("127.0.0.1"),
               mask=radix_mask(AF_INET, 24), ifa=sin("127.0.0.1")),
    # A host route cloned from the scoped default (route.c RTM_RESOLVE:2154-2195: the
    # parent's flags less cloning and static, RTF_WASCLONED, RTF_HOST, scoped to en0;
    # RTF_IFREF by route.c:3717-3727), from traffic to 10.9.3.7 before the run. Adding a
    # more specific route drops the clones under it (route.c:2444-2451, rt_fixchange
    # 2537-2610), but not one whose parent's mask is the longer key (2576-2580), as the
    # scoped default's is; it serves only lookups scoped to en0.
    dump_entry(EN0, RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_WASCLONED | RTF_IFSCOPE | RTF_IFREF |
               RTF_GLOBAL, use=3, dst=sin("10.9.3.7"), gateway=sin("192.168.1.1"),
               ifa=sin("192.168.1.23")),
    # The helper's upper /25.
    dump_entry(UTUN3, RTF_UP | RTF_STATIC | RTF_PROTO1 | RTF_PRCLONING,
               dst=sin("10.9.3.128"), gateway=utun3_link, mask=radix_mask(AF_INET, 25),
               ifa=sin("10.201.0.2")),
    # utun3's own route to its peer: in.c in_ifinit:1882-1895 adds a host route to
    # ifa_dstaddr through the address (route.c rtinit_locked:3414-3416, 3551-3552).
    dump_entry(UTUN3, RTF_UP | RTF_HOST, dst=sin("10.201.0.1"), gateway=sin("10.201.0.2"),
               ifa=sin("10.201.0.2")),
    # lo0's address: a host route to itself (in.c:1879-1881), RTF_LOCAL by in_rmx.c:160-167.
    dump_entry(LO0, RTF_UP | RTF_HOST | RTF_LOCAL, mtu=16384, dst=sin("127.0.0.1"),
               gateway=sin("127.0.0.1"), ifa=sin("127.0.0.1")),
    # en0's subnet: rtinit with RTF_UP (in.c:1747) and the address's RTF_CLONING
    # (in_arp.c:2267-2268); arp_rtrequest puts a bare sockaddr_dl as the gateway
    # (in_arp.c:930-937), netstat's "link#4".
    dump_entry(EN0, RTF_UP | RTF_CLONING, dst=sin("192.168.1.0"), gateway=null_sdl(EN0, IFT_ETHER),
               mask=radix_mask(AF_INET, 24), ifa=sin("192.168.1.23")),
    # The router's ARP entry: a clone of the subnet route with RTF_LLINFO (in_arp.c:958-987).
    dump_entry(EN0, RTF_UP | RTF_HOST | RTF_LLINFO | RTF_WASCLONED | RTF_IFSCOPE | RTF_IFREF,
               dst=sin("192.168.1.1"), gateway=null_sdl(EN0, IFT_ETHER, ROUTER_MAC),
               ifa=sin("192.168.1.23")),
    # configd's multicast route (route(8) -interface en0): RTF_MULTICAST by in_rmx.c:133-135,
    # RTF_CLONING and the bare gateway by in_arp.c:925-937.
    dump_entry(EN0, RTF_UP | RTF_STATIC | RTF_CLONING | RTF_MULTICAST, dst=sin("224.0.0.0"),
               gateway=null_sdl(EN0, IFT_ETHER), mask=radix_mask(AF_INET, 4),
               ifa=sin("192.168.1.23")),
    # utun3's IPv6 link-local prefix, scoped (the interface inside the address as well).
    dump_entry(UTUN3, RTF_UP | RTF_PRCLONING | RTF_IFSCOPE, dst=sin6("fe80::", UTUN3),
               gateway=sin6("fe80::1c:4b", UTUN3), mask=radix_mask(AF_INET6, 64),
               ifa=sin6("fe80::1c:4b", UTUN3)),
])

# ---- NET_RT_IFLIST: each interface, then its addresses (rtsock.c sysctl_iflist:1771-1862) ----
iflist = b"".join([
    ifinfo(LO0, IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST, sdl(LO0, IFT_LOOP, b"lo0"),
           if_data(IFT_LOOP, 0, 0, 16384)),
    # A loopback address is its own destination (in.c:1879-1880).
    newaddr(LO0, 0, addr_mask4(8), sin("127.0.0.1"), sin("127.0.0.1")),
    newaddr(LO0, 0, addr_mask6(128), sin6("::1")),
    ifinfo(EN0, IFF_UP | IFF_BROADCAST | IFF_SMART | IFF_RUNNING | IFF_SIMPLEX | IFF_MULTICAST,
           sdl(EN0, IFT_ETHER, b"en0", EN0_MAC), if_data(IFT_ETHER, 6, 14, 1500)),
    # On a broadcast interface RTAX_BRD is the broadcast address (in.c:1874-1878), not a peer.
    newaddr(EN0, RTF_CLONING, addr_mask4(24), sin("192.168.1.23"), sin("192.168.1.255")),
    # utun3: up, point-to-point, multicast (if_utun.c:1720, 1754), as openvpn configures it
    # ("ifconfig utun3 10.201.0.2 10.201.0.1 netmask 255.255.255.255 up").
    ifinfo(UTUN3, IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_MULTICAST, utun3_link,
           if_data(IFT_OTHER, 0, 0, 1500)),
    newaddr(UTUN3, 0, addr_mask4(32), sin("10.201.0.2"), sin("10.201.0.1")),
    newaddr(UTUN3, 0, addr_mask6(64), sin6("fe80::1c:4b", UTUN3)),
])


# ---- what route(8) writes (route.c newroute:560-766, rtmsg:1140-1209), the first message
# of its run (rtm_seq = ++seq: 1173) ----
def route8(cmd, slots, flags):
    # rtmsg: type (1156-1168), flags, RTM_VERSION, seq, addrs, zero metrics and inits,
    # rtm_index the -ifscope index, 0 here (1170-1177); rtm_pid is left 0 for the kernel
    # to fill (rtsock.c:375). NEXTADDR copies ROUNDUP(sa_len) bytes of each sockunion in
    # RTAX order (1148-1152, 1181-1186).
    addrs, body = 0, b""
    for bit in (RTA_DST, RTA_GATEWAY, RTA_NETMASK):
        if bit in slots:
            addrs |= bit
            n = roundup32(slots[bit][0])
            body += slots[bit][:n].ljust(n, b"\0")
    return rt_msghdr(cmd, 0, flags, addrs, 0, 1, 0, 0, 0, body)


def r8_dst(a):
    # getaddr(RTA_DST, "a/len"): sa_len = aflen 16, AF_INET (917-918); the address from
    # inet_makenetandmask (1002-1008, 804).
    return sin(a)


def r8_mask(prefixlen):
    # inet_makenetandmask: sin_len 16, AF_INET (805-807); mask_addr shortens sa_len to the
    # last non-zero byte (1210-1219).
    m = (((1 << prefixlen) - 1) << (32 - prefixlen)).to_bytes(4, "big")
    full = struct.pack("<BBH4s8x", 16, AF_INET, 0, m)
    n = len(full.rstrip(b"\0"))
    return bytes([n]) + full[1:]


# flags = RTF_STATIC (565); -reject RTF_REJECT (615-616); -proto1 RTF_PROTO1 (621-622);
# then RTF_UP (727) and, without -interface, RTF_GATEWAY (730-731).
REJECT_FLAGS = RTF_STATIC | RTF_REJECT | RTF_PROTO1 | RTF_UP | RTF_GATEWAY
HALF_FLAGS = RTF_STATIC | RTF_PROTO1 | RTF_UP
DELETE_FLAGS = RTF_STATIC | RTF_UP | RTF_GATEWAY

route8_msgs = {
    # route -n add -net 10.9.3.0/24 127.0.0.1 -reject -proto1
    # (the gateway by inet_aton, 1012-1016, sa_len 16)
    "route8-add-reject.bin": route8(RTM_ADD, {RTA_DST: r8_dst("10.9.3.0"), RTA_GATEWAY: sin("127.0.0.1"),
                                              RTA_NETMASK: r8_mask(24)}, REJECT_FLAGS),
    # route -n add -net 10.9.3.0/25 -interface utun3 -proto1
    # (-interface: the gateway is utun3's own sockaddr_dl from getifaddrs, 866-895)
    "route8-add-lower.bin": route8(RTM_ADD, {RTA_DST: r8_dst("10.9.3.0"), RTA_GATEWAY: utun3_link,
                                             RTA_NETMASK: r8_mask(25)}, HALF_FLAGS),
    # route -n add -net 10.9.3.128/25 -interface utun3 -proto1
    "route8-add-upper.bin": route8(RTM_ADD, {RTA_DST: r8_dst("10.9.3.128"), RTA_GATEWAY: utun3_link,
                                             RTA_NETMASK: r8_mask(25)}, HALF_FLAGS),
    # route -n delete -net 10.9.3.0/24 (no gateway: RTA_DST and RTA_NETMASK only)
    "route8-delete-reject.bin": route8(RTM_DELETE, {RTA_DST: r8_dst("10.9.3.0"), RTA_NETMASK: r8_mask(24)},
                                       DELETE_FLAGS),
    # route -n delete -net 10.9.3.0/25
    "route8-delete-lower.bin": route8(RTM_DELETE, {RTA_DST: r8_dst("10.9.3.0"), RTA_NETMASK: r8_mask(25)},
                                      DELETE_FLAGS),
    # route -n delete -net 10.9.3.128/25
    "route8-delete-upper.bin": route8(RTM_DELETE, {RTA_DST: r8_dst("10.9.3.128"), RTA_NETMASK: r8_mask(25)},
                                      DELETE_FLAGS),
}

# ---- routing socket messages as every reader of a routing socket receives them ----
def stamped(msg, flags=None, pid=None, errno=None):
    # The header fields route_output changes (rtm_flags @8, rtm_pid @16, rtm_errno @24).
    b = bytearray(msg)
    for off, v in ((8, flags), (16, pid), (24, errno)):
        if v is not None:
            b[off:off + 4] = struct.pack("<i", v)
    return bytes(b)


# openvpn's "route add -net 10.9.3.0 10.201.0.1 255.255.255.0" (pid 812), reflected: the
# kernel stamps the sender's pid (rtsock.c:375), marks it done (726-732) and hands it to
# every routing socket, unchanged otherwise (779-786): rtm_index 0, the gateway as given.
reflected_add = stamped(
    route8(RTM_ADD, {RTA_DST: r8_dst("10.9.3.0"), RTA_GATEWAY: sin("10.201.0.1"),
                     RTA_NETMASK: r8_mask(24)}, RTF_STATIC | RTF_UP | RTF_GATEWAY),
    flags=RTF_STATIC | RTF_UP | RTF_GATEWAY | RTF_DONE, pid=812)

# Any local user's RTM_ADD of 10.9.3.0/24 on en0, written with rtm_pid and rtm_seq 0: the
# socket is not privileged, so EPERM (rtsock.c:370-373) before the pid is stamped; the
# error goes into rtm_errno (729) and the message to every routing socket all the same.
reflected_eperm = stamped(
    route8(RTM_ADD, {RTA_DST: r8_dst("10.9.3.0"), RTA_GATEWAY: sin("192.168.1.99"),
                     RTA_NETMASK: r8_mask(24)}, RTF_UP | RTF_GATEWAY | RTF_STATIC),
    pid=0, errno=EPERM)
reflected_eperm = reflected_eperm[:20] + struct.pack("<i", 0) + reflected_eperm[24:]  # rtm_seq 0

# Another process's "route -n get 10.9.3.7" (pid 4242, seq 1), answered: the route's flags
# (rtsock.c:645) with RTF_DONE (731), its interface's index (610), DST, GATEWAY and, as
# route(8) asks for RTA_IFP (route.c(8):1160-1166), IFP and IFA (598-614); every routing
# socket receives the answer (785).
_addrs, _body = sockaddrs({RTA_DST: sin("10.9.3.7"), RTA_GATEWAY: sin("192.168.1.1"),
                           RTA_IFP: sdl(EN0, IFT_ETHER, b"en0", EN0_MAC),
                           RTA_IFA: sin("192.168.1.23")})
get_answer = rt_msghdr(RTM_GET, EN0, RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_WASCLONED | RTF_IFSCOPE |
                       RTF_IFREF | RTF_GLOBAL | RTF_DONE, _addrs, 4242, 1, 0, 3, 1500, _body)

# ---- single dump entries that break the run's promise, for the decisions on a Mac ----
hostile = {
    # A static route into the requested network through the LAN, as root's
    # "route add -net 10.9.3.128/26 192.168.1.99" (or a DHCP server's classless route through
    # configd) leaves it in the table: route.c:2239 keeps the flags it was given, and
    # rtm_index is en0, the gateway's interface (rtsock.c:1646).
    "entry-lan-quarter.bin": dump_entry(EN0, RTF_UP | RTF_GATEWAY | RTF_STATIC | RTF_PRCLONING,
                                        dst=sin("10.9.3.128"), gateway=sin("192.168.1.99"),
                                        mask=radix_mask(AF_INET, 26), ifa=sin("192.168.1.23")),
    # Half of everything through the tunnel, as "route add -net 0.0.0.0/1 10.201.0.1" leaves it:
    # the gateway is utun3's peer, so the route's interface is utun3.
    "entry-def1-utun.bin": dump_entry(UTUN3, RTF_UP | RTF_GATEWAY | RTF_STATIC | RTF_PRCLONING,
                                      dst=sin("0.0.0.0"), gateway=sin("10.201.0.1"),
                                      mask=radix_mask(AF_INET, 1), ifa=sin("10.201.0.2")),
}

files = {"dump.bin": dump, "iflist.bin": iflist, "reflected-add.bin": reflected_add,
         "reflected-eperm.bin": reflected_eperm, "get-answer.bin": get_answer, **route8_msgs,
         **hostile}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for old in os.listdir(out):
        if old.endswith(".bin") and old not in files:
            os.remove(os.path.join(out, old))
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(" ".join(sorted(files)))
