// ParseAllowed and ValidToken on arbitrary bytes: every entry must be a valid token, the
// stream and in-memory readings must agree whatever the read sizes, and ValidToken must
// agree with the token's regular expression.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <re2/re2.h>

#include "internal/base/io.h"
#include "internal/peer/peer.h"

namespace {

// Hands the text out a few bytes at a time, so lines cross the reads.
class PieceReader final : public velmora::Reader {
 public:
  PieceReader(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  velmora::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, s_.size()});
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 token("([0-9]{1,10}|[A-Za-z0-9_][A-Za-z0-9._-]{0,63})");
  std::string text(reinterpret_cast<const char*>(data), size);
  velmora::StringReader in(text);
  std::vector<std::string> entries = velmora::peer::ParseAllowed(in);
  for (const std::string& e : entries) {
    if (!velmora::peer::ValidToken(e) || e.find('\n') != std::string::npos) __builtin_trap();
  }
  if (velmora::peer::ParseAllowedText(text) != entries) __builtin_trap();
  PieceReader pieces(text, 1 + size % 13);
  if (velmora::peer::ParseAllowed(pieces) != entries) __builtin_trap();
  for (std::string_view s : {std::string_view(text), std::string_view(text).substr(0, 70)}) {
    if (velmora::peer::ValidToken(s) != RE2::FullMatch(s, token)) __builtin_trap();
  }
  return 0;
}
