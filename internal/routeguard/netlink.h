// The rtnetlink ABI as the decoder reads it. Values are Linux's; source_linux.cpp checks
// each against the system headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::routeguard::nl {

inline constexpr size_t kHeaderSize = 16;    // struct nlmsghdr
inline constexpr size_t kRtmsgSize = 12;     // struct rtmsg
inline constexpr size_t kIfaddrmsgSize = 8;  // struct ifaddrmsg
inline constexpr size_t kIfinfomsgSize = 16; // struct ifinfomsg
inline constexpr size_t kAttrHeader = 4;     // struct rtattr
inline constexpr size_t kNexthopSize = 8;    // struct rtnexthop
inline constexpr uint16_t kAttrTypeMask = 0x3fff;

inline constexpr uint16_t kDone = 3;
inline constexpr uint16_t kNewLink = 16;
inline constexpr uint16_t kDelLink = 17;
inline constexpr uint16_t kNewAddr = 20;
inline constexpr uint16_t kGetAddr = 22;
inline constexpr uint16_t kNewRoute = 24;
inline constexpr uint16_t kGetRoute = 26;

inline constexpr uint8_t kAfInet = 2;
inline constexpr uint8_t kAfInet6 = 10;

inline constexpr uint16_t kRtaDst = 1;
inline constexpr uint16_t kRtaOif = 4;
inline constexpr uint16_t kRtaMultipath = 9;
inline constexpr uint16_t kIfaAddress = 1;
inline constexpr uint16_t kIfaLocal = 2;

}  // namespace velmora::routeguard::nl
