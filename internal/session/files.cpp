#include "internal/session/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"
#include "internal/trust/trust.h"

namespace velmora::session {
namespace {

constexpr size_t kZeroPiece = 4096;

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and gives the close's errno (0 on success).
  int closeNow() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The names inside the open directory fd (which it takes over), sorted, without . and ..
Result<std::vector<std::string>> listFd(int fd, const std::string& path) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys("open", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      int err = errno;
      closedir(d);
      if (err != 0) return Fail(Error::Sys("readdirent", path, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes name inside parent (shown as path) and, for a directory, everything in it,
// through descriptors so no symbolic link is ever followed.
Status removeAt(int parent, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::Sys("unlink", path, errno));
    }
    return {};
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys("dup", path, err));
  }
  FdCloser dir(keep);
  auto names = listFd(fd, path);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    auto s = removeAt(dir.get(), n, JoinPath(path, n));
    if (!s && first) first = s;
  }
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = Fail(Error::Sys("unlinkat", path, errno));
  }
  return first;
}

// Writes size zero bytes from the start of fd in kZeroPiece pieces, then flushes.
Status zeroFd(int fd, off_t size, const std::string& path) {
  static const char kZeros[kZeroPiece] = {};
  off_t off = 0;
  while (off < size) {
    size_t n = static_cast<size_t>(std::min<off_t>(size - off, static_cast<off_t>(kZeroPiece)));
    ssize_t w = pwrite(fd, kZeros, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", path, errno));
    }
    off += w;
  }
  if (int e = platform::FlushToStorage(fd); e != 0) return Fail(Error::Sys("fsync", path, e));
  return {};
}

// Zeroes the regular file name inside the open directory dirFd, whose owner is dirOwner.
// The file is opened without following a link and without blocking (a FIFO put in its
// place never holds the daemon), and judged by the status of what was opened. Not zeroed:
// anything that is not a regular file, and a file with a second name that belongs to
// someone else than the directory's owner: that name may be the real place of a file the
// directory's owner chose, which is not ours to destroy.
Status zeroAt(int dirFd, uid_t dirOwner, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return {};
  int fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Swapped meanwhile for a link, a FIFO without reader, or nothing.
    if (errno == ELOOP || errno == ENXIO || errno == ENOENT) return {};
    return Fail(Error::Sys("open", path, errno));
  }
  FdCloser f(fd);
  if (fstat(fd, &st) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return {};
  if (st.st_nlink > 1 && st.st_uid != dirOwner) return {};
  return zeroFd(fd, st.st_size, path);
}

// wipe of the directory name inside the open directory parent (shown as path), all
// through descriptors: no link is followed at any level, so a name swapped for a link
// between the listing and the zeroing leads nowhere.
Status wipeAt(int parent, const std::string& name, const std::string& path) {
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("open", path, errno));
  }
  struct stat dst;
  int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0 || fstat(keep, &dst) != 0) {
    int err = errno;
    ::close(fd);
    if (keep >= 0) ::close(keep);
    return Fail(Error::Sys("open", path, err));
  }
  FdCloser dir(keep);
  auto names = listFd(fd, path);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    auto s = zeroAt(dir.get(), dst.st_uid, n, JoinPath(path, n));
    if (!s && first) first = s;
  }
  auto r = removeAt(parent, name, path);
  if (!r && first) first = r;
  return first;
}

// The parent directory of path, opened (the caller trusts the way there), and the last
// component; a missing parent gives -1 with errno ENOENT.
int openParent(const std::string& path, std::string* base) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  *base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Result<std::string> randomName() {
  unsigned char b[8];
  if (auto s = platform::FillRandom(b, sizeof b); !s) return Fail(s.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "s.";
  for (unsigned char c : b) {
    name += kHex[c >> 4];
    name += kHex[c & 0xf];
  }
  return name;
}

Status createSession(const trust::Verifier& verifier, const std::string& runDir,
                     const std::string& name, const FileList& files,
                     const std::function<void()>& afterOpen) {
  int fd = ::open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Format("рабочий каталог %s не открыт: %v", runDir, Error::Sys("open", runDir, errno)));
  }
  FdCloser dir(fd);
  if (afterOpen) afterOpen();
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error::Sys("fstat", runDir, errno));
  if (!verifier.OwnerUIDOK(static_cast<uint32_t>(st.st_uid))) {
    return Fail("владелец рабочего каталога не root");
  }
  if ((st.st_mode & 0777) != 0700 && fchmod(fd, 0700) != 0) {
    return Fail(Error::Sys("chmod", runDir, errno));
  }
  if (mkdirat(fd, name.c_str(), 0700) != 0) {
    return Fail(Error::Sys("mkdir", JoinPath(runDir, name), errno));
  }
  // From here on a failure destroys the secrets through the descriptor: after a swap, the
  // caller's clean-up by path would miss the directory they were written into.
  Status s = writeFiles(fd, name, files);
  if (s) s = sameDir(runDir, st.st_dev, st.st_ino);
  if (!s) (void)wipeAt(fd, name, JoinPath(runDir, name));
  return s;
}

Status writeFiles(int dirFd, const std::string& name, const FileList& files) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", name, errno));
  FdCloser dir(fd);
  for (const auto& [file, contents] : files) {
    int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) return Fail(Format("файл %s: %v", file, Error::Sys("open", JoinPath(name, file), errno)));
    FdCloser out(f);
    Status w = WriteAll(f, contents);
    int closeErr = out.closeNow();
    if (!w) return w;
    if (closeErr != 0) return Fail(Error::Sys("close", JoinPath(name, file), closeErr));
  }
  return {};
}

Status sameDir(const std::string& runDir, dev_t dev, ino_t ino) {
  struct stat st;
  if (lstat(runDir.c_str(), &st) != 0) return Fail(Error::Sys("lstat", runDir, errno));
  if (st.st_dev != dev || st.st_ino != ino) {
    return Fail("рабочий каталог подменён во время создания сеанса");
  }
  return {};
}

Status wipe(const std::string& dir) {
  std::string base;
  int parent = openParent(dir, &base);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("open", dir, errno));
  }
  FdCloser p(parent);
  return wipeAt(parent, base, CleanPath(dir));
}

Status zeroFile(const std::string& path) {
  std::string base;
  int parent = openParent(path, &base);
  if (parent < 0) return Fail(Error::Sys("lstat", path, errno));
  FdCloser p(parent);
  struct stat dst;
  if (fstat(parent, &dst) != 0) return Fail(Error::Sys("fstat", path, errno));
  struct stat st;
  if (fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Sys("lstat", path, errno));
  return zeroAt(parent, dst.st_uid, base, path);
}

Status CleanStale(const std::string& runDir) {
  int fd = ::open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys("open", runDir, errno));
  FdCloser dir(fd);
  return CleanStaleAt(fd, runDir);
}

Status CleanStaleAt(int dirFd, const std::string& runDir) {
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Sys("dup", runDir, errno));
  auto names = listFd(fd, runDir);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    if (n.size() < 2 || n.compare(0, 2, "s.") != 0) continue;
    struct stat st;
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto s = wipeAt(dirFd, n, JoinPath(runDir, n));
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace velmora::session
