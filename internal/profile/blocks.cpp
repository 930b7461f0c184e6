// The inline PEM blocks: tags, object counts, BEGIN/END lines and labels, body lines and
// their base64, and the two 200-line limits.

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/pattern.h"
#include "internal/base/platform.h"
#include "internal/base/secret.h"
#include "internal/profile/bytes.h"
#include "internal/profile/parser.h"

namespace velmora::profile {
namespace {

constexpr int kMaxBlockLines = 200;  // per block after its tag, and per object from BEGIN
constexpr size_t kMaxPemLine = 100;

const RE2 kBeginPattern("^-----BEGIN ([A-Za-z0-9 -]{1,48})-----$", PatternOptions());

// Value of each base64 character, -1 for the rest ("=" included).
constexpr std::array<signed char, 256> kB64 = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = static_cast<signed char>(v);
  return t;
}();


// a + b + c, built by appending (operator+ chains trip a false -Wrestrict in GCC 12 at -O3).
std::string concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out->resize(text.size() / 4 * 3);
  char* w = out->data();
  const size_t full = text.size() - (pad > 0 ? 4 : 0);  // groups without padding
  for (size_t g = 0; g < full; g += 4) {
    int a = kB64[static_cast<unsigned char>(text[g])], b = kB64[static_cast<unsigned char>(text[g + 1])];
    int c = kB64[static_cast<unsigned char>(text[g + 2])], d = kB64[static_cast<unsigned char>(text[g + 3])];
    if ((a | b | c | d) < 0) return false;  // "=" before the end, or outside the alphabet
    uint32_t bits = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *w++ = static_cast<char>(bits >> 16);
    *w++ = static_cast<char>(bits >> 8);
    *w++ = static_cast<char>(bits);
  }
  if (pad > 0) {
    // The last group: 2 or 3 characters that carry bits, then the padding.
    const size_t g = full;
    int a = kB64[static_cast<unsigned char>(text[g])], b = kB64[static_cast<unsigned char>(text[g + 1])];
    int c = pad == 1 ? kB64[static_cast<unsigned char>(text[g + 2])] : 0;
    if ((a | b | c) < 0) return false;
    uint32_t bits = static_cast<uint32_t>(a << 18 | b << 12 | c << 6);
    *w++ = static_cast<char>(bits >> 16);
    if (pad == 1) *w++ = static_cast<char>(bits >> 8);
  }
  out->resize(static_cast<size_t>(w - out->data()));
  return true;
}

Step parser::block(std::string_view tag, std::string_view label, int fewest, int most, int* count) {
  if (auto ok = expect(concat("<", tag, ">")); !ok) return ok;
  const size_t start = i;
  const std::string close = concat("</", tag, ">");
  int n = 0;
  for (;;) {
    if (eof()) return std::unexpected(Error{0, Format("блок <%s> не закрыт", tag)});
    if (lines[i] == close) {
      if (n < fewest || n > most) {
        return std::unexpected(
            lineError(Format("в блоке <%s> должно быть PEM-блоков: от %d до %d, найдено %d", tag, fewest, most, n)));
      }
      if (count != nullptr) *count = n;
      ++i;
      return {};
    }
    if (auto ok = pem(tag, label); !ok) return ok;
    if (i - start > kMaxBlockLines) {
      return std::unexpected(lineError(Format("блок <%s> длиннее %d строк", tag, kMaxBlockLines)));
    }
    ++n;
  }
}

Step parser::pem(std::string_view tag, std::string_view label) {
  re2::StringPiece captured;
  if (!RE2::FullMatch(lines[i], kBeginPattern, &captured)) {
    return std::unexpected(lineError(Format("в блоке <%s> ожидалась строка «-----BEGIN %s-----»", tag, label)));
  }
  std::string_view got(captured.data(), captured.size());
  if (got != label) {
    if (got.find("ENCRYPTED") != std::string_view::npos) {
      return std::unexpected(lineError("закрытый ключ зашифрован паролем: такие профили не принимаются"));
    }
    return std::unexpected(
        lineError(Format("в блоке <%s> метка PEM «%s» не допускается (ожидалась «%s»)", tag, got, label)));
  }
  const size_t begin = i;
  ++i;
  const std::string end = concat("-----END ", label, "-----");
  // The body and its decoded bytes, sized once. Those of a key are cleared on every way
  // out (a certificate is public); the body only grows within what it reserved, so no byte
  // past its size ever held any of it.
  std::string body, decoded;
  struct Clear {
    bool secret;
    std::string& a;
    std::string& b;
    ~Clear() {
      if (!secret) return;
      platform::SecureZero(a.data(), a.size());
      a.clear();
      SecureClear(b);
    }
  } clear{label != "CERTIFICATE", body, decoded};
  body.reserve(kMaxBlockLines * kMaxPemLine);
  for (;;) {
    if (eof()) return std::unexpected(Error{0, Format("блок <%s> не закрыт", tag)});
    if (lines[i] == end) {
      if (!decodeBase64(body, &decoded) || decoded.empty()) {
        return std::unexpected(Error{static_cast<int>(begin + 1),
                                     Format("содержимое PEM в блоке <%s> не является base64", tag)});
      }
      ++i;
      return {};
    }
    if (auto ok = pemLine(tag, lines[i]); !ok) return ok;
    body += lines[i];
    ++i;
    if (i - begin > kMaxBlockLines) {
      return std::unexpected(lineError(Format("блок <%s> длиннее %d строк", tag, kMaxBlockLines)));
    }
  }
}

Step parser::pemLine(std::string_view tag, std::string_view line) const {
  if (line.size() > kMaxPemLine) {
    return std::unexpected(lineError(Format("строка PEM в блоке <%s> длиннее %d знаков", tag, kMaxPemLine)));
  }
  if (!base64Line(line)) {
    return std::unexpected(
        lineError(Format("в блоке <%s> строка PEM содержит недопустимые знаки или лишнюю метку", tag)));
  }
  return {};
}

}  // namespace velmora::profile
