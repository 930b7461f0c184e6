// Entry point: subscribe to the stop signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT), block
// SIGUSR1 for serve's log reopening, read the effective user id once, dispatch.

#include <system_error>
#include <thread>

#include "commands.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/platform.h"

namespace velmora {
namespace {

constexpr std::string_view kUsage =
    "использование: velmora-vpn-helper <команда> [флаги]\n"
    "\n"
    "команды:\n"
    "  serve                       демон: слушает сокет, поднимает и гасит туннель (запускается launchd)\n"
    "  version                     напечатать версию\n"
    "  validate-profile            прочитать профиль из stdin: «ok» (код 0) или причина отказа (код 1)\n"
    "  print-config-tail [--port N] [--session-dir D] <префикс>…\n"
    "                              напечатать фиксированный хвост конфигурации (для проверки золотым файлом)\n"
    "  allow <пользователь|uid>    дописать пользователя в allowed-users (только от root)\n"
    "  self-check                  проверить права каталога, openvpn и manifest.json; код 0, если всё в порядке\n"
    "\n"
    "флаги для тестов (отвергаются при работе от root): --helper-dir, --state-dir, --sock, --run-dir, "
    "--legacy-sock, --legacy-run-dir, --insecure-allow-nonroot\n";

int cmdVersion(Event&, const Args&, Reader&, Writer& out, Writer&, uint32_t) {
  out.Write(std::string(kVersion) + "\n");
  return 0;
}

// The commands by the word that names them.
const struct {
  std::string_view name;
  int (*handler)(Event&, const Args&, Reader&, Writer&, Writer&, uint32_t);
} kCommands[] = {
    {"serve", cmdServe},
    {"version", cmdVersion},
    {"validate-profile", cmdValidateProfile},
    {"print-config-tail", cmdPrintConfigTail},
    {"allow", cmdAllow},
    {"self-check", cmdSelfCheck},
};

}  // namespace

int run(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid) {
  if (args.empty()) {
    err.Write(kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    out.Write(kUsage);
    return 0;
  }
  Args rest(args.begin() + 1, args.end());
  for (const auto& c : kCommands) {
    if (c.name == cmd) return c.handler(stop, rest, in, out, err, uid);
  }
  err.Write(Format("неизвестная команда %q\n\n%s", cmd, kUsage));
  return 2;
}

}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  // Block the stop signals in every thread (threads inherit the mask) and take them in one
  // watcher instead; the first fires the stop event, later ones are absorbed. SIGUSR1 never
  // ends the program: serve takes it on a thread of its own (it reopens the log); anywhere
  // else it stays pending, unseen.
  platform::BlockProgramSignals();
  static Event stop;
  try {
    std::thread([] {
      for (;;) {
        platform::WaitSignal(platform::SignalKind::kStop);
        stop.Fire();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No watcher: leave the signals to their default action rather than ignore them.
    platform::UnblockStopSignals();
  }

  const uint32_t uid = EffectiveUID();
  Args args(argv + 1, argv + argc);
  FdReader in(0);
  FdWriter out(1), err(2);
  int code = run(stop, args, in, out, err, uid);
  // Background tasks may still run; end without running static destructors under them.
  ExitNow(code);
}
