// The tool commands validate-profile, print-config-tail and allow.

#include "commands.h"
#include "flags.h"
#include "internal/ovconfig/ovconfig.h"
#include "internal/profile/profile.h"

namespace velmora {

// validate-profile, print-config-tail

// One byte more than the largest acceptable profile, so an oversized input is refused by
// the size rule instead of being cut to an acceptable length.
constexpr size_t kProfileReadLimit = profile::kMaxBytes + 1;

int cmdValidateProfile(const Args&, Reader& in, Writer& out, Writer&, uint32_t) {
  std::string text;
  text.resize(kProfileReadLimit);
  size_t got = 0;
  while (got < kProfileReadLimit) {
    Result<size_t> n = in.Read(text.data() + got, kProfileReadLimit - got);
    if (!n) {
      out.Write(Format("профиль не прочитан: %v\n", n.error()));
      return 1;
    }
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  auto info = profile::Validate(text);
  if (!info) {
    out.Write(info.error().Text() + "\n");
    return 1;
  }
  out.Write("ok\n");
  return 0;
}

int cmdPrintConfigTail(const Args& args, Reader&, Writer& out, Writer& err, uint32_t) {
  auto fs = newFlagSet("print-config-tail", err);
  int64_t* port = fs->Int("port", 50111, "порт management");
  std::string* sessionDir = fs->String("session-dir", "/RUN/s.test", "каталог сеанса в строке management");
  if (auto [code, end] = parse(*fs, args); end) return code;

  auto routes = ovconfig::NormalizeRoutes(fs->Args());
  if (!routes) return fail(err, "%v", routes.error());
  // Plain concatenation, no cleaning: the line shows the directory exactly as given.
  const std::string passwordFile = *sessionDir + "/m.pw";
  for (const std::string& line : ovconfig::TailWithManagement(*routes, *port, passwordFile)) {
    out.Write(line + "\n");
  }
  return 0;
}

// end of validate-profile, print-config-tail

}  // namespace velmora
