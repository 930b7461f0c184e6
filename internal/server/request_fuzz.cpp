// Feeds arbitrary bytes to the request decoder as one request line, decodes the raw members
// the way a start does, and encodes a response carrying what was decoded. Every response
// must be one line of valid UTF-8 ending in its only line feed, and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/json/json.h"
#include "internal/server/ops.h"

using namespace velmora::server;

namespace {

void checkLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  if (line.find('\n') != line.size() - 1) std::abort();
  if (!velmora::ValidUTF8(line)) std::abort();
  if (!velmora::json::Document::Parse(std::string_view(line).substr(0, line.size() - 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeRequest(text);
  if (!req) {
    checkLine(responseLine(fail(kBadRequest)));
    return 0;
  }
  std::string profile = field<std::string>(req->Profile);
  int64_t port = field<int64_t>(req->Port);
  std::string password = field<std::string>(req->Password);
  std::vector<std::string> routes = field<std::vector<std::string>>(req->Routes);
  // The raw members are exact JSON texts of one value.
  for (std::string_view raw : {req->Profile.view(), std::string_view(req->Port), req->Password.view(),
                               std::string_view(req->Routes)}) {
    if (!raw.empty() && !velmora::json::Document::Parse(raw)) std::abort();
  }
  // The secret members decode the same into cleared storage.
  if (field<velmora::SecretBuffer>(req->Profile) != profile || field<velmora::SecretBuffer>(req->Password) != password) {
    std::abort();
  }
  std::string joined;
  for (const auto& r : routes) joined += r;
  checkLine(responseLine(fail(req->Op, profile + password + joined)));
  statusResp st;
  st.Active = port != 0;
  st.Port = port;
  st.LastExit = exitResp{port, req->Op, profile, iso(std::chrono::system_clock::time_point(
                                                      std::chrono::seconds(port % 100000000000)))};
  checkLine(responseLine(st));
  return 0;
}
