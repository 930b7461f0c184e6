// The self-check command: every trust finding of the installation and the state directory,
// openvpn's code signature, the allowed-users entries, and a verdict.

#include <array>
#include <string_view>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/macho/macho.h"
#include "internal/peer/peer.h"
#include "internal/trust/trust.h"

namespace velmora {

namespace {

// The labels of the findings' levels, built before main runs and only read afterwards.
const std::array<std::string_view, 3> kLevelLabels = {"[ok]", "[warn]", "[FAIL]"};

// Label of a trust finding's level: "[ok]", "[warn]", "[FAIL]"; empty outside the table.
std::string_view levelLabel(int level) {
  if (level < 0 || level >= static_cast<int>(kLevelLabels.size())) return {};
  return kLevelLabels[static_cast<size_t>(level)];
}

// The findings on the allowed-users file: its entry count and each name the user database
// does not know. A file that cannot be opened gives none (Inspect reports its absence).
std::vector<trust::Finding> checkAllowedUsers(const std::string& path) {
  std::vector<trust::Finding> out;
  auto fd = OpenRegular(path, FinalLink::kFollow);  // a FIFO there must not hold the report
  if (!fd) return out;
  FdReader in(fd->get());
  std::vector<std::string> entries = peer::ParseAllowed(in);
  fd->reset();
  out.push_back({trust::kLevelOK, Format("allowed-users: записей %d", entries.size())});
  for (const std::string& e : entries) {
    if (peer::NumericUID(e)) continue;
    if (!peer::UserID(e)) {
      out.push_back({trust::kLevelWarn, Format("allowed-users: пользователь %q не найден в системе", e)});
    }
  }
  return out;
}

// The code signature of openvpn as its Mach-O load commands state it: macOS on Apple silicon
// kills a program without one at exec. A file that is not Mach-O (openvpn on Linux) or cannot
// be opened gives no finding (the openvpn check reports what is wrong with the file itself).
std::vector<trust::Finding> checkCodeSignature(const std::string& path) {
  auto fd = OpenRegular(path);  // no final link, no waiting on a FIFO
  if (!fd) return {};
  auto sig = macho::ReadSignatureFd(fd->get(), path);
  if (!sig) return {{trust::kLevelWarn, Format("openvpn: подпись кода не проверена: %v", sig.error())}};
  if (!sig->MachO) return {};
  if (sig->Signed == sig->Slices) return {{trust::kLevelOK, "openvpn: подпись кода есть (LC_CODE_SIGNATURE)"}};
  if (sig->Slices == 1) {
    return {{trust::kLevelWarn, "openvpn: нет подписи кода (LC_CODE_SIGNATURE): macOS на Apple silicon его не запустит"}};
  }
  return {{trust::kLevelWarn,
           Format("openvpn: нет подписи кода (LC_CODE_SIGNATURE) в %d из %d архитектур универсального файла",
                  sig->Slices - sig->Signed, sig->Slices)}};
}

}  // namespace

int cmdSelfCheck(Event&, const Args& args, Reader&, Writer& out, Writer& err, uint32_t uid) {
  FlagSet fs("self-check", err);
  auto paths = parsePaths(fs, args, uid, err);
  if (!paths) return paths.error();

  trust::Verifier v = trust::Verifier::New(*paths, std::string(kVersion));
  v.CurUID = uid;
  std::vector<trust::Finding> findings = v.Inspect().Findings;
  for (auto& group :
       {checkCodeSignature(paths->OpenVPN()), v.InspectState(), checkAllowedUsers(paths->AllowedUsers())}) {
    findings.insert(findings.end(), group.begin(), group.end());
  }
  int failures = 0;
  std::string report;
  for (const trust::Finding& f : findings) {
    if (f.Level == trust::kLevelFail) ++failures;
    report += std::string(levelLabel(f.Level)) + " " + f.Msg + "\n";
  }
  if (failures == 0) {
    out.Write(report + "итог: всё в порядке\n");
    return 0;
  }
  out.Write(report + Format("итог: ошибок %d\n", failures));
  return 1;
}

}  // namespace velmora
