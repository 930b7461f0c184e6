// The one failure value of the program: a Russian message for people and, for refusals a
// client is told about, a code that survives wrapping with context texts. Wrap is the one
// way to put a failure into context.
// Values are immutable after construction; const methods are safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The code of a refusal a client is told about (its name on the wire is the protocol's,
// contract/protocol.h). The first seven are the session manager's, the rest the server's.
enum class Code {
  Busy,              // a run is already current
  ProfileRejected,   // the profile does not follow the template
  BadPort,           // management port outside 1024..65535
  BadPassword,       // management password not 32..128 hexadecimal digits
  BadRoutes,         // the route list is empty, too long or malformed
  OpenVPNUntrusted,  // the installation failed its check just before the start
  LaunchFailed,      // no random name, no session directory or openvpn not started
  Forbidden,         // no credentials, or the policy refused the peer
  Overloaded,        // every connection slot is taken
  BadRequest,        // the request line did not arrive or does not decode
  UnknownOp,         // op is absent, null, empty or none of the five
  Internal,          // the response could not be encoded
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}

  // A refusal: text form "<code's name>: msg" (the name the client reads, "busy"); Code()
  // and CodeMsg() stay readable through every Wrap.
  Error(velmora::Code code, std::string msg);

  // The failure as a system call reports it: "op path: reason" (or "op: reason" without a
  // path), the reason in the lower-case form of the C library's text.
  static Error Sys(std::string_view op, std::string_view path, int err);
  static Error Sys(std::string_view op, int err);

  // The whole text form, as shown to people and filled in for %v.
  const std::string& Message() const { return msg_; }
  // The code of the refusal this failure is or wraps; none for other failures.
  std::optional<velmora::Code> Code() const { return code_; }
  // That refusal's own message, without its code and the contexts around it; empty
  // without a code.
  const std::string& CodeMsg() const { return codeMsg_; }
  // The system's error number of a failure made by Sys (kept through Wrap); 0 otherwise.
  int Errno() const { return errno_; }

  // This failure inside a context text: the format gets Message() for its one %v
  // (e.g. "каталог состояния: %v"); the code is kept.
  Error Wrap(std::string_view format) const;
  // The same context text made a refusal with code (a code it had is replaced): CodeMsg()
  // is the filled format, e.g. "каталог сеанса: <this failure>".
  Error Wrap(std::string_view format, velmora::Code code) const;

 private:
  std::string msg_;
  std::optional<velmora::Code> code_;
  std::string codeMsg_;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// strerror(err) with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace velmora
