/*
 * Checks a start request, turns a wait status into an exit record and keeps the tail of a
 * process's output. Validate stops at the first check that fails, so a CheckedStart exists only
 * once all four have passed. The ring cuts by bytes when written and repairs the UTF-8 when read.
 */
#include "internal/session/types_internal.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/platform.h"
#include "internal/base/utf8.h"
#include "internal/ovconfig/ovconfig.h"
#include "internal/profile/profile.h"

namespace velmora::session {
namespace {

// 32 to 128 hexadecimal digits, checked by hand: a compiled pattern and its matching state
// would stay in memory for the daemon's whole life.
bool validPassword(std::string_view p) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  return p.size() >= 32 && p.size() <= 128 && std::all_of(p.begin(), p.end(), hex);
}

}  // namespace

Result<CheckedStart> Validate(std::string_view profile, int64_t port, std::string_view password,
                              const std::vector<std::string>& routes) {
  if (auto p = profile::Validate(profile); !p) {
    return Fail(Error(Code::ProfileRejected, p.error().Text()));
  }
  if (port < kMinPort || port > kMaxPort) {
    return Fail(Error(Code::BadPort, Format("порт management — число от %d до %d", kMinPort, kMaxPort)));
  }
  if (!validPassword(password)) {
    return Fail(Error(Code::BadPassword, "пароль management — от 32 до 128 шестнадцатеричных знаков"));
  }
  auto norm = ovconfig::NormalizeRoutes(routes);
  if (!norm) return Fail(Error(Code::BadRoutes, norm.error().Message()));
  // The cast loses nothing because the range check ran on the full int64_t; unchecked, 65537 would
  // become 1.
  return CheckedStart(profile, static_cast<uint16_t>(port), password, std::move(*norm));
}

Exit exitFrom(std::optional<int> status, std::string output,
              std::chrono::system_clock::time_point at) {
  Exit e;
  e.Stderr = std::move(output);
  e.At = at;
  if (!status) return e;
  // The low seven bits are 0 after a normal exit, else the signal: 0x0100 gives Code 1, while
  // 0x0009 names signal 9 and leaves Code at -1. The mask drops the core-dump bit, 0x80.
  int low = *status & 0x7f;
  if (low == 0) {
    e.Code = (*status >> 8) & 0xff;
  } else if (low != 0x7f) {
    e.Signal = platform::SignalName(low);
  }
  return e;
}

size_t ring::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  buf_.append(b);
  if (buf_.size() > max_) buf_ = buf_.substr(buf_.size() - max_);
  return b.size();
}

std::string ring::String() const {
  // Copied under the lock so that decoding does not hold up Write.
  std::string kept;
  {
    std::lock_guard lock(mu_);
    kept = buf_;
  }
  std::string_view s(kept);
  while (!s.empty() && (static_cast<unsigned char>(s[0]) & 0xc0) == 0x80) s.remove_prefix(1);
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (n == 0) {
      // One mark per run: "a", 0xff, 0xfe, "b" comes out as "a?b".
      if (!inBad) out += '?';
      inBad = true;
      s.remove_prefix(1);
      continue;
    }
    inBad = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace velmora::session
