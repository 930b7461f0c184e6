// Fills the message formats of the program, which are kept exactly as written. Verbs:
//   %s text   %d decimal integer   %q quoted text (see Quote)   %v plain form of a value
//   (a failure's message, true/false, a duration such as 8s)   %04o four octal digits
//   %%  a percent sign.
// A verb without a matching value, or a value of the wrong kind, prints a visible marker
// ("%!d(MISSING)", "%!s(BADTYPE)") rather than failing. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace velmora {

// One value handed to Format.
class FmtArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Bool, Duration };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const Error& e) : kind_(Kind::Text), text_(e.Message()) {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Signed), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Unsigned), u_(static_cast<uint64_t>(v)) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
};

std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FmtArg(args)...});
}

// The text in double quotes: \" and \\ escaped, \a \b \f \n \r \t \v for those controls,
// \xNN for each byte that is not valid UTF-8, \uNNNN or \UNNNNNNNN for other characters
// that are not printable; printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// A duration in its short form: "8s", "500ms", "1m30s", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace velmora
