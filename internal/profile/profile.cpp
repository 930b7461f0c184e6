// The entry point and the template walk: fixed lines, the three checked value lines, the
// optional explicit-exit-notify and the four inline blocks, in that order.

#include "internal/profile/profile.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/profile/parser.h"

namespace velmora::profile {

std::string Error::Text() const {
  if (Line <= 0) return Msg;
  return Format("строка %d: %s", Line, Msg);
}

std::expected<Info, Error> Validate(std::string_view profile) {
  if (profile.size() > kMaxBytes) {
    return std::unexpected(Error{0, Format("профиль больше %d КБ", kMaxBytes / 1024)});
  }
  if (profile.empty()) return std::unexpected(Error{0, "профиль пуст"});
  if (auto ok = checkChars(profile); !ok) return std::unexpected(ok.error());

  // Exactly one final line feed is dropped, since the split would otherwise end in an empty piece
  // that the loop below refuses. A text ending in two line feeds still leaves one empty line and
  // is refused.
  if (profile.back() == '\n') profile.remove_suffix(1);
  std::vector<std::string_view> lines;
  lines.reserve(512);
  for (size_t start = 0;;) {
    size_t nl = profile.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(profile.substr(start));
      break;
    }
    lines.push_back(profile.substr(start, nl - start));
    start = nl + 1;
  }
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].empty()) {
      return std::unexpected(Error{static_cast<int>(n + 1), "пустая строка не допускается"});
    }
  }

  // The lines are views into the caller's text, so the parser must not outlive this call. The
  // values kept in info are copied into strings.
  parser p(std::move(lines));
  if (auto ok = p.parse(); !ok) return std::unexpected(ok.error());
  return p.info;
}

// The cursor counts from 0 and the message from 1. Build the error before advancing i, or it names
// the following line.
Error parser::lineError(std::string msg) const { return Error{static_cast<int>(i + 1), std::move(msg)}; }

// The cursor moves only on a match, so a refusal still points at the offending line.
Step parser::expect(std::string_view line) {
  if (eof() || lines[i] != line) return std::unexpected(mismatch(line));
  ++i;
  return {};
}

Error parser::mismatch(std::string_view expected) const {
  if (eof()) return Error{0, Format("профиль оборван: ожидалось «%s»", expected)};
  Description d = describe(lines[i]);
  if (d.forbidden) {
    return lineError(d.text + " запрещена: профиль принимается только по фиксированному шаблону");
  }
  return lineError(Format("%s не соответствует шаблону (ожидалось «%s»)", d.text, expected));
}

// Two spaces in a row or a trailing space give an empty piece, so "proto udp " splits into three
// pieces and is refused where two are wanted.
std::expected<std::vector<std::string_view>, Error> parser::fields(std::string_view name, size_t n,
                                                                   std::string_view hint) const {
  if (eof()) return std::unexpected(mismatch(hint));
  std::string_view line = lines[i];
  std::vector<std::string_view> pieces;
  pieces.reserve(n);
  for (size_t start = 0;;) {
    size_t sp = line.find(' ', start);
    pieces.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    // Stopping at n + 1 pieces is enough to fail the count check below, however long the line is.
    if (sp == std::string_view::npos || pieces.size() > n) break;
    start = sp + 1;
  }
  if (pieces.size() != n || pieces[0] != name) return std::unexpected(mismatch(hint));
  return pieces;
}

Step parser::proto() {
  auto f = fields("proto", 2, "proto udp|tcp-client");
  if (!f) return std::unexpected(f.error());
  if ((*f)[1] != "udp" && (*f)[1] != "tcp-client") {
    return std::unexpected(lineError("proto: допустимо только udp или tcp-client"));
  }
  info.Proto = std::string((*f)[1]);
  ++i;
  return {};
}

Step parser::remote() {
  auto f = fields("remote", 3, "remote <хост> <порт>");
  if (!f) return std::unexpected(f.error());
  if (!validHost((*f)[1])) return std::unexpected(lineError("remote: недопустимое имя или адрес сервера"));
  int port = 0;
  if (!validPort((*f)[2], &port)) return std::unexpected(lineError("remote: порт — число от 1 до 65535"));
  // Host and port are stored only after both have passed their checks.
  info.Host = std::string((*f)[1]);
  info.Port = port;
  ++i;
  return {};
}

Step parser::verifyName() {
  auto f = fields("verify-x509-name", 3, "verify-x509-name <CN> name");
  if (!f) return std::unexpected(f.error());
  if (!validCN((*f)[1]) || (*f)[2] != "name") {
    return std::unexpected(lineError("verify-x509-name: CN — [A-Za-z0-9._-]{1,64}, тип — name"));
  }
  info.CN = std::string((*f)[1]);
  ++i;
  return {};
}

// The line is optional: anything else leaves the cursor in place, and the ca block that follows
// accepts or refuses it. It relies on proto() having already filled info.Proto.
Step parser::exitNotify() {
  if (eof() || lines[i] != "explicit-exit-notify 1") return {};
  if (info.Proto != "udp") {
    return std::unexpected(lineError("explicit-exit-notify при tcp-client не допускается"));
  }
  ++i;
  return {};
}

// Each step consumes its own lines and the first failure ends the walk. A missing, repeated or
// swapped line is therefore refused at the place where another one was expected.
Step parser::parse() {
  constexpr std::string_view kFixedHead[] = {"client", "dev tun"};
  constexpr std::string_view kFixedMiddle[] = {
      "nobind", "persist-key", "persist-tun", "auth-nocache", "remote-cert-tls server"};
  constexpr std::string_view kFixedTail[] = {"data-ciphers AES-256-GCM:CHACHA20-POLY1305",
                                             "tls-version-min 1.2"};
  for (std::string_view l : kFixedHead) {
    if (auto ok = expect(l); !ok) return ok;
  }
  if (auto ok = proto(); !ok) return ok;
  if (auto ok = remote(); !ok) return ok;
  for (std::string_view l : kFixedMiddle) {
    if (auto ok = expect(l); !ok) return ok;
  }
  if (auto ok = verifyName(); !ok) return ok;
  for (std::string_view l : kFixedTail) {
    if (auto ok = expect(l); !ok) return ok;
  }
  if (auto ok = exitNotify(); !ok) return ok;
  // Only the ca block may hold several certificates, so only its count is reported; the other
  // blocks must hold exactly one object.
  if (auto ok = block("ca", "CERTIFICATE", 1, 4, &info.CAs); !ok) return ok;
  if (auto ok = block("cert", "CERTIFICATE", 1, 1, nullptr); !ok) return ok;
  if (auto ok = block("key", "PRIVATE KEY", 1, 1, nullptr); !ok) return ok;
  if (auto ok = block("tls-crypt-v2", "OpenVPN tls-crypt-v2 client key", 1, 1, nullptr); !ok) {
    return ok;
  }
  // Without this check, lines after the last block would be accepted unread.
  if (!eof()) return std::unexpected(lineError("лишняя строка после профиля"));
  return {};
}

}  // namespace velmora::profile
