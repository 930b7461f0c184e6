/*
 * Wraps the POSIX calls on files, directories and descriptors so that a failure comes back as a
 * value holding the operation, the path and errno. Opens by name go through openAt, which hands
 * the descriptor to a UniqueFd at once, so an early return closes it. Most other one-call wrappers
 * pass their return code through checked or statOf. The compound operations (ReplaceFile,
 * ReplaceAt, RemoveTreeAt) are built from these pieces and depend on their order: a new file is
 * complete under a temporary name before it is renamed, and a directory is emptied before it is
 * removed.
 */
#include "internal/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/platform.h"

namespace velmora {
namespace {

// O_DIRECTORY makes the kernel check the type as part of the open, so no entry can be swapped
// between a check and the use. O_NOFOLLOW covers the last path element only; links earlier in the
// path are still followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A FIFO or device opened to read must not hold the daemon, nor a terminal become its
// controlling one. O_NONBLOCK stays set afterwards: it changes nothing for a regular file or
// a directory, and anything else is refused by the caller once it has seen the type.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Size of the shared zero buffer and so the most that ZeroFill writes in one call.
constexpr size_t kZeroPiece = 4096;

// {} when the call gave rc 0, else its failure "op path: reason".
Status checked(int rc, std::string_view op, std::string_view path) {
  // errno is read here, after the system call made in the caller's argument list; the other
  // parameters are plain views, so preparing them does not disturb it.
  if (rc != 0) return Fail(Error::Sys(op, path, errno));
  return {};
}

// st when the status call gave rc 0, else its failure.
Result<struct stat> statOf(int rc, const struct stat& st, std::string_view op, std::string_view path) {
  // st refers to the caller's buffer, which the call in the first argument fills before this body
  // runs. Taken by value it could be copied before being filled, as the order of arguments is not
  // fixed. After a failure it is left unread.
  if (rc != 0) return Fail(Error::Sys(op, path, errno));
  return st;
}

// The one open of the layer: name inside dirFd (AT_FDCWD: name is the path itself).
Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, std::string_view path,
                        mode_t mode = 0) {
  // mode counts only with O_CREAT, and the process's creation mask then clears bits from it. path
  // serves the failure text alone.
  int fd = RetryEintr([&] { return ::openat(dirFd, name.c_str(), flags, mode); });
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  return UniqueFd(fd);
}

}  // namespace

// fd must not be the number already held: that would be closed and then kept as if open.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  // Ownership is dropped before the close, so the destructor cannot close the number a second
  // time, when another thread may already have been given it.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::Sys("close", path, errno));
  return {};
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  return statOf(::lstat(path.c_str(), &st), st, "lstat", path);
}

Result<struct stat> Fstat(int fd, std::string_view path) {
  struct stat st;
  return statOf(::fstat(fd, &st), st, "fstat", path);
}

// Reports a link as a link, which RemoveTreeAt needs to unlink it instead of descending.
Result<struct stat> StatAt(int dirFd, const std::string& name, std::string_view path) {
  struct stat st;
  return statOf(::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st, "lstat", path);
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  return statOf(::stat(path.c_str(), &st), st, "stat", path);
}

Result<UniqueFd> OpenDir(const std::string& path) { return openAt(AT_FDCWD, path, kDirFlags, path); }

Result<UniqueFd> OpenDirAt(int dirFd, const std::string& name, std::string_view path) {
  return openAt(dirFd, name, kDirFlags, path);
}

Result<UniqueFd> OpenDirFollow(const std::string& path) {
  return openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, path);
}

Result<UniqueFd> OpenRead(const std::string& path) { return openAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, path); }

// Neither O_CREAT nor O_TRUNC: the entry must exist and its content stays, so that ZeroFill can
// overwrite it in place. A FIFO without a reader fails with ENXIO.
Result<UniqueFd> OpenWriteAt(int dirFd, const std::string& name, std::string_view path) {
  return openAt(dirFd, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, path);
}

// O_EXCL also refuses a link under that name, even a dangling one. The creation mask can narrow
// mode, so the replacing functions create with 0600 and set the final mode through ChmodFd.
Result<UniqueFd> CreateAt(int dirFd, const std::string& name, mode_t mode, std::string_view path) {
  return openAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, path, mode);
}

Result<UniqueFd> OpenDevice(const std::string& path) {
  auto fd = openAt(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, path);
  if (!fd) return fd;
  struct stat st;
  // The type is taken from the open descriptor, not the path, so what was checked is exactly what
  // is returned.
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISCHR(st.st_mode)) return Fail(Format("%s — не символьное устройство", path));
  return fd;
}

