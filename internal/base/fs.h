// Descriptors and the file-system calls of the daemon, in one place: a move-only owner of a
// descriptor, one rule for interrupted calls, and the handful of operations the privileged
// side needs, each working through a descriptor it opened without following a final
// symbolic link. Every failure is an Error in the form "op path: reason" and keeps the
// system's errno (Error::Errno) so callers can tell a missing entry from a refused one.
//
// Nothing here keeps state; every function may run on any number of threads at once (two
// calls on the same descriptor are the callers' business). Costs are the system calls named.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velmora {

// Calls f again for as long as it fails with EINTR; gives its last result.
template <typename F>
auto RetryEintr(F&& f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Owns one open descriptor (or none, -1) and closes it when destroyed or reset.
// Move-only; not safe for concurrent use.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its failure ignored) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports a failure of the close as "close path: reason" (a close is never
  // repeated: after EINTR the descriptor is gone on Linux and macOS alike).
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// ---- Status ----

// The status of path itself (a final symbolic link is not followed).
Result<struct stat> Lstat(const std::string& path);
// The status of an open descriptor; path only names it in the failure.
Result<struct stat> Fstat(int fd, std::string_view path);
// The status of name inside the directory dirFd, not following a final link.
Result<struct stat> StatAt(int dirFd, const std::string& name, std::string_view path);
// The status of path, following a final symbolic link ("stat path: reason").
Result<struct stat> Stat(const std::string& path);

// ---- Opening ----
// Every descriptor is close-on-exec; no final symbolic link is followed except by OpenRead,
// OpenDirFollow and OpenRegular when asked. An open that must not hang on a FIFO or device
// uses O_NONBLOCK, which stays set: it changes nothing for a regular file or a directory,
// and anything else is for the caller to refuse once it has seen the type (Fstat).

// A directory, refused (ELOOP or ENOTDIR) when path is a link or not a directory.
Result<UniqueFd> OpenDir(const std::string& path);
Result<UniqueFd> OpenDirAt(int dirFd, const std::string& name, std::string_view path);
// A directory, following links on the way and in the last element (the caller trusts the
// way there, as for the parent of an entry it removes).
Result<UniqueFd> OpenDirFollow(const std::string& path);
// The entry name inside dirFd to read: never through a link, never blocking on the open.
Result<UniqueFd> OpenFileAt(int dirFd, const std::string& name, std::string_view path);

// Whether OpenRegular follows a final symbolic link.
enum class FinalLink { kRefuse, kFollow };

// A file the program reads, opened read-only as OpenFileAt opens (a final link refused
// unless link says so) and then checked: anything but a regular file fails with
// "%s — не обычный файл" (a directory passes with orDirectory, so that reading it fails as
// it always did). A refused final link fails as open does (ELOOP); a failed open keeps its
// errno (Error::Errno). One open and one fstat, whose status goes to *st when st is given.
Result<UniqueFd> OpenRegular(const std::string& path, FinalLink link = FinalLink::kRefuse,
                             bool orDirectory = false, struct stat* st = nullptr);
// A file to read, following links (the caller has decided links are fine here).
Result<UniqueFd> OpenRead(const std::string& path);
// An existing entry inside dirFd opened for writing, never through a link, never blocking.
Result<UniqueFd> OpenWriteAt(int dirFd, const std::string& name, std::string_view path);
// A new file inside dirFd with mode, created exclusively (an existing name fails, EEXIST).
Result<UniqueFd> CreateAt(int dirFd, const std::string& name, mode_t mode, std::string_view path);
// A character device to read and write (/dev/net/tun), never through a final link and
// refused ("%s — не символьное устройство") when it is anything else. One open, one fstat.
Result<UniqueFd> OpenDevice(const std::string& path);

// ---- Reading and writing ----

// Up to max bytes from fd's current position: fewer only at the end of the file.
Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path);
// One read of up to n bytes into buf, retried on EINTR; 0 at the end of the file. An empty
// path leaves the failure "read: reason".
Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view path);
// Up to max bytes at offset off (positioned reads; fd's own position is untouched): fewer
// only at the end of the file.
Result<std::string> ReadAt(int fd, uint64_t off, size_t max, std::string_view path);
// Writes all of s, retrying short writes.
Status WriteAll(int fd, std::string_view s, std::string_view path = {});
// Overwrites the first size bytes of fd with zeros, then flushes them to stable storage
// (the drive's own cache too, where the system tells the two apart).
Status ZeroFill(int fd, off_t size, std::string_view path);

// ---- Directories ----

