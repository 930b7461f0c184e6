// Value checks of the template and the naming of unexpected lines.

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/pattern.h"
#include "internal/profile/bytes.h"
#include "internal/profile/parser.h"

namespace velmora::profile {
namespace {

// Compiled before main and only read afterwards.
const RE2 kCNPattern("^[A-Za-z0-9._-]{1,64}$", PatternOptions());
const RE2 kPortPattern("^[1-9][0-9]{0,4}$", PatternOptions());
const RE2 kLabelPattern("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$", PatternOptions());
const RE2 kDigitsPattern("^[0-9]+$", PatternOptions());
const RE2 kTagPattern("^</?[A-Za-z0-9-]{1,32}>$", PatternOptions());
const RE2 kWordPattern("^[a-z][a-z0-9-]{0,31}$", PatternOptions());

// Directives that can run programs, read or write files, change routing or privileges,
// or override the helper's own tail.
const std::unordered_set<std::string_view> kForbidden = {
    "up",          "down",           "route-up",      "route-pre-down",   "ipchange",
    "learn-address", "tls-verify",   "auth-user-pass-verify", "client-connect",
    "client-disconnect", "plugin",   "script-security", "config",         "log",
    "log-append",  "syslog",         "writepid",      "status",           "cd",
    "chroot",      "daemon",         "user",          "group",            "route",
    "route-noexec", "redirect-gateway", "redirect-private", "dhcp-option", "setenv",
    "setenv-safe", "pull-filter",    "push-peer-info", "echo",            "engine",
    "auth-user-pass", "askpass",     "pkcs12",        "ca",               "cert",
    "key",         "tls-auth",       "tls-crypt",
};

// A dotted-decimal number 0..255 without leading zeros.
bool octet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

}  // namespace

size_t forbiddenCount() { return kForbidden.size(); }

Description describe(std::string_view line) {
  if (RE2::FullMatch(line, kTagPattern)) {
    return {"тег «" + std::string(line) + "»", true};
  }
  std::string_view word = line.substr(0, line.find(' '));
  if (!RE2::FullMatch(word, kWordPattern)) return {"строка", false};
  bool forbidden = kForbidden.contains(word) || word.starts_with("management");
  return {"директива «" + std::string(word) + "»", forbidden};
}

Step checkChars(std::string_view text) {
  // One branch-free pass over the whole text finds whether any byte is refused; only then
  // is the first one looked for and its line counted.
  auto refused = [](unsigned char c) {
    return static_cast<unsigned char>(c - 0x20) > 0x5E && c != '\n';
  };
  if (!anyRefusedByte(text)) return {};
  size_t at = 0;
  while (!refused(static_cast<unsigned char>(text[at]))) ++at;
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == 0x00) return std::unexpected(Error{line, "в профиле нулевой байт (NUL)"});
  if (c == '\r') {
    return std::unexpected(Error{
        line, "возврат каретки (CRLF) не допускается: строки разделяются одним «\\n»"});
  }
  return std::unexpected(Error{line, "управляющий или не-ASCII символ"});
}

bool validHost(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  size_t parts = 0;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!RE2::FullMatch(label, kLabelPattern)) return false;
    last = label;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!RE2::FullMatch(last, kDigitsPattern)) return true;
  // Ends in a number: only a dotted-decimal IPv4 address will do.
  if (parts != 4) return false;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    if (!octet(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool validPort(std::string_view text, int* port) {
  if (!RE2::FullMatch(text, kPortPattern)) return false;
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

bool validCN(std::string_view text) { return RE2::FullMatch(text, kCNPattern); }

}  // namespace velmora::profile
