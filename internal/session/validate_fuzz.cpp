// The start request's values come from any local client: Validate must never crash, and
// any success must satisfy the request rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by line feeds: port, password, routes (separated by spaces), profile.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto next = [&]() {
    size_t nl = in.find('\n');
    std::string_view f = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return std::string(f);
  };
  std::string portText = next();
  int64_t port = 0;
  for (char c : portText.substr(0, 12)) port = port * 10 + (c - '0');
  std::string password = next();
  std::string routeText = next();
  std::vector<std::string> routes;
  size_t pos = 0;
  while (pos <= routeText.size() && routes.size() < 8) {
    size_t sp = routeText.find(' ', pos);
    routes.push_back(routeText.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  auto r = velmora::session::Validate(in, port, password, routes);
  if (r) {
    if (port < 1024 || port > 65535) abort();
    if (password.size() < 32 || password.size() > 128) abort();
    if (r->Routes.empty() || r->Routes.size() > 4 || r->Port != port || r->Password != password) abort();
  } else if (!r.error().Code()) {
    abort();
  }
  return 0;
}
