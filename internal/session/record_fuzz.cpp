// The run record is read back at daemon start: any text either parses into a record that
// writes back as the same text, or is refused; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/session/record_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velmora::session::parseRunRecord(text);
  if (!r) return 0;
  if (r->Pid <= 0) abort();
  if (velmora::session::formatRunRecord(*r) != text) abort();
  return 0;
}
