#include "legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/session/files.h"

namespace velmora {

void cleanLegacy(const std::string& legacySock, const std::string& legacyRunDir, Logger& log) {
  if (!legacySock.empty()) removeLegacy(legacySock, log);
  if (!legacyRunDir.empty()) removeLegacyDir(legacyRunDir, log);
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

void removeLegacyDir(const std::string& path, Logger& log) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {  // a link to a directory is not followed
    removeLegacy(path, log);
    return;
  }
  // Secrets first: the session directories inside are zeroed before the tree goes.
  (void)session::CleanStale(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
  if (!ec) {
    log.Logf("убран остаток прежней схемы: %s", path);
  } else {
    log.Logf("остаток прежней схемы %s не убран: %v", path,
             Error("unlinkat " + path + ": " + ErrnoText(ec.value())));
  }
}

}  // namespace velmora
