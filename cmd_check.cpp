// The self-check command: every trust finding of the installation and the state directory,
// the allowed-users entries, and a verdict.

#include <vector>

#include "commands.h"
#include "flags.h"
#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/peer/peer.h"
#include "internal/trust/trust.h"

namespace velmora {

namespace {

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

}  // namespace

int cmdSelfCheck(Event&, const Args& args, Reader&, Writer& out, Writer& err, uint32_t uid) {
  FlagSet fs("self-check", err);
  auto paths = parsePaths(fs, args, uid, err);
  if (!paths) return paths.error();

  trust::Verifier v = trust::Verifier::New(*paths, std::string(kVersion));
  v.CurUID = uid;
  std::vector<trust::Finding> findings = v.Inspect().Findings;
  for (auto& group : {v.InspectState(), checkAllowedUsers(paths->AllowedUsers())}) {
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
