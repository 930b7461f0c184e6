#include "legacy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/session/files.h"
#include "internal/trust/trust.h"

namespace velmora {

void cleanLegacy(const std::string& legacySock, const std::string& legacyRunDir, uint32_t uid, Logger& log) {
  if (!legacySock.empty()) removeLegacy(legacySock, log);
  if (!legacyRunDir.empty()) removeLegacyDir(legacyRunDir, uid, log);
}

void removeLegacy(const std::string& path, Logger& log) {
  if (!Lstat(path)) return;
  // The entry itself: a file, socket or link is unlinked, a directory only if empty
  // (remove(3) is unlink, or rmdir for a directory).
  if (std::remove(path.c_str()) == 0) {
    log.Logf("убран остаток прежней схемы: %s", path);
  } else {
    log.Logf("остаток прежней схемы %s не убран: %v", path, Error::Sys("remove", path, errno));
  }
}

void removeLegacyDir(const std::string& path, uint32_t uid, Logger& log) {
  auto seen = Lstat(path);
  if (!seen) return;
  if (!S_ISDIR(seen->st_mode)) {  // a link to a directory is not followed
    removeLegacy(path, log);
    return;
  }
  const std::string clean = CleanPath(path);
  const std::string base = BaseName(clean);
  auto failed = [&](const Error& e) { log.Logf("остаток прежней схемы %s не убран: %v", path, e); };
  auto parent = OpenDirFollow(ParentDir(clean));
  if (!parent) return failed(parent.error());
  auto dir = OpenDirAt(parent->get(), base, path);
  if (!dir) return failed(dir.error());
  auto st = Fstat(dir->get(), path);
  if (!st) return failed(Error::Sys("open", path, st.error().Errno()));
  // Only a directory of our own that nobody else may write to holds secrets worth zeroing:
  // reading or searching it lets no one swap an entry. In any other, every name may lead
  // somewhere its owner (or whoever may write there) chose: it is removed, nothing in it is
  // opened.
  bool ours = (st->st_uid == 0 || st->st_uid == uid) && (st->st_mode & 022) == 0 && !trust::ACLOpen(clean);
  if (ours) {
    (void)session::CleanStaleAt(dir->get(), path);  // secrets first, before the tree goes
  } else {
    log.Logf("остаток прежней схемы %s: владелец не root или доступ открыт группе и остальным, файлы в нём не обнуляются",
             path);
  }
  dir->reset();
  // Nothing zeroed, no link followed.
  if (Status s = RemoveTreeAt(parent->get(), base, clean); !s) return failed(s.error());
  log.Logf("убран остаток прежней схемы: %s", path);
}

}  // namespace velmora
