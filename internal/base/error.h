// The one failure value of the program: a Russian message for people and, for refusals a
// client is told about, a code that survives wrapping with context texts. Wrap is the one
// way to put a failure into context.
// Values are immutable after construction; const methods are safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/contract/protocol.h"

namespace velmora {

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}

  // A refusal: text form "<code's wire name>: msg"; Code() and CodeMsg() stay readable
  // through every Wrap.
  Error(contract::Code code, std::string msg);

  // The failure as a system call reports it: "op path: reason" (or "op: reason" without a
  // path), the reason in the lower-case form of the C library's text.
  static Error Sys(std::string_view op, std::string_view path, int err);
  static Error Sys(std::string_view op, int err);

  // The whole text form, as shown to people and filled in for %v.
  const std::string& Message() const { return msg_; }
  // The code of the refusal this failure is or wraps; none for other failures.
  std::optional<contract::Code> Code() const { return code_; }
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
  Error Wrap(std::string_view format, contract::Code code) const;

 private:
  std::string msg_;
  std::optional<contract::Code> code_;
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
