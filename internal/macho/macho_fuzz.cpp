// The Mach-O signature reader on arbitrary bytes, as the content of openvpn's file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/macho/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = velmora::macho::ReadSignature(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s && s->Signed > s->Slices) __builtin_trap();
  return 0;
}
