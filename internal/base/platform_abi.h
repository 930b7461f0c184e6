// The kernels' routing messages as values: rtnetlink's (Linux, namespace nl) and the
// routing socket's and routing sysctls' (macOS, namespace rs), written out so that the route
// guard's builders and decoders build, and are tested, on every system. Each system's file
// of the platform layer checks its own against its headers (platform_linux.cpp,
// platform_darwin.cpp). Constants and plain layouts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::platform {

namespace nl {

inline constexpr size_t kHeaderSize = 16;    // struct nlmsghdr
inline constexpr size_t kErrorSize = 20;     // struct nlmsgerr, without the echoed header's body
inline constexpr size_t kRtmsgSize = 12;     // struct rtmsg
inline constexpr size_t kIfaddrmsgSize = 8;  // struct ifaddrmsg
inline constexpr size_t kIfinfomsgSize = 16; // struct ifinfomsg
inline constexpr size_t kAttrHeader = 4;     // struct rtattr
inline constexpr size_t kNexthopSize = 8;    // struct rtnexthop
inline constexpr uint16_t kAttrTypeMask = 0x3fff;
inline constexpr size_t kIfNameSize = 16;    // IFNAMSIZ

inline constexpr uint16_t kError = 2;
inline constexpr uint16_t kDone = 3;
inline constexpr uint16_t kNewLink = 16;
inline constexpr uint16_t kNewAddr = 20;
inline constexpr uint16_t kNewRoute = 24;

inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 10;

inline constexpr uint32_t kIffUp = 0x1;
inline constexpr uint32_t kRtmFCloned = 0x200;

inline constexpr uint8_t kRtnUnicast = 1;
inline constexpr uint8_t kRtnLocal = 2;
inline constexpr uint8_t kRtnBroadcast = 3;
inline constexpr uint8_t kRtnAnycast = 4;
inline constexpr uint8_t kRtnMulticast = 5;
inline constexpr uint8_t kRtnBlackhole = 6;
inline constexpr uint8_t kRtnUnreachable = 7;
inline constexpr uint8_t kRtnProhibit = 8;

inline constexpr uint16_t kRtaDst = 1;
inline constexpr uint16_t kRtaOif = 4;
inline constexpr uint16_t kRtaMultipath = 9;
inline constexpr uint16_t kRtaTable = 15;
inline constexpr uint16_t kIfaAddress = 1;
inline constexpr uint16_t kIfaLocal = 2;
inline constexpr uint16_t kIflaIfname = 3;

// What the requests use besides: their types and flags, the attributes and values they set,
// the subscription's groups.
inline constexpr uint16_t kGetLink = 18;
inline constexpr uint16_t kGetAddr = 22;
inline constexpr uint16_t kDelRoute = 25;
inline constexpr uint16_t kGetRoute = 26;

inline constexpr uint16_t kFRequest = 0x1;
inline constexpr uint16_t kFAck = 0x4;
inline constexpr uint16_t kFExcl = 0x200;
inline constexpr uint16_t kFCreate = 0x400;
inline constexpr uint16_t kFDump = 0x300;

inline constexpr uint16_t kRtaPriority = 6;
inline constexpr uint16_t kIflaExtMask = 29;
inline constexpr uint32_t kExtFilterSkipStats = 0x8;  // RTEXT_FILTER_SKIP_STATS

inline constexpr uint8_t kTableMain = 254;
inline constexpr uint8_t kScopeUniverse = 0;
inline constexpr uint8_t kScopeLink = 253;
inline constexpr uint8_t kScopeNowhere = 255;

// RTMGRP_LINK, _IPV4_IFADDR, _IPV4_ROUTE, _IPV4_RULE, _IPV6_IFADDR, _IPV6_ROUTE.
inline constexpr uint32_t kGroupLink = 0x1;
inline constexpr uint32_t kGroupIPv4Addr = 0x10;
inline constexpr uint32_t kGroupIPv4Route = 0x40;
inline constexpr uint32_t kGroupIPv4Rule = 0x80;
inline constexpr uint32_t kGroupIPv6Addr = 0x100;
inline constexpr uint32_t kGroupIPv6Route = 0x400;

// The fixed parts of the messages, laid out as the kernel's structs: nlmsghdr, rtmsg,
// ifinfomsg, ifaddrmsg, rtattr and nlmsgerr (each field at the kernel's offset).
struct Header {
  uint32_t Len = 0;
  uint16_t Type = 0, Flags = 0;
  uint32_t Seq = 0, Pid = 0;
};
struct RtMsg {
  uint8_t Family = 0, DstLen = 0, SrcLen = 0, Tos = 0, Table = 0, Protocol = 0, Scope = 0, Type = 0;
  uint32_t Flags = 0;
};
struct IfInfoMsg {
  uint8_t Family = 0, Pad = 0;
  uint16_t Type = 0;
  int32_t Index = 0;
  uint32_t Flags = 0, Change = 0;
};
struct IfAddrMsg {
  uint8_t Family = 0, PrefixLen = 0, Flags = 0, Scope = 0;
  uint32_t Index = 0;
};
struct Attr {
  uint16_t Len = 0, Type = 0;
};
struct ErrorMsg {
  int32_t Error = 0;  // 0 for an acknowledgement, else minus the errno
  Header Request;
};

// Message and attribute lengths round up to 4 bytes (NLMSG_ALIGN, RTA_ALIGN).
constexpr size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace nl

namespace rs {

inline constexpr uint8_t kVersion = 5;  // RTM_VERSION

inline constexpr uint8_t kAdd = 0x1;
inline constexpr uint8_t kDelete = 0x2;
inline constexpr uint8_t kGet = 0x4;
inline constexpr uint8_t kNewAddr = 0xc;
inline constexpr uint8_t kIfInfo = 0xe;

// struct rt_msghdr: msglen u16 @0, version u8 @2, type u8 @3, index u16 @4, flags int @8,
// addrs int @12, pid @16, seq @20, errno @24, use @28, inits u32 @32, metrics @36; 92 bytes.
inline constexpr size_t kRtMsgSize = 92;
inline constexpr size_t kRtIndex = 4;
inline constexpr size_t kRtFlags = 8;
inline constexpr size_t kRtAddrs = 12;
inline constexpr size_t kRtPid = 16;
inline constexpr size_t kRtSeq = 20;
inline constexpr size_t kRtErrno = 24;
// struct if_msghdr: msglen, version, type, addrs int @4, flags int @8, index u16 @12,
// if_data @16; 112 bytes.
inline constexpr size_t kIfMsgSize = 112;
inline constexpr size_t kIfmAddrs = 4;
inline constexpr size_t kIfmFlags = 8;
inline constexpr size_t kIfmIndex = 12;
// struct ifa_msghdr: msglen, version, type, addrs int @4, flags int @8, index u16 @12,
// metric int @16; 20 bytes.
inline constexpr size_t kIfaMsgSize = 20;
inline constexpr size_t kIfaAddrs = 4;
inline constexpr size_t kIfaIndex = 12;

inline constexpr int kFlagUp = 0x1;            // RTF_UP
inline constexpr int kFlagGateway = 0x2;       // RTF_GATEWAY
inline constexpr int kFlagHost = 0x4;          // RTF_HOST
inline constexpr int kFlagReject = 0x8;        // RTF_REJECT
inline constexpr int kFlagDone = 0x40;         // RTF_DONE
inline constexpr int kFlagLlinfo = 0x400;      // RTF_LLINFO
inline constexpr int kFlagStatic = 0x800;      // RTF_STATIC
inline constexpr int kFlagBlackhole = 0x1000;  // RTF_BLACKHOLE
inline constexpr int kFlagProto1 = 0x8000;     // RTF_PROTO1
inline constexpr int kFlagWasCloned = 0x20000; // RTF_WASCLONED
inline constexpr int kFlagLocal = 0x200000;    // RTF_LOCAL
inline constexpr int kFlagBroadcast = 0x400000;  // RTF_BROADCAST
inline constexpr int kFlagMulticast = 0x800000;  // RTF_MULTICAST

inline constexpr int kIffUp = 0x1;            // IFF_UP
inline constexpr int kIffPointToPoint = 0x10; // IFF_POINTOPOINT

// Sockaddrs follow the header in RTAX order, each padded to 4 bytes (an empty one takes 4).
inline constexpr int kDst = 0, kGateway = 1, kNetmask = 2, kIfp = 4, kIfa = 5, kBrd = 7;
inline constexpr int kMaxAddrs = 8;

inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 30;
inline constexpr uint8_t kAfLink = 18;
inline constexpr size_t kSinSize = 16;       // sizeof(sockaddr_in)
inline constexpr size_t kInAddrOffset = 4;   // sin_addr in sockaddr_in
inline constexpr size_t kIn6AddrOffset = 8;  // sin6_addr in sockaddr_in6
inline constexpr size_t kDlIndexOffset = 2;  // sdl_index in sockaddr_dl
inline constexpr size_t kDlNlenOffset = 5;   // sdl_nlen
inline constexpr size_t kDlDataOffset = 8;   // sdl_data: the name, then the address
inline constexpr size_t kSockaddrMax = 128;  // sizeof(sockaddr_storage)

// The control that connects a socket to a utun interface (its kcsi_name).
inline constexpr std::string_view kUtunControl = "com.apple.net.utun_control";

}  // namespace rs

}  // namespace velmora::platform
