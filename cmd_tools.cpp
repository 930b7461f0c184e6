// The tool commands validate-profile, print-config-tail and allow.

#include "commands.h"
#include "flags.h"
#include "internal/base/fs.h"
#include "internal/ovconfig/ovconfig.h"
#include "internal/peer/peer.h"
#include "internal/profile/profile.h"
#include "internal/routeguard/source.h"

namespace velmora {

// validate-profile, print-config-tail

// One byte more than the largest acceptable profile, so an oversized input is refused by
// the size rule instead of being cut to an acceptable length.
constexpr size_t kProfileReadLimit = profile::kMaxBytes + 1;

int cmdValidateProfile(Event&, const Args&, Reader& in, Writer& out, Writer&, uint32_t) {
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

int cmdPrintConfigTail(Event&, const Args& args, Reader&, Writer& out, Writer& err, uint32_t) {
  FlagSet fs("print-config-tail", err);
  int64_t* port = fs.Int("port", 50111, "порт management");
  std::string* sessionDir = fs.String("session-dir", "/RUN/s.test", "каталог сеанса в строке management");
  if (auto [code, end] = fs.Parse(args); end) return code;

  auto routes = ovconfig::NormalizeRoutes(fs.Args());
  if (!routes) return errorExit(err, "%v", routes.error());
  // Plain concatenation, no cleaning: the line shows the directory exactly as given.
  const std::string passwordFile = *sessionDir + "/m.pw";
  // The tail of this platform: with the tunnel device the daemon makes, where it makes one.
  for (const std::string& line :
       ovconfig::TailWithManagement(*routes, *port, passwordFile, routeguard::TunnelDevice())) {
    out.Write(line + "\n");
  }
  return 0;
}

int cmdAllow(Event&, const Args& args, Reader&, Writer& out, Writer& err, uint32_t uid) {
  FlagSet fs("allow", err);
  auto paths = parsePaths(fs, args, uid, err);
  if (!paths) return paths.error();
  if (uid != 0 && !paths->InsecureAllowNonRoot) return errorExit(err, "allow выполняется только от root");
  if (fs.Args().size() != 1) return errorExit(err, "использование: velmora-vpn-helper allow <пользователь|uid>");
  const std::string& token = fs.Args()[0];
  if (!peer::ValidToken(token)) return errorExit(err, "недопустимое имя пользователя или uid: %q", token);
  if (!peer::NumericUID(token)) {
    if (auto u = peer::UserID(token); !u) return errorExit(err, "пользователь %q не найден: %v", token, u.error());
  }
  if (auto st = Stat(paths->HelperDir); !st) return errorExit(err, "каталог помощника: %v", st.error());
  peer::AppendResult r = peer::AppendUser(paths->AllowedUsers(), token);
  if (!r.error) return errorExit(err, "allowed-users не записан: %v", r.error.error());
  out.Write(Format(r.added ? "добавлен: %s\n" : "уже в списке: %s\n", token));
  return 0;
}

}  // namespace velmora
