// The tests of one file, one directory and one directory chain, the opening of a checked
// file, and the checks of the helper directory's entries and of openvpn.
#include <sys/stat.h>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/trust/trust_internal.h"

namespace velmora::trust {

std::string entryProblem(const Verifier& v, const std::string& path, const struct stat& st, bool dir) {
  if (S_ISLNK(st.st_mode)) return Format("%s — симлинк", path);
  if (dir && !S_ISDIR(st.st_mode)) return Format("%s — не каталог", path);
  if (!dir && !S_ISREG(st.st_mode)) return Format("%s — не обычный файл", path);
  if (!v.OwnerOK(st)) return Format("%s: владелец не root", path);
  if ((st.st_mode & 022) != 0 || ACLOpen(path)) {
    return Format("%s: есть запись для группы или остальных (%04o)", path, permBits(st));
  }
  if (!dir && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
    return Format("%s: выставлены биты setuid/setgid/sticky", path);
  }
  return "";
}

bool ACLOpensToWriting(const std::vector<platform::ACLEntry>& entries) {
  using platform::ACLEntry;
  for (const ACLEntry& e : entries) {
    if (e.kind != ACLEntry::Kind::kAllow || e.onlyInherit) continue;
    if (e.who == ACLEntry::Who::kUser && e.id == 0) continue;
    if (e.write || e.append || e.deleteChild || e.remove || e.writeAttributes || e.writeExtAttributes ||
        e.writeSecurity || e.changeOwner) {
      return true;
    }
  }
  return false;
}

bool ACLOpen(const std::string& path) {
  Result<std::vector<platform::ACLEntry>> acl = platform::ExtendedACL(path);
  return !acl || ACLOpensToWriting(*acl);
}

std::string pathProblem(const Verifier& v, const std::string& path, bool dir) {
  auto st = Lstat(path);
  if (!st) return Format("%s: %v", path, st.error());
  return entryProblem(v, path, *st, dir);
}

std::string chainProblem(const Verifier& v, std::string_view clean) {
  // Each prefix of the path in turn ("/", "/a", "/a/b"), in one reused buffer; nothing is
  // formatted unless a directory fails.
  std::string d;
  d.reserve(clean.size());
  for (size_t end = 1;;) {
    d.assign(clean.substr(0, end));
    auto st = Lstat(d);
    if (!st) return Format("%s: %v", d, st.error());
    if (std::string problem = entryProblem(v, d, *st, true); !problem.empty()) return problem;
    if (end >= clean.size()) return "";
    end = clean.find('/', end + 1);
    if (end == std::string_view::npos) end = clean.size();
  }
}

std::vector<Finding> checkChain(const Verifier& v, const std::string& dir) {
  std::string clean = CleanPath(dir);
  if (clean.empty() || clean.front() != '/') {
    return failureList(Format("путь каталога помощника не абсолютный: %s", clean));
  }
  if (std::string problem = chainProblem(v, clean); !problem.empty()) return failureList(std::move(problem));
  return {Finding{kLevelOK, Format("каталог %s и все предки: root, не симлинки, без записи для группы и остальных", clean)}};
}

Result<UniqueFd> openChecked(const Verifier& v, const std::string& path) {
  struct stat st;
  auto fd = OpenRegular(path, FinalLink::kRefuse, false, &st);
  if (!fd) {
    // The reason in the words of the file test where it has one (a link, a FIFO, a missing
    // file), the open's own failure otherwise.
    if (std::string problem = pathProblem(v, path, false); !problem.empty()) return Fail(std::move(problem));
    return Fail(fd.error());
  }
  if (std::string problem = entryProblem(v, path, st, false); !problem.empty()) return Fail(std::move(problem));
  return fd;
}

Result<UniqueFd> Verifier::OpenTrusted(const std::string& path) const {
  std::string parent = ParentDir(path);
  if (parent.empty() || parent.front() != '/') {
    return Fail(Format("путь каталога помощника не абсолютный: %s", parent));
  }
  if (std::string problem = chainProblem(*this, parent); !problem.empty()) return Fail(std::move(problem));
  return openChecked(*this, path);
}

std::vector<Finding> checkEntries(const Verifier& v) {
  const std::string& dir = v.Paths.HelperDir;
  // The listing goes through a no-follow descriptor: a link in place of the helper
  // directory is not listed.
  auto fd = OpenDir(dir);
  if (!fd) return failureList(Format("каталог помощника не читается: %v", fd.error()));
  auto names = ListDir(fd->get(), dir);
  if (!names) return failureList(Format("каталог помощника не читается: %v", names.error()));
  for (const std::string& name : *names) {
    std::string problem = pathProblem(v, JoinPath(dir, name), false);
    if (!problem.empty()) return failureList(std::move(problem));
  }
  return {Finding{kLevelOK, Format("записей в каталоге помощника: %d, все root и без записи для группы и остальных", names->size())}};
}

std::vector<Finding> checkOpenVPN(const Verifier& v) {
  std::string path = v.Paths.OpenVPN();
  // One status serves both the file tests and the permission test.
  auto st = Lstat(path);
  if (!st) return failureList(Format("%s: %v", path, st.error()));
  std::string problem = entryProblem(v, path, *st, false);
  if (!problem.empty()) return failureList(std::move(problem));
  if ((st->st_mode & 0100) != 0 && (st->st_mode & 022) == 0) {
    return {Finding{kLevelOK, "openvpn: обычный исполняемый файл root, права не шире 0755"}};
  }
  return failureList(Format("%s: права %04o, нужны 0755 или строже с правом запуска владельцем", path, permBits(*st)));
}

}  // namespace velmora::trust
