# Plausible macOS routing-socket messages, laid out as <net/route.h> and <net/if.h> of the
# macOS 12 SDK describe them (little-endian arm64).
import struct, os, sys
out=sys.argv[1]
def pad(b): return b + b"\0"*((-len(b))%4) if b else b"\0"*4
def sin(a, length=16):
    full=struct.pack("<BBH4s8x",16,2,0,bytes(a)); return pad(full[:length] if length<16 else full) if length else pad(b"")
def sin_mask(a):  # netmask, shortened the way the kernel writes it: trailing zero bytes dropped
    full=bytearray(struct.pack("<BBH4s",8,2,0,bytes(a)))
    n=len(full)
    while n>4 and full[n-1]==0: n-=1
    if n==4 and all(x==0 for x in a): n=0
    full[0]=n
    return pad(bytes(full[:n]))
def sin6(a): return pad(struct.pack("<BBHI16sI",28,30,0,0,bytes(a),0))
def sin6_mask(a):
    full=bytearray(struct.pack("<BBHI16s",24,30,0,0,bytes(a)))
    n=len(full)
    while n>8 and full[n-1]==0: n-=1
    full[0]=n
    return pad(bytes(full[:n]))
def sdl(index,name=b""):
    b=struct.pack("<BBHBBBB",0,18,index,0xff,len(name),0,0)+name
    b=b+b"\0"*max(0,20-len(b)); b=bytes([len(b)])+b[1:]; return pad(b)
def rtmsg(typ, index, flags, addrs, sas, version=5):
    body=b"".join(sas)
    hdr=struct.pack("<HBBHxxiiiiiiI",0,version,typ,index,flags,addrs,0,1,0,0,0)+b"\0"*56
    assert len(hdr)==92
    m=hdr+body
    return struct.pack("<H",len(m))+m[2:]
def ifam(typ, index, addrs, sas):
    body=b"".join(sas)
    hdr=struct.pack("<HBBiiHxxi",0,5,typ,addrs,0,index,0); assert len(hdr)==20
    m=hdr+body
    return struct.pack("<H",len(m))+m[2:]
RTF_UP,RTF_GATEWAY,RTF_HOST,RTF_STATIC=1,2,4,0x800
DST,GW,MASK,IFP,IFA,BRD=1,2,4,0x10,0x20,0x80
ip=lambda s: bytes(int(x) for x in s.split("."))
def ip6(s):
    import ipaddress; return ipaddress.IPv6Address(s).packed
files={
 "add-half.bin": rtmsg(1,9,RTF_UP|RTF_GATEWAY|RTF_STATIC,DST|GW|MASK,[sin(ip("0.0.0.0")),sin(ip("10.201.0.1")),sin_mask(ip("128.0.0.0"))]),
 "add-masked.bin": rtmsg(1,9,RTF_UP|RTF_GATEWAY|RTF_STATIC,DST|GW|MASK,[sin(ip("10.9.3.0")),sin(ip("10.201.0.1")),sin_mask(ip("128.0.0.0"))]),
 "add-requested.bin": rtmsg(1,9,RTF_UP|RTF_GATEWAY|RTF_STATIC,DST|GW|MASK,[sin(ip("10.9.3.0")),sin(ip("10.201.0.1")),sin_mask(ip("255.255.255.0"))]),
 "add-host-link.bin": rtmsg(1,0,RTF_UP|RTF_HOST,DST|GW,[sin(ip("1.1.1.1")),sdl(9,b"utun3")]),
 "add-lan.bin": rtmsg(1,4,RTF_UP|RTF_GATEWAY|RTF_STATIC,DST|GW|MASK,[sin(ip("10.9.3.0")),sin(ip("192.0.2.1")),sin_mask(ip("255.255.255.0"))]),
 "add6.bin": rtmsg(1,9,RTF_UP|RTF_STATIC,DST|GW|MASK,[sin6(ip6("2001:db8:99::")),sdl(9,b"utun3"),sin6_mask(ip6("ffff:ffff:ffff::"))]),
 "newaddr-wide.bin": ifam(0xc,9,MASK|IFP|IFA|BRD,[sin_mask(ip("128.0.0.0")),sdl(9,b"utun3"),sin(ip("198.51.100.2")),sin(ip("198.51.100.2"))]),
 "newaddr-peer.bin": ifam(0xc,9,MASK|IFP|IFA|BRD,[sin_mask(ip("255.255.255.255")),sdl(9,b"utun3"),sin(ip("10.9.3.2")),sin(ip("1.1.1.1"))]),
 "newaddr6.bin": ifam(0xc,9,MASK|IFP|IFA,[sin6_mask(ip6("ffff:ffff:ffff:ffff::")),sdl(9,b"utun3"),sin6(ip6("2001:4860:4860::2"))]),
 "old-version.bin": rtmsg(1,9,RTF_UP,DST|MASK,[sin(ip("0.0.0.0")),sin_mask(ip("0.0.0.0"))],version=4),
 "ifinfo.bin": struct.pack("<HBBiiH",112,5,0xe,0,0x8051,9)+b"\0"*(112-14),
}
files["dump.bin"]=(rtmsg(4,4,RTF_UP|RTF_GATEWAY,DST|GW|MASK,[sin(ip("0.0.0.0")),sin(ip("192.0.2.1")),sin_mask(ip("0.0.0.0"))])
  + rtmsg(4,9,RTF_UP,DST|GW|MASK,[sin(ip("10.201.0.0")),sdl(9,b"utun3"),sin_mask(ip("255.255.255.0"))])
  + files["ifinfo.bin"] + files["newaddr-wide.bin"])
for n,b in files.items(): open(os.path.join(out,n),"wb").write(b)
print(sorted(files))
