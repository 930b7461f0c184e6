// Feeds arbitrary bytes to the reader, walks the tree it gives, and re-encodes every string;
// each string must read back exactly (the reader gives valid UTF-8 only).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velmora::json::Document::Parse(text);
  if (!doc) return 0;
  std::vector<velmora::json::Value> todo{doc->Root()};
  velmora::json::Encoder enc;
  std::vector<std::string> sent;
  enc.BeginArray();
  while (!todo.empty()) {
    velmora::json::Value v = todo.back();
    todo.pop_back();
    (void)v.Raw();
    (void)v.Int64();
    enc.String(v.Str());
    sent.push_back(v.Str());
    for (const auto& m : v.Members()) {
      (void)velmora::json::MemberNameEquals(m.Name, "openvpnsha256");
      todo.push_back(m.Val);
    }
    for (auto e : v.Elements()) todo.push_back(e);
    (void)v.Find("op");
  }
  enc.EndArray();
  // The encoder's output must always read back.
  auto back = velmora::json::Document::Parse(enc.Text());
  if (!back) __builtin_trap();
  size_t i = 0;
  for (auto e : back->Root().Elements()) {
    if (i >= sent.size() || !e.IsString() || e.Str() != sent[i]) __builtin_trap();
    ++i;
  }
  if (i != sent.size()) __builtin_trap();
  return 0;
}
