// ParseAllowed and ValidToken on arbitrary bytes; every entry must be a valid token.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/io.h"
#include "internal/peer/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  velmora::StringReader in(text);
  for (const std::string& e : velmora::peer::ParseAllowed(in)) {
    if (!velmora::peer::ValidToken(e) || e.find('\n') != std::string::npos) __builtin_trap();
  }
  (void)velmora::peer::ValidToken(text);
  return 0;
}