Result<std::string> ReadLinkAt(int dirFd, const std::string& name, std::string_view path) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Sys("readlink", path, errno));
  // readlinkat neither ends the text with a zero nor reports a cut. A completely full buffer may
  // hold a shortened target, so 4096 bytes count as too long and 4095 still pass.
  if (static_cast<size_t>(n) >= sizeof buf) return Fail(Error::Sys("readlink", path, ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

Result<UniqueFd> OpenFileAt(int dirFd, const std::string& name, std::string_view path) {
  return openAt(dirFd, name, kReadFlags | O_NOFOLLOW, path);
}

Result<UniqueFd> OpenRegular(const std::string& path, FinalLink link, bool orDirectory, struct stat* st) {
  auto fd = openAt(AT_FDCWD, path, kReadFlags | (link == FinalLink::kRefuse ? O_NOFOLLOW : 0), path);
  if (!fd) return fd;
  struct stat own;
  // With no buffer from the caller a local one takes the status, leaving a single path below. A
  // caller's buffer is filled even when the type is then refused.
  if (st == nullptr) st = &own;
  if (::fstat(fd->get(), st) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISREG(st->st_mode) && !(orDirectory && S_ISDIR(st->st_mode))) {
    return Fail(Format("%s — не обычный файл", path));
  }
  return fd;
}

Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path) {
  // Read through a piece on the stack: files are usually small, and a zero-filled buffer
  // of the whole limit would cost more than the read.
  std::string out;
  char piece[16384];
  // Each read asks for no more than is still allowed: with max 39999 and a larger regular file,
  // the requests are 16384, 16384 and 7231 bytes. A max of 0 reads nothing and gives an empty
  // string.
  while (out.size() < max) {
    ssize_t r = RetryEintr([&] { return ::read(fd, piece, std::min(sizeof piece, max - out.size())); });
    if (r < 0) return Fail(path.empty() ? Error::Sys("read", errno) : Error::Sys("read", path, errno));
    if (r == 0) break;
    out.append(piece, static_cast<size_t>(r));
  }
  return out;
}

Status WriteAll(int fd, std::string_view s, std::string_view path) {
  // A short write drops the written part from the front of s and goes on with the rest. After a
  // failure some of s may already be in the file, and the caller is not told how much.
  while (!s.empty()) {
    ssize_t w = RetryEintr([&] { return ::write(fd, s.data(), s.size()); });
    if (w < 0) return Fail(path.empty() ? Error::Sys("write", errno) : Error::Sys("write", path, errno));
    s.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Status ZeroFill(int fd, off_t size, std::string_view path) {
  static const char kZeros[kZeroPiece] = {};
  // Offsets start at 0 whatever the position of fd. A size of 10000 takes pieces of 4096, 4096 and
  // 1808 bytes, or more of them if a write falls short; a size of 0 writes nothing but still
  // flushes.
  for (off_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<off_t>(size - off, static_cast<off_t>(kZeroPiece)));
    ssize_t w = RetryEintr([&] { return ::pwrite(fd, kZeros, n, off); });
    if (w < 0) return Fail(Error::Sys("write", path, errno));
    off += w;
  }
  return platform::FlushToStorage(fd, "fsync", path);
}

Result<std::vector<std::string>> ListDir(int dirFd, std::string_view path) {
  // fdopendir takes the descriptor over; a duplicate keeps the caller's open.
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::Sys("dup", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because the close that follows may change errno.
    int err = errno;
    ::close(dup);
    return Fail(Error::Sys("open", path, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(Error::Sys("readdirent", path, err));
      break;
    }
    // This view points into the directory stream's own storage, which the next readdir may
    // overwrite; emplace_back makes the lasting copy.
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status MakeDirAt(int dirFd, const std::string& name, mode_t mode, std::string_view path) {
  return checked(::mkdirat(dirFd, name.c_str(), mode), "mkdir", path);
}

Status UnlinkAt(int dirFd, const std::string& name, std::string_view path) {
  return checked(::unlinkat(dirFd, name.c_str(), 0), "unlink", path);
}

Status RenameAt(int dirFd, const std::string& from, const std::string& to, std::string_view path) {
  return checked(::renameat(dirFd, from.c_str(), dirFd, to.c_str()), "rename", path);
}

Status RemoveTreeAt(int dirFd, const std::string& name, std::string_view path) {
  auto st = StatAt(dirFd, name, path);
  // An entry that is already absent is the wanted outcome.
  if (!st) return st.error().Errno() == ENOENT ? Status{} : Fail(st.error());
  if (!S_ISDIR(st->st_mode)) {
    // ENOENT is accepted again here, as the entry may vanish between the status call and the
    // unlink.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::Sys("unlink", path, errno));
    }
    return {};
  }
  // If the directory was exchanged for a link since the status call, this open refuses it, so the
  // descent cannot leave the tree.
  auto dir = OpenDirAt(dirFd, name, path);
  if (!dir) return Fail(dir.error());
  auto names = ListDir(dir->get(), path);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    // The descriptor of each level stays open during the recursion, so a tree of depth n holds n
    // directories open at once.
    Status s = RemoveTreeAt(dir->get(), n, JoinPath(path, n));
    if (!s && first) first = s;
  }
  // After a child could not be removed, this call is expected to fail too because the directory is
  // not empty; the child's failure is the cause and is the one kept.
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = Fail(Error::Sys("unlinkat", path, errno));
  }
  return first;
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                   std::string_view prefix) {
  std::string dirPath = ParentDir(path);
  auto dir = OpenDirFollow(dirPath);
  std::string tmpName, tmp;
  // Replaced on the first pass of the loop; it only gives f a value to start with.
  Result<UniqueFd> f = Fail(Error::Sys("open", dirPath, EEXIST));
  // A taken name is only retried; any other failure ends the attempt. A directory that
  // cannot be opened fails as the temporary file that could not be made there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = 0;
    if (Status s = RandomBytes({reinterpret_cast<unsigned char*>(&n), sizeof n}); !s) return s;
    tmpName = std::string(prefix) + std::to_string(n);
    tmp = JoinPath(dirPath, tmpName);
    // 0600 keeps the content from other users until ChmodFd sets the final mode.
    f = dir ? CreateAt(dir->get(), tmpName, 0600, tmp) : Fail(Error::Sys("open", tmp, dir.error().Errno()));
    if (f || f.error().Errno() != EEXIST) break;
  }
  if (!f) return Fail(f.error());

  // Declared only once the temporary exists, so it never unlinks a file this call did not create.
  // It is destroyed before dir and tmpName, declared earlier, so both are still usable in its
  // destructor.
  struct RemoveTemp {
    int dir;
    const std::string& name;
    bool armed = true;
    ~RemoveTemp() {
      if (armed) (void)::unlinkat(dir, name.c_str(), 0);
    }
  } removeTemp{dir->get(), tmpName};

  if (Status s = WriteAll(f->get(), content, tmp); !s) return s;
  if (Status s = ChmodFd(f->get(), mode, tmp); !s) return s;
  // The flush must come before the rename; otherwise a power loss could leave path naming a file
  // whose content never reached the disk.
  if (Status s = platform::FlushToStorage(f->get(), "sync", tmp); !s) return s;
  // Closing before the rename lets a late write error show up while the old file is still in
  // place.
  if (Status s = f->Close(tmp); !s) return s;
  if (Status s = RenameAt(dir->get(), tmpName, BaseName(path), tmp + " " + path); !s) return s;
  // After the rename the temporary name is no longer this call's, so the cleanup must not touch
  // it.
  removeTemp.armed = false;
  return {};
}

Status ReplaceAt(int dirFd, const std::string& name, std::string_view content, mode_t mode) {
  // The name is fixed, so writers replacing the same entry must take turns.
  const std::string tmp = name + ".tmp";
  (void)::unlinkat(dirFd, tmp.c_str(), 0);  // left by a process killed while writing
  auto fd = CreateAt(dirFd, tmp, 0600, tmp);
  if (!fd) return Fail(fd.error());
  Status s = WriteAll(fd->get(), content, tmp);
  if (s) s = ChmodFd(fd->get(), mode, tmp);
  // The close happens whatever came before, but its failure is kept only when no earlier step
  // failed; s then decides whether to rename or to remove the temporary.
  if (Status c = fd->Close(tmp); !c && s) s = c;
  if (s) s = RenameAt(dirFd, tmp, name, tmp);
  if (!s) (void)::unlinkat(dirFd, tmp.c_str(), 0);
  return s;
}

std::optional<std::string> RegularFilePathOf(int fd) {
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  Result<std::string> path = platform::DescriptorPath(fd);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  // Inode numbers are unique only within one device, so both numbers must match. This rejects a
  // path where another file has since taken the name.
  if (::lstat(path->c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return std::move(*path);
}

Status ReopenAppendOnto(const std::string& path, mode_t mode, int target) {
  auto fd = openAt(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   path, mode);
  if (!fd) return Fail(fd.error());
  struct stat st;
  // Everything that can refuse the file comes before dup2, which is why target is untouched on
  // those failures.
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Sys("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Format("%s — не обычный файл", path));
  // Linux gives EBUSY while another thread's open holds the number for a moment.
  int rc;
  do {
    // dup2 closes the old file and installs the new one in one step, so the number is never free
    // for another thread to take. The copy in fd closes on return, and target ends up without
    // close-on-exec.
    rc = ::dup2(fd->get(), target);
  } while (rc < 0 && (errno == EINTR || errno == EBUSY));
  if (rc < 0) return Fail(Error::Sys("dup2", path, errno));
  return {};
}

Status RandomBytes(std::span<unsigned char> out) { return platform::FillRandom(out.data(), out.size()); }

std::string LowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: 0x5c gives 5 and then 0xc, hence "5c".
    s += kHex[c >> 4];
    s += kHex[c & 0xf];
  }
  return s;
}

std::string ParentDir(std::string_view p) {
  // Cleaning first removes trailing and doubled slashes: "/a/b/" becomes "/a/b", whose last slash
  // is at 2, giving "/a".
  std::string c = CleanPath(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view path) {
  // A result below n does not mean the end: a pipe holding "abc" read with n = 2 gives 2, then 1,
  // and 0 only once the write end is closed.
  ssize_t r = RetryEintr([&] { return ::read(fd, buf, n); });
  if (r < 0) return Fail(path.empty() ? Error::Sys("read", errno) : Error::Sys("read", path, errno));
  return static_cast<size_t>(r);
}

Result<std::string> ReadAt(int fd, uint64_t off, size_t max, std::string_view path) {
  std::string out;
  char piece[16384];
  while (out.size() < max) {
    const uint64_t at = off + out.size();
    // Stops where the sum wraps round or no longer fits off_t, so an offset such as 2^64 - 5 gives
    // an empty string rather than a negative position.
    if (at < off || at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    ssize_t r = RetryEintr(
        [&] { return ::pread(fd, piece, std::min(sizeof piece, max - out.size()), static_cast<off_t>(at)); });
    if (r < 0) return Fail(Error::Sys("read", path, errno));
    if (r == 0) break;
    out.append(piece, static_cast<size_t>(r));
  }
  return out;
}

// Unlike the mode given at creation, this one is not narrowed by the creation mask.
Status ChmodFd(int fd, mode_t mode, std::string_view path) { return checked(::fchmod(fd, mode), "chmod", path); }

uint32_t EffectiveUID() { return static_cast<uint32_t>(::geteuid()); }

Status RemoveFile(const std::string& path) { return checked(::unlink(path.c_str()), "unlink", path); }

Status MakeDir(const std::string& path, mode_t mode) { return checked(::mkdir(path.c_str(), mode), "mkdir", path); }

Status ChownPath(const std::string& path, uid_t uid, gid_t gid) {
  return checked(RetryEintr([&] { return ::chown(path.c_str(), uid, gid); }), "chown", path);
}

Status ChmodPath(const std::string& path, mode_t mode) { return checked(::chmod(path.c_str(), mode), "chmod", path); }

Status LockExclusive(int fd, std::string_view path) {
  // LOCK_NB makes a lock held elsewhere fail at once, so the retry covers interruptions only.
  return checked(RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }), "flock", path);
}

// The mask belongs to the whole process, so a change also affects files other threads are
// creating.
mode_t SetFileCreationMask(mode_t mask) { return ::umask(mask); }

// Destructors on the stack do not run either, so a temporary of an unfinished ReplaceFile stays
// behind, and buffered stdio output is lost.
void ExitNow(int code) { ::_exit(code); }

std::string BaseName(std::string_view p) {
  std::string c = CleanPath(p);
  size_t slash = c.rfind('/');
  // The root is returned whole, since cutting after its only slash would leave an empty name.
  if (slash == std::string::npos || c == "/") return c;
  return c.substr(slash + 1);
}

Result<Pipe> MakePipe() { return platform::PipeCloexec(); }

Status SetCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Fail(Error::Sys("fcntl", errno));
  return {};
}

pid_t SelfPid() { return ::getpid(); }

}  // namespace velmora
