// The small records of the session manager shared with the control server: the start
// request and its check, the record of how the last openvpn process ended, the state the
// status operation reports (the bounded buffer of the process's recent output is in
// types_internal.h). Validate keeps no state and may run on any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/ovconfig/ovconfig.h"

namespace velmora::session {

// A session refusal is a velmora::Error with one of the codes Busy, ProfileRejected,
// BadPort, BadPassword, BadRoutes, OpenVPNUntrusted or LaunchFailed (base/error.h).

inline constexpr int64_t kMinPort = 1024;
inline constexpr int64_t kMaxPort = 65535;

// A start request as decoded from the client's line: a member that is absent, null, of
// another kind or malformed has its zero value. The profile (with its private key) and the
// password are cleared when the request goes.
struct StartRequest {
  SecretBuffer Profile;
  int64_t Port = 0;
  SecretBuffer Password;
  std::vector<std::string> Routes;
};

// A start request that passed Validate, as a start takes it; only Validate makes one. The
// profile and password are views of the caller's (no copy of a secret is made): the values
// Validate was given must outlive this.
struct CheckedStart {
  std::string_view Profile;
  uint16_t Port = 0;  // kMinPort to kMaxPort
  std::string_view Password;
  std::vector<ovconfig::RoutePrefix> Routes;  // 1 to 4, distinct, first occurrence first

 private:
  CheckedStart(std::string_view profile, uint16_t port, std::string_view password,
               std::vector<ovconfig::RoutePrefix> routes)
      : Profile(profile), Port(port), Password(password), Routes(std::move(routes)) {}
  friend Result<CheckedStart> Validate(std::string_view, int64_t, std::string_view,
                                       const std::vector<std::string>&);
};

// Checks the four values of a start request, in this order: the profile, the management
// port (1024 to 65535), the management password (32 to 128 hexadecimal digits, nothing
// else, no line feed) and the route prefixes. Gives the checked request (its routes
// normalized), or the session refusal for the first check that failed. Touches nothing.
// Cost: linear in the size of the profile.
Result<CheckedStart> Validate(std::string_view profile, int64_t port, std::string_view password,
                              const std::vector<std::string>& routes);

// How an openvpn process ended.
struct Exit {
  int Code = -1;        // the exit status, or -1 (ended by a signal, or no status known)
  std::string Signal;   // "SIGTERM", "SIGKILL", ... when a signal ended it; else empty
  std::string Stderr;   // the last output of the process (standard output and error)
  std::chrono::system_clock::time_point At;  // when the end was recorded
};

// The state of the session manager, as the status operation reports it.
struct RunState {
  bool Active = false;
  // Set only while a run is current.
  int64_t PID = 0;
  int64_t Port = 0;
  std::chrono::system_clock::time_point StartedAt{};
  // Only while no run is current: how the most recent run ended, if one has.
  std::optional<Exit> Last;
};

}  // namespace velmora::session