// The target of the symbolic link name inside dirFd ("readlink path: reason"); a target
// longer than 4095 bytes is a failure too.
Result<std::string> ReadLinkAt(int dirFd, const std::string& name, std::string_view path);
// The names inside the open directory dirFd, sorted bytewise, without "." and "..".
// dirFd stays open and its own position untouched.
Result<std::vector<std::string>> ListDir(int dirFd, std::string_view path);
// Creates the directory name inside dirFd with mode.
Status MakeDirAt(int dirFd, const std::string& name, mode_t mode, std::string_view path);
// Removes the entry name (not a directory) inside dirFd: "unlink path: reason"; a missing
// entry is a failure too (Errno ENOENT), for the caller to judge.
Status UnlinkAt(int dirFd, const std::string& name, std::string_view path);
// Renames from to to, both inside dirFd, replacing to: "rename path: reason".
Status RenameAt(int dirFd, const std::string& from, const std::string& to, std::string_view path);
// Removes name inside dirFd and, for a directory, everything below it, all through
// descriptors so no link is ever followed. A missing entry is no failure. Goes on after
// a failure and gives the first one.
Status RemoveTreeAt(int dirFd, const std::string& name, std::string_view path);

// Replaces name inside dirFd with content atomically: the temporary name + ".tmp" (one a
// killed process left is removed first) made exclusively, written, set to mode, closed and
// renamed over name; the temporary is removed on every way out. Not flushed to stable
// storage: for the small records that matter only while the system runs.
Status ReplaceAt(int dirFd, const std::string& name, std::string_view content, mode_t mode);

// Replaces the file at path with content atomically: a temporary "<prefix><random decimal>" made
// exclusively in the same directory, written, set to mode, flushed, closed and renamed
// over path. The temporary name is removed on every way out.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                   std::string_view prefix);

// ---- The log file ----

// The path of the regular file open at fd, when the system can name it and that path, its
// final link not followed, still leads to this same file; none otherwise (fd is no regular
// file, the file was renamed or removed since, or it has no name to be had). One fstat, one
// name query (platform::DescriptorPath), one lstat.
std::optional<std::string> RegularFilePathOf(int fd);

// Opens path anew to append to (created with mode under the file-creation mask where it is
// missing, never through a final link, never blocking on the open) and puts it in place of
// descriptor target, which keeps its number; the descriptor target had is closed by that.
// Anything but a regular file fails ("%s — не обычный файл"), as does the open, and target
// is then left as it was. One open, one fstat, one dup2.
Status ReopenAppendOnto(const std::string& path, mode_t mode, int target);

// ---- Random bytes and hex ----

// Fills out from the system's cryptographically secure source.
Status RandomBytes(std::span<unsigned char> out);
// Lower-case hexadecimal, two digits a byte.
std::string LowerHex(std::span<const unsigned char> bytes);

// The directory part of p, lexically: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string ParentDir(std::string_view p);
// The last element of p, lexically, after cleaning: "/a/b" gives "b", "/" gives "/".
std::string BaseName(std::string_view p);

// ---- Names, locks and the process ----

// Removes the directory entry path (never a directory): "unlink path: reason".
Status RemoveFile(const std::string& path);
// Creates the directory path with mode (under the file-creation mask).
Status MakeDir(const std::string& path, mode_t mode);
// Sets owner and group of path, following a final link ("chown path: reason").
Status ChownPath(const std::string& path, uid_t uid, gid_t gid);
// Sets the mode of path, following a final link ("chmod path: reason").
Status ChmodPath(const std::string& path, mode_t mode);
// Sets the permission bits of the open fd ("chmod path: reason").
Status ChmodFd(int fd, mode_t mode, std::string_view path);
// Takes an exclusive advisory lock on the open fd without waiting; held until every
// descriptor of that open file is closed. Busy: a failure whose Errno() is EWOULDBLOCK.
Status LockExclusive(int fd, std::string_view path);
// A pipe whose two ends are close-on-exec from the start: {read end, write end}. A failure
// is "pipe: reason".
struct Pipe {
  UniqueFd Read, Write;
};
Result<Pipe> MakePipe();
// Sets close-on-exec on fd (for descriptors a system call cannot make so from the start).
// A failure is "fcntl: reason".
Status SetCloseOnExec(int fd);
// The calling process's id (getpid) and effective user id.
pid_t SelfPid();
uint32_t EffectiveUID();
// Sets the process's file-creation mask; gives the one before.
mode_t SetFileCreationMask(mode_t mask);
// Ends the process at once with code: no static destructors, no atexit handlers.
[[noreturn]] void ExitNow(int code);

}  // namespace velmora
