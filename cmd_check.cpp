// The self-check command: every trust finding of the installation and the state directory,
// the allowed-users entries, and a verdict.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "internal/base/format.h"
#include "internal/peer/peer.h"
#include "internal/trust/trust.h"

namespace velmora {

bool isUID32(std::string_view token) {
  if (token.empty()) return false;
  uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  return true;
}

Result<uint32_t> lookupUser(const std::string& name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Format("user: lookup username %s: %s", name, ErrnoText(rc)));
    if (found == nullptr) return Fail("user: unknown user " + name);
    return static_cast<uint32_t>(found->pw_uid);
  }
}

namespace {

// The findings on the allowed-users file: its entry count and each name the user database
// does not know. A file that cannot be opened gives none (Inspect reports its absence).
std::vector<trust::Finding> checkAllowedUsers(const std::string& path) {
  std::vector<trust::Finding> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  FdReader in(fd);
  std::vector<std::string> entries = peer::ParseAllowed(in);
  close(fd);
  out.push_back({trust::kLevelOK, Format("allowed-users: записей %d", entries.size())});
  for (const std::string& e : entries) {
    if (isUID32(e)) continue;
    if (!lookupUser(e)) {
      out.push_back({trust::kLevelWarn, Format("allowed-users: пользователь %q не найден в системе", e)});
    }
  }
  return out;
}

}  // namespace

int cmdSelfCheck(const Args& args, Reader&, Writer& out, Writer& err, uint32_t uid) {
  auto fs = newFlagSet("self-check", err);
  pathFlags pf = newPathFlags(*fs);
  if (auto [code, end] = parse(*fs, args); end) return code;
  auto paths = pf.paths(uid);
  if (!paths) return fail(err, "%v", paths.error());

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
