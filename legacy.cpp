#include "legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/session/files.h"

namespace velmora {

void cleanLegacy(const std::string& legacySock, const std::string& legacyRunDir, uint32_t uid, Logger& log) {
  if (!legacySock.empty()) removeLegacy(legacySock, log);
  if (!legacyRunDir.empty()) removeLegacyDir(legacyRunDir, uid, log);
}

void removeLegacy(const std::string& path, Logger& log) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // The entry itself: a file, socket or link is unlinked, a directory only if empty.
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc == 0) {
    log.Logf("убран остаток прежней схемы: %s", path);
  } else {
    log.Logf("остаток прежней схемы %s не убран: %v", path, Error::Sys("remove", path, errno));
  }
}

void removeLegacyDir(const std::string& path, uint32_t uid, Logger& log) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {  // a link to a directory is not followed
    removeLegacy(path, log);
    return;
  }
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  auto failed = [&](const Error& e) { log.Logf("остаток прежней схемы %s не убран: %v", path, e); };
  int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return failed(Error::Sys("open", parentPath, errno));
  int dir = ::openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 || ::fstat(dir, &st) != 0) {
    Error e = Error::Sys("open", path, errno);
    if (dir >= 0) ::close(dir);
    ::close(parent);
    return failed(e);
  }
  // Only a directory of our own that nobody else can reach holds secrets worth zeroing. In
  // any other, every name may lead somewhere its owner chose: it is removed, nothing in it
  // is opened.
  bool ours = (st.st_uid == 0 || st.st_uid == uid) && (st.st_mode & 077) == 0;
  if (ours) {
    (void)session::CleanStaleAt(dir, path);  // secrets first, before the tree goes
  } else {
    log.Logf("остаток прежней схемы %s: владелец не root или доступ открыт группе и остальным, файлы в нём не обнуляются",
             path);
  }
  ::close(dir);
  Status s = RemoveTreeAt(parent, base, clean);  // nothing zeroed, no link followed
  ::close(parent);
  if (s) {
    log.Logf("убран остаток прежней схемы: %s", path);
  } else {
    failed(s.error());
  }
}

}  // namespace velmora
