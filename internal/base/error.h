// The one failure value of the program: a Russian message for people and, for session
// refusals, a short English code that survives wrapping with context texts.
// Values are immutable after construction; const methods are safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}

  // A session refusal: text form "code: msg"; Code() and CodeMsg() stay readable through
  // every Wrap.
  static Error WithCode(std::string code, std::string msg);

  // The failure as a system call reports it: "op path: reason" (or "op: reason" without a
  // path), the reason in the lower-case form of the C library's text.
  static Error Sys(std::string_view op, std::string_view path, int err);
  static Error Sys(std::string_view op, int err);

  // The whole text form, as shown to people and filled in for %v.
  const std::string& Message() const { return msg_; }
  // The code and the message of the innermost session refusal; both empty when there is none.
  const std::string& Code() const { return code_; }
  const std::string& CodeMsg() const { return codeMsg_; }
  bool HasCode() const { return !code_.empty(); }
  // The system's error number of a failure made by Sys (kept through Wrap); 0 otherwise.
  int Errno() const { return errno_; }

  // This failure inside a context text: the format gets Message() for its one %v
  // (e.g. "каталог состояния: %v"); the session code is kept.
  Error Wrap(std::string_view format) const;

 private:
  std::string msg_;
  std::string code_;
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
