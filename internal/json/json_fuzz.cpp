// Feeds arbitrary bytes to the reader, walks the tree it gives, and re-encodes every string.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velmora::json::Document::Parse(text);
  if (!doc) return 0;
  std::vector<velmora::json::Value> todo{doc->Root()};
  velmora::json::Encoder enc;
  enc.BeginArray();
  while (!todo.empty()) {
    velmora::json::Value v = todo.back();
    todo.pop_back();
    (void)v.Raw();
    (void)v.Int64();
    enc.String(v.Str());
    for (const auto& m : v.Members()) {
      (void)velmora::json::MemberNameEquals(m.Name, "openvpnsha256");
      todo.push_back(m.Val);
    }
    for (auto e : v.Elements()) todo.push_back(e);
    (void)v.Find("op");
  }
  enc.EndArray();
  // The encoder's output must always read back.
  if (!velmora::json::Document::Parse(enc.Text())) __builtin_trap();
  return 0;
}
