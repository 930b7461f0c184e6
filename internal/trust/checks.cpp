// The tests of one file, one directory and one directory chain, and the checks of the
// helper directory's entries and of openvpn.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/trust/trust.h"

namespace velmora::trust {

namespace {

unsigned permBits(const struct stat& st) { return static_cast<unsigned>(st.st_mode & 0777); }

}  // namespace

bool ACLOpensToWriting(const std::vector<platform::ACLEntry>& entries) {
  using platform::ACLEntry;
  for (const ACLEntry& e : entries) {
    if (e.kind != ACLEntry::Kind::kAllow) continue;
    if (e.who == ACLEntry::Who::kUser && e.id == 0) continue;
    if (e.write || e.append || e.deleteChild || e.writeSecurity || e.changeOwner) return true;
  }
  return false;
}

bool ACLOpen(const std::string& path) {
  Result<std::vector<platform::ACLEntry>> acl = platform::ExtendedACL(path);
  return !acl || ACLOpensToWriting(*acl);
}

namespace {

// fileProblem on a status already taken (err: the lstat's errno, 0 on success).
std::string fileProblemOf(const Verifier& v, const std::string& path, int err, const struct stat& st) {
  if (err != 0) return Format("%s: %v", path, Error::Sys("lstat", path, err));
  if (S_ISLNK(st.st_mode)) return Format("%s — симлинк", path);
  if (!S_ISREG(st.st_mode)) return Format("%s — не обычный файл", path);
  if (!v.OwnerOK(st)) return Format("%s: владелец не root", path);
  if ((st.st_mode & 022) != 0 || ACLOpen(path)) {
    return Format("%s: есть запись для группы или остальных (%04o)", path, permBits(st));
  }
  if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
    return Format("%s: выставлены биты setuid/setgid/sticky", path);
  }
  return "";
}

}  // namespace

std::string Verifier::fileProblem(const std::string& path) const {
  struct stat st{};
  int err = lstat(path.c_str(), &st) == 0 ? 0 : errno;
  return fileProblemOf(*this, path, err, st);
}

std::string Verifier::dirProblem(const std::string& path) const {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return Format("%s: %v", path, Error::Sys("lstat", path, errno));
  }
  return stateDirProblem(path, st);
}

std::vector<Finding> Verifier::checkChain(const std::string& dir) const {
  std::string clean = CleanPath(dir);
  if (clean.empty() || clean.front() != '/') {
    return failureList(Format("путь каталога помощника не абсолютный: %s", clean));
  }
  std::vector<std::string> chain{"/"};
  size_t pos = 1;
  while (pos < clean.size()) {
    size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    if (next > pos) chain.push_back(JoinPath(chain.back(), std::string_view(clean).substr(pos, next - pos)));
    pos = next + 1;
  }
  for (const std::string& d : chain) {
    std::string problem = dirProblem(d);
    if (!problem.empty()) return failureList(std::move(problem));
  }
  return {Finding{kLevelOK, Format("каталог %s и все предки: root, не симлинки, без записи для группы и остальных", clean)}};
}

std::vector<Finding> Verifier::checkEntries() const {
  const std::string& dir = Paths.HelperDir;
  // The listing goes through a no-follow descriptor: a link in place of the helper
  // directory is not listed.
  int fd = open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failureList(Format("каталог помощника не читается: %v", Error::Sys("open", dir, errno)));
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    close(fd);
    return failureList(Format("каталог помощника не читается: %v", Error::Sys("fdopendir", dir, e)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        closedir(d);
        return failureList(Format("каталог помощника не читается: %v", Error::Sys("readdirent", dir, e)));
      }
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string problem = fileProblem(JoinPath(dir, name));
    if (!problem.empty()) return failureList(std::move(problem));
  }
  return {Finding{kLevelOK, Format("записей в каталоге помощника: %d, все root и без записи для группы и остальных", names.size())}};
}

std::vector<Finding> Verifier::checkOpenVPN() const {
  std::string path = Paths.OpenVPN();
  // One status serves both the file tests and the permission test.
  struct stat st{};
  int err = lstat(path.c_str(), &st) == 0 ? 0 : errno;
  std::string problem = fileProblemOf(*this, path, err, st);
  if (!problem.empty()) return failureList(std::move(problem));
  if ((st.st_mode & 0100) != 0 && (st.st_mode & 022) == 0) {
    return {Finding{kLevelOK, "openvpn: обычный исполняемый файл root, права не шире 0755"}};
  }
  return failureList(Format("%s: права %04o, нужны 0755 или строже с правом запуска владельцем", path, permBits(st)));
}

}  // namespace velmora::trust
