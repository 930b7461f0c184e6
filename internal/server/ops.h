// The control protocol's wire records and the helpers that decode a request line and
// encode a response line. One request line and one response line per connection; the
// records belong to one connection handler at a time. Every function here is pure (no
// shared state) and safe from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::server {

// The protocol number announced in every hello.
inline constexpr int kProtocolVersion = 1;

// Error codes a client can receive besides the session codes.
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kOverloaded = "overloaded";
inline constexpr std::string_view kBadRequest = "bad-request";
inline constexpr std::string_view kUnknownOp = "unknown-op";
inline constexpr std::string_view kInternal = "internal";

// Sent instead of a response that could not be encoded.
inline constexpr std::string_view kInternalLine = "{\"ok\":false,\"code\":\"internal\"}\n";

// One request. The four start members keep the raw JSON text of their value (empty when
// absent) and are decoded only by the operation that needs them, with field. The profile
// (with its private key) and the password are cleared when the request goes.
struct request {
  std::string Op;
  SecretBuffer Profile;
  std::string Port;
  SecretBuffer Password;
  std::string Routes;
};

struct helloResp {
  bool OK = true;
  int64_t Protocol = kProtocolVersion;
  std::string Version;
  std::string OpenVPN;
  bool Active = false;
};

struct exitResp {
  int64_t Code = -1;
  std::string Signal;
  std::string Stderr;
  std::string At;
};

// PID, Port and StartedAt are written only when not zero/empty, LastExit only when present.
struct statusResp {
  bool OK = true;
  bool Active = false;
  int64_t PID = 0;
  int64_t Port = 0;
  std::string StartedAt;
  std::optional<exitResp> LastExit;
};

// attached is never written: it tells the connection handler that the session manager has
// taken the connection over.
struct startResp {
  bool OK = true;
  int64_t PID = 0;
  bool attached = false;
};

struct stopResp {
  bool OK = true;
  bool WasActive = false;
};

// Error is written only when not empty.
struct errResp {
  bool OK = false;
  std::string Code;
  std::string Error;
};

// Every answer a client can receive is exactly one of these.
using Response = std::variant<helloResp, statusResp, startResp, stopResp, errResp>;

// An errResp with that code and message (empty: no "error" member).
errResp fail(std::string_view code, std::string_view msg = {});

// The time in UTC as "2026-12-15T15:18:45Z": whole seconds, the fraction dropped.
std::string iso(std::chrono::system_clock::time_point t);

// Decodes a raw member's JSON text as the wanted kind: std::string or SecretBuffer (a JSON string),
// int64_t (an integer literal without fraction or exponent, in the signed 64-bit range) or
// std::vector<std::string> (an array of strings only). Anything else -- empty text, null,
// another kind, trailing bytes, a malformed value -- gives the kind's zero value. Linear in
// the raw text.
template <typename T>
T field(std::string_view raw);
template <>
std::string field<std::string>(std::string_view raw);
// As std::string, into storage that is cleared when it goes: for the profile and password.
template <>
SecretBuffer field<SecretBuffer>(std::string_view raw);
template <>
int64_t field<int64_t>(std::string_view raw);
template <>
std::vector<std::string> field<std::vector<std::string>>(std::string_view raw);

// Decodes one request line (without its line feed): exactly one JSON value and only
// whitespace after it; an object (or null, giving an empty request); member names matched
// ignoring case, the last occurrence winning, unknown members ignored; "op" a string or
// null; nesting at most 10000 levels. Malformed UTF-8 in strings becomes U+FFFD. Any
// failure means "bad-request". Linear in the line.
Result<request> decodeRequest(std::string_view line);

// The response as one compact JSON line with its line feed; fails only when the
// encoding itself fails (e.g. out of memory).
Result<std::string> encodeResponse(const Response& r);

// encodeResponse, or kInternalLine when it fails.
std::string responseLine(const Response& r);

}  // namespace velmora::server
