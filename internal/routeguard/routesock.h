// The macOS routing socket's messages as the decoder reads them (<net/route.h>, <net/if.h>
// of the macOS SDK; the same on arm64 and x86_64). source_darwin.cpp checks each value
// against the system headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::routeguard::rs {

inline constexpr uint8_t kVersion = 5;  // RTM_VERSION

inline constexpr uint8_t kAdd = 0x1;
inline constexpr uint8_t kChange = 0x3;
inline constexpr uint8_t kGet = 0x4;
inline constexpr uint8_t kNewAddr = 0xc;

// struct rt_msghdr: msglen u16 @0, version u8 @2, type u8 @3, index u16 @4, flags int @8,
// addrs int @12, ... metrics; 92 bytes.
inline constexpr size_t kRtMsgSize = 92;
inline constexpr size_t kRtIndex = 4;
inline constexpr size_t kRtFlags = 8;
inline constexpr size_t kRtAddrs = 12;
// struct ifa_msghdr: msglen, version, type, addrs int @4, flags int @8, index u16 @12,
// metric int @16; 20 bytes.
inline constexpr size_t kIfaMsgSize = 20;
inline constexpr size_t kIfaAddrs = 4;
inline constexpr size_t kIfaIndex = 12;

inline constexpr int kFlagHost = 0x4;  // RTF_HOST

// Sockaddrs follow the header in RTAX order, each padded to 4 bytes (an empty one takes 4).
inline constexpr int kDst = 0, kGateway = 1, kNetmask = 2, kIfp = 4, kIfa = 5, kBrd = 7;
inline constexpr int kMaxAddrs = 8;

inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 30;
inline constexpr uint8_t kAfLink = 18;
inline constexpr size_t kInAddrOffset = 4;   // sin_addr in sockaddr_in
inline constexpr size_t kIn6AddrOffset = 8;  // sin6_addr in sockaddr_in6
inline constexpr size_t kDlIndexOffset = 2;  // sdl_index in sockaddr_dl

}  // namespace velmora::routeguard::rs
