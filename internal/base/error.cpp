/*
 * Builds failure values and their texts. Sys joins the operation, the path if there is one and the
 * reason, then stores the error number; Wrap fills the old text into a new one and copies over
 * what must survive.
 */
#include "internal/base/error.h"

#include <cstring>
#include <iterator>

#include "internal/base/format.h"
#include "internal/base/platform.h"

namespace velmora {
namespace {

// The name a refusal's text form begins with, by code. The protocol puts the same names on
// the wire (contract::WireName); error_test holds the two to each other.
constexpr std::string_view kCodeNames[] = {
    "busy",   "profile-rejected", "bad-port", "bad-password", "bad-routes", "openvpn-untrusted", "launch-failed",
    "forbidden", "overloaded",    "bad-request", "unknown-op", "internal",
};
// The table is indexed by the code's number, so a code added at the end must get its name here.
// Only the count is checked, not the order.
static_assert(std::size(kCodeNames) == static_cast<size_t>(Code::Internal) + 1);

}  // namespace

// msg_ is declared before codeMsg_ and so is built first, while msg still holds its text; the move
// comes after.
Error::Error(velmora::Code code, std::string msg)
    : msg_(std::string(kCodeNames[static_cast<size_t>(code)]) + ": " + msg), code_(code), codeMsg_(std::move(msg)) {}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += ErrnoText(err);
  Error e(std::move(s));
  e.errno_ = err;
  return e;
}

Error Error::Sys(std::string_view op, int err) {
  std::string s(op);
  s += ": ";
  s += ErrnoText(err);
  Error e(std::move(s));
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view format) const {
  Error e(Format(format, *this));
  e.code_ = code_;
  e.codeMsg_ = codeMsg_;
  e.errno_ = errno_;
  return e;
}

Error Error::Wrap(std::string_view format, velmora::Code code) const {
  Error e(code, Format(format, *this));
  e.errno_ = errno_;
  return e;
}

std::string ErrnoText(int err) {
  std::string s = platform::SystemErrorText(err);
  if (s.empty()) return "errno " + std::to_string(err);
  // A second capital marks an abbreviation, which keeps its case: "Operation" becomes "operation",
  // but "RPC" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace velmora
