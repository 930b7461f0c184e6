// The manifest decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/trust/trust.h"

// Passes if decoding arbitrary bytes returns at all; after a success, two of the decoded strings
// are also touched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = velmora::trust::DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) (void)(m->HelperVersion.size() + m->OpenVPNSha256.size());
  return 0;
}
