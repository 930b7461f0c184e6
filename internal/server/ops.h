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

#include "internal/base/error.h"
#include "internal/contract/protocol.h"
#include "internal/session/types.h"

namespace velmora::server {

// Sent instead of a response that could not be encoded.
inline constexpr std::string_view kInternalLine = "{\"ok\":false,\"code\":\"internal\"}\n";

// The operations a request can name, decoded once from its op: the five names compared
// byte for byte; Unknown for an absent, null, empty or any other op.
enum class Op : uint8_t { Unknown, Hello, Status, Start, StartAttached, Stop };

// One request: the operation and, for Start and StartAttached, the typed start members
// (zero values for every other op, and for members that are absent, null, of another kind
// or malformed).
struct request {
  server::Op Kind = server::Op::Unknown;
  std::string Op;  // the op's text as sent
  session::StartRequest Start;
};

struct helloResp {
  bool OK = true;
  int64_t Protocol = contract::kProtocol;
  std::string Version;
  std::string OpenVPN;
  bool Active = false;
};

// The status response is the manager's session::RunState itself: pid, port and startedAt
// are written only while active (pid and port only when not 0), lastExit only while not
// active and when an exit has been recorded.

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
  contract::Code Code = contract::Code::Internal;
  std::string Error;
};

// Every answer a client can receive is exactly one of these.
using Response = std::variant<helloResp, session::RunState, startResp, stopResp, errResp>;

// An errResp with that code and message (empty: no "error" member).
errResp errorResponse(contract::Code code, std::string_view msg = {});

// The time in UTC as "2026-12-15T15:18:45Z": whole seconds, the fraction dropped.
std::string iso(std::chrono::system_clock::time_point t);

// Decodes one request line (without its line feed): exactly one JSON value and only
// whitespace after it; an object (or null, giving an empty request); member names matched
// ignoring case, the last occurrence winning, unknown members ignored; "op" a string or
// null; nesting at most 10000 levels. Malformed UTF-8 in strings becomes U+FFFD. Any
// failure means "bad-request". For a start op the start members are decoded from the same
// parse: "profile" and "password" a string, "port" an integer literal (no fraction or
// exponent) in the signed 64-bit range, "routes" an array of strings only; a member of
// another kind (null included) gets its zero value (empty, 0, no routes) and never makes
// the request fail. Linear in the line.
Result<request> decodeRequest(std::string_view line);

// The response as one compact JSON line with its line feed; fails only when the
// encoding itself fails (e.g. out of memory).
Result<std::string> encodeResponse(const Response& r);

// encodeResponse, or kInternalLine when it fails.
std::string responseLine(const Response& r);

}  // namespace velmora::server
