// The inline PEM blocks: tags, object counts, BEGIN/END lines and labels, body lines and
// their base64, and the two 200-line limits.

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/profile/parser.h"

namespace velmora::profile {
namespace {

constexpr int kMaxBlockLines = 200;  // per block after its tag, and per object from BEGIN
constexpr size_t kMaxPemLine = 100;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2 kBeginPattern("^-----BEGIN ([A-Za-z0-9 -]{1,48})-----$", latin1());
const RE2 kBodyPattern("^[A-Za-z0-9+/=]+$", latin1());

// Value of each base64 character, -1 for the rest ("=" included).
constexpr std::array<signed char, 256> kB64 = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = static_cast<signed char>(v);
  return t;
}();

}  // namespace

bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  out->reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    bool lastGroup = g + 4 == text.size();
    size_t real = lastGroup ? 4 - pad : 4;  // characters that carry bits
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k < real ? kB64[static_cast<unsigned char>(text[g + k])] : 0;
      if (v < 0) return false;  // "=" before the end, or outside the alphabet
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    out->push_back(static_cast<char>(bits >> 16));
    if (real > 2) out->push_back(static_cast<char>(bits >> 8));
    if (real > 3) out->push_back(static_cast<char>(bits));
  }
  return true;
}

Step parser::block(std::string_view tag, std::string_view label, int fewest, int most, int* count) {
  if (auto ok = expect("<" + std::string(tag) + ">"); !ok) return ok;
  const size_t start = i;
  const std::string close = "</" + std::string(tag) + ">";
  int n = 0;
  for (;;) {
    if (eof()) return std::unexpected(Error{0, Format("блок <%s> не закрыт", tag)});
    if (lines[i] == close) {
      if (n < fewest || n > most) {
        return std::unexpected(
            fail(Format("в блоке <%s> должно быть PEM-блоков: от %d до %d, найдено %d", tag, fewest, most, n)));
      }
      if (count != nullptr) *count = n;
      ++i;
      return {};
    }
    if (auto ok = pem(tag, label); !ok) return ok;
    if (i - start > kMaxBlockLines) {
      return std::unexpected(fail(Format("блок <%s> длиннее %d строк", tag, kMaxBlockLines)));
    }
    ++n;
  }
}

Step parser::pem(std::string_view tag, std::string_view label) {
  re2::StringPiece captured;
  if (!RE2::FullMatch(lines[i], kBeginPattern, &captured)) {
    return std::unexpected(fail(Format("в блоке <%s> ожидалась строка «-----BEGIN %s-----»", tag, label)));
  }
  std::string_view got(captured.data(), captured.size());
  if (got != label) {
    if (got.find("ENCRYPTED") != std::string_view::npos) {
      return std::unexpected(fail("закрытый ключ зашифрован паролем: такие профили не принимаются"));
    }
    return std::unexpected(
        fail(Format("в блоке <%s> метка PEM «%s» не допускается (ожидалась «%s»)", tag, got, label)));
  }
  const size_t begin = i;
  ++i;
  const std::string end = "-----END " + std::string(label) + "-----";
  std::string body;
  body.reserve(kMaxBlockLines * kMaxPemLine);
  for (;;) {
    if (eof()) return std::unexpected(Error{0, Format("блок <%s> не закрыт", tag)});
    if (lines[i] == end) {
      std::string decoded;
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
      return std::unexpected(fail(Format("блок <%s> длиннее %d строк", tag, kMaxBlockLines)));
    }
  }
}

Step parser::pemLine(std::string_view tag, std::string_view line) const {
  if (line.size() > kMaxPemLine) {
    return std::unexpected(fail(Format("строка PEM в блоке <%s> длиннее %d знаков", tag, kMaxPemLine)));
  }
  if (!RE2::FullMatch(line, kBodyPattern)) {
    return std::unexpected(
        fail(Format("в блоке <%s> строка PEM содержит недопустимые знаки или лишнюю метку", tag)));
  }
  return {};
}

}  // namespace velmora::profile
