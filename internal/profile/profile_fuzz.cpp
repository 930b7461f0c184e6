// Validate over arbitrary bytes: it must never crash, and whatever it accepts must
// consist only of template lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/profile/profile.h"

namespace {

bool allowedLine(std::string_view l, bool& inBlock) {
  static constexpr std::string_view kFixed[] = {
      "client", "dev tun", "proto udp", "proto tcp-client", "nobind", "persist-key", "persist-tun",
      "auth-nocache", "remote-cert-tls server", "data-ciphers AES-256-GCM:CHACHA20-POLY1305",
      "tls-version-min 1.2", "explicit-exit-notify 1"};
  static constexpr std::string_view kTags[] = {"<ca>", "</ca>", "<cert>", "</cert>", "<key>", "</key>",
                                               "<tls-crypt-v2>", "</tls-crypt-v2>"};
  for (auto t : kTags) {
    if (l == t) {
      inBlock = t[1] != '/';
      return true;
    }
  }
  if (inBlock) {
    if (l.starts_with("-----")) return true;  // BEGIN/END lines, checked by the validator
    for (char c : l) {
      bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/' || c == '=';
      if (!b64) return false;
    }
    return !l.empty() && l.size() <= 100;
  }
  for (auto f : kFixed) {
    if (l == f) return true;
  }
  return l.starts_with("remote ") || l.starts_with("verify-x509-name ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velmora::profile::Validate(text);
  if (!r) {
    (void)r.error().Text();
    return 0;
  }
  // Accepted: every line is one the template allows, printable ASCII only.
  bool inBlock = false;
  size_t start = 0;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (unsigned char c : l) {
      if (c < 0x20 || c > 0x7E) std::abort();
    }
    if (!allowedLine(l, inBlock)) std::abort();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (r->CAs < 1 || r->CAs > 4 || r->Port < 1 || r->Port > 65535) std::abort();
  return 0;
}
