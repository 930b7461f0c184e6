// The state directory: its creation and permissions at daemon start-up, and the findings
// on it, the sessions directory, the socket and the earlier layout's leftovers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/trust/trust.h"

namespace velmora::trust {

namespace {

unsigned permBits(const struct stat& st) { return static_cast<unsigned>(st.st_mode & 0777); }

std::string parentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

Status Verifier::EnsureStateDir() const {
  std::string d = CleanPath(Paths.StateDir);
  auto chain = checkChain(parentOf(d));
  if (!chain.empty() && chain.front().Level == kLevelFail) return Fail(chain.front().Msg);
  struct stat st;
  if (lstat(d.c_str(), &st) != 0 && errno == ENOENT) {
    if (mkdir(d.c_str(), 0755) != 0) {
      return Fail(Format("каталог состояния не создан: %v", Error::Sys("mkdir", d, errno)));
    }
  }
  // From here on everything goes through this descriptor.
  int fd = open(d.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Format("%s не открыт как каталог без симлинков: %v", d, Error::Sys("open", d, errno)));
  }
  Status result;
  struct stat fst;
  if (fstat(fd, &fst) != 0) {
    result = Fail(Error::Sys("fstat", d, errno));
  } else if (!OwnerUIDOK(static_cast<uint32_t>(fst.st_uid))) {
    result = Fail(Format("%s: владелец не root", d));
  } else if (permBits(fst) != 0755 && fchmod(fd, 0755) != 0) {
    result = Fail(Error::Sys("chmod", d, errno));
  }
  close(fd);
  return result;
}

std::string Verifier::stateDirProblem(const std::string& path, const struct stat& st) const {
  if (S_ISLNK(st.st_mode)) return Format("%s — симлинк", path);
  if (!S_ISDIR(st.st_mode)) return Format("%s — не каталог", path);
  if (!OwnerOK(st)) return Format("%s: владелец не root", path);
  if ((st.st_mode & 022) != 0 || ACLOpen(path)) {
    return Format("%s: есть запись для группы или остальных (%04o)", path, permBits(st));
  }
  return "";
}

std::vector<Finding> Verifier::InspectState() const {
  std::string d = CleanPath(Paths.StateDir);
  std::vector<Finding> out = checkChain(parentOf(d));
  if (!out.empty() && out.front().Level == kLevelFail) return out;
  struct stat st;
  if (lstat(d.c_str(), &st) != 0) {
    out.push_back({kLevelWarn, Format("каталог состояния %s ещё не создан: его создаст демон при первом запуске", d)});
    return out;
  }
  if (std::string problem = stateDirProblem(d, st); !problem.empty()) {
    out.push_back({kLevelFail, std::move(problem)});
    return out;
  }
  out.push_back({kLevelOK, Format("каталог состояния %s: настоящий каталог, root, без записи для группы и остальных", d)});
  if (permBits(st) != 0755) {
    out.push_back({kLevelWarn, Format("права каталога состояния %04o, демон исправит на 0755", permBits(st))});
  }
  for (auto& group : {inspectSessions(), inspectSocket(), inspectLegacy()}) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

std::vector<Finding> Verifier::inspectSessions() const {
  const std::string& r = Paths.RunDir;
  struct stat st;
  if (lstat(r.c_str(), &st) != 0) return {{kLevelWarn, "каталога сеансов ещё нет: его создаст демон"}};
  if (!S_ISDIR(st.st_mode) || !OwnerOK(st)) return failureList(Format("%s: не каталог root (или симлинк)", r));
  if (permBits(st) == 0700) return {{kLevelOK, "каталог сеансов: root, 0700"}};
  return {{kLevelWarn, Format("права каталога сеансов %04o, демон исправит на 0700", permBits(st))}};
}

std::vector<Finding> Verifier::inspectSocket() const {
  const std::string& s = Paths.Sock;
  struct stat st;
  if (lstat(s.c_str(), &st) != 0) return {{kLevelWarn, "сокет помощника отсутствует: демон не запущен"}};
  if (!S_ISSOCK(st.st_mode)) return failureList(Format("%s — не сокет", s));
  if (!OwnerOK(st)) return failureList(Format("%s: владелец сокета не root", s));
  return {{kLevelOK, Format("сокет %s: root, права %04o", s, permBits(st))}};
}

std::vector<Finding> Verifier::inspectLegacy() const {
  std::vector<Finding> out;
  for (const std::string* p : {&Paths.LegacySock, &Paths.LegacyRunDir}) {
    struct stat st;
    if (!p->empty() && lstat(p->c_str(), &st) == 0) {
      out.push_back({kLevelWarn, Format("остаток прежней схемы %s: демон уберёт его при запуске", *p)});
    }
  }
  return out;
}

}  // namespace velmora::trust
