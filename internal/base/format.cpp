/*
 * Turns a format and its values into text, with helpers for quoted text and durations. FormatArgs
 * walks the format once, copies plain characters and takes the next value for each verb; %q goes
 * through Quote, and %v of a duration through DurationText. Quote in turn asks nonPrintable which
 * characters to escape. Nothing is shared between calls, since each one builds and returns its own
 * string.
 */
#include "internal/base/format.h"

#include <cstdio>

#include "internal/base/utf8.h"

namespace velmora {
namespace {

// Characters that are not printable besides the controls: spaces other than U+0020,
// format characters, line and paragraph separators, private use, non-characters.
bool nonPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
  if (c < 0xA0) return false;
  switch (c) {
    case 0xA0: case 0xAD: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default:
      break;
  }
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
  // 0xFFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  if (c >= 0xE0000) return true;
  return false;
}

// Writes exactly the given number of digits, highest first and padded with zeros: 0x7F with 4
// digits gives "007f".
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void appendSigned(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = DecodeRune(s.substr(i));
    // Moving on by a single byte lets decoding resume at the very next one, so a valid character
    // after a broken byte is kept.
    if (len == 0) {  // invalid byte
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (!nonPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again after
  // it, in unsigned: -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Fraction digits without trailing zeros.
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    std::string digits;
    // p steps down through the decimal places, which keeps leading zeros: 1050 with unit 1000
    // leaves 50, giving the digits "050", then "05", so the result is "1.05".
    for (uint64_t p = unit / 10; p > 0; p /= 10) digits += static_cast<char>('0' + (rest / p) % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  // Seconds with their fraction are split from whole minutes: 90 s leaves 30 s and 1 minute,
  // giving "1m30s".
  uint64_t secNs = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  // Once there are hours, the minutes are written even when zero, so 3600 s gives "1h0m0s".
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    mins %= 60;
    out += std::to_string(mins) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += frac(secNs, 1000000000) + "s";
  return out;
}

std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb after it and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // Verb, with the one flag/width form the program uses: %04o.
    std::string_view rest = format.substr(i + 1);
    char verb;
    size_t used;
    if (rest.starts_with("04o")) {
      verb = 'O';
      used = 3;
    } else {
      verb = rest[0];
      used = 1;
    }
    // This leaves i on the verb's last character, and the loop's own ++i steps past it.
    i += used;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The check comes before the verb is examined, so an unknown verb with no value left also
    // prints this marker. Values left over at the end of the format are ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb == 'O' ? 'o' : verb;
      out += "(MISSING)";
      continue;
    }
    // The value is used up even if its kind turns out wrong, so the verbs after it still meet
    // their own values.
    const FmtArg& a = *next++;
    using K = FmtArg::Kind;
    auto bad = [&] {
      out += "%!";
      out += verb == 'O' ? 'o' : verb;
      out += "(BADTYPE)";
    };
    switch (verb) {
      case 's':
        if (a.kind() == K::Text) out += a.text(); else bad();
        break;
      case 'q':
        if (a.kind() == K::Text) out += Quote(a.text()); else bad();
        break;
      case 'd':
        if (a.kind() == K::Signed) appendSigned(out, a.i());
        else if (a.kind() == K::Unsigned) out += std::to_string(a.u());
        else bad();
        break;
      case 'O': {
        if (a.kind() != K::Signed && a.kind() != K::Unsigned) { bad(); break; }
        // A negative value is printed as its 64-bit unsigned pattern. 420 gives "0644"; four
        // digits is the least width, not a limit.
        uint64_t v = a.kind() == K::Signed ? static_cast<uint64_t>(a.i()) : a.u();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04llo", static_cast<unsigned long long>(v));
        out += buf;
        break;
      }
      case 'v':
        switch (a.kind()) {
          case K::Text: out += a.text(); break;
          case K::Signed: appendSigned(out, a.i()); break;
          case K::Unsigned: out += std::to_string(a.u()); break;
          case K::Bool: out += a.u() ? "true" : "false"; break;
          case K::Duration: out += DurationText(std::chrono::nanoseconds(a.i())); break;
        }
        break;
      default:
        out += '%';
        out += verb;
        --next;  // an unknown verb consumes nothing
        break;
    }
  }
  return out;
}

}  // namespace velmora
