// Validator of the OpenVPN profiles a client hands over. A profile is accepted only if it
// follows one fixed template line by line (fixed directives, a checked proto, remote and
// verify-x509-name, an optional explicit-exit-notify, four inline PEM blocks), so nothing
// accepted can carry any other directive, tag or option. The first problem found is the
// only one reported.
//
// Validate is a pure function: calls may run on any number of threads at once. Its
// patterns and tables are built once, before main, and only read afterwards.
// Cost: linear in the size of the input, which is capped at kMaxBytes before any work.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::profile {

// The largest profile accepted, in bytes.
inline constexpr size_t kMaxBytes = 32768;

// A refusal. Line is the 1-based line the refusal is about, 0 when it concerns none.
struct Error {
  int Line = 0;
  std::string Msg;

  // Msg alone when Line <= 0, otherwise "строка <Line>: <Msg>".
  std::string Text() const;
};

// What an accepted profile says.
struct Info {
  std::string Proto;  // "udp" or "tcp-client"
  std::string Host;   // host name or dotted IPv4 address, as written
  int Port = 0;       // 1 to 65535
  std::string CN;     // expected name of the server certificate
  int CAs = 0;        // 1 to 4: certificates in the <ca> block
};

// Checks the profile text (bytes as received). Gives the profile's key values, or the
// first refusal.
std::expected<Info, Error> Validate(std::string_view profile);

}  // namespace velmora::profile
