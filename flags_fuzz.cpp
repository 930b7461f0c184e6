// Feeds the flag parser argument lists cut from arbitrary bytes (NUL separates arguments).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starting from one empty string, n NUL bytes give n + 1 arguments, so an empty input still
  // parses one empty argument.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  velmora::StringWriter err;
  velmora::FlagSet fs("print-config-tail", err);
  fs.Int("port", 50111, "порт management");
  fs.String("session-dir", "/RUN/s.test", "каталог сеанса в строке management");
  velmora::pathFlags pf = velmora::newPathFlags(fs);
  auto [code, end] = fs.Parse(args);
  // paths follows only a parse that succeeded, once as root, which refuses given path flags, and
  // once as another user.
  if (!end) {
    (void)pf.paths(0);
    (void)pf.paths(1000);
  }
  return 0;
}
