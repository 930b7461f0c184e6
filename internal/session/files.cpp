#include "internal/session/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/session/files_internal.h"
#include "internal/trust/trust.h"

namespace velmora::session {
namespace {

// Zeroes the regular file name inside the open directory dirFd, whose owner is dirOwner.
// The file is opened without following a link and without blocking (a FIFO put in its
// place never holds the daemon), and judged by the status of what was opened. Not zeroed:
// anything that is not a regular file, and a file with a second name that belongs to
// someone else than the directory's owner: that name may be the real place of a file the
// directory's owner chose, which is not ours to destroy.
Status zeroAt(int dirFd, uid_t dirOwner, const std::string& name, const std::string& path) {
  auto seen = StatAt(dirFd, name, path);
  if (!seen) return seen.error().Errno() == ENOENT ? Status{} : Fail(seen.error());
  if (!S_ISREG(seen->st_mode)) return {};
  auto f = OpenWriteAt(dirFd, name, path);
  if (!f) {
    // Swapped meanwhile for a link, a FIFO without reader, or nothing.
    int err = f.error().Errno();
    if (err == ELOOP || err == ENXIO || err == ENOENT) return {};
    return Fail(f.error());
  }
  auto st = Fstat(f->get(), path);
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return {};
  if (st->st_nlink > 1 && st->st_uid != dirOwner) return {};
  return ZeroFill(f->get(), st->st_size, path);
}

// wipe of the directory name inside the open directory parent (shown as path), all
// through descriptors: no link is followed at any level, so a name swapped for a link
// between the listing and the zeroing leads nowhere.
Status wipeAt(int parent, const std::string& name, const std::string& path) {
  auto dir = OpenDirAt(parent, name, path);
  if (!dir) return dir.error().Errno() == ENOENT ? Status{} : Fail(dir.error());
  auto dst = Fstat(dir->get(), path);
  if (!dst) return Fail(dst.error());
  auto names = ListDir(dir->get(), path);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    auto s = zeroAt(dir->get(), dst->st_uid, n, JoinPath(path, n));
    if (!s && first) first = s;
  }
  auto r = RemoveTreeAt(parent, name, path);
  if (!r && first) first = r;
  return first;
}

// Succeeds when runDir, looked up again without following a link, still has this identity.
Status sameDir(const std::string& runDir, dev_t dev, ino_t ino) {
  auto st = Lstat(runDir);
  if (!st) return Fail(st.error());
  if (st->st_dev != dev || st->st_ino != ino) return Fail("рабочий каталог подменён во время создания сеанса");
  return {};
}

}  // namespace

Result<std::string> randomName() {
  unsigned char b[8];
  if (auto s = RandomBytes(b); !s) return Fail(s.error());
  return "s." + LowerHex(b);
}

Status createSession(const OwnerRule& ownerOK, const std::string& runDir, const std::string& name,
                     const FileList& files, const std::function<void()>& afterOpen) {
  auto dir = OpenDir(runDir);
  if (!dir) return Fail(Format("рабочий каталог %s не открыт: %v", runDir, dir.error()));
  if (afterOpen) afterOpen();
  auto st = trust::HoldRunDir(dir->get(), runDir, ownerOK, nullptr, "владелец рабочего каталога не root");
  if (!st) return Fail(st.error());
  if (auto s = MakeDirAt(dir->get(), name, 0700, JoinPath(runDir, name)); !s) return s;
  // From here on a failure destroys the secrets through the descriptor: after a swap, the
  // caller's clean-up by path would miss the directory they were written into.
  Status s = writeFiles(dir->get(), name, files);
  if (s) s = sameDir(runDir, st->st_dev, st->st_ino);
  if (!s) (void)wipeAt(dir->get(), name, JoinPath(runDir, name));
  return s;
}

Status writeFiles(int dirFd, const std::string& name, const FileList& files) {
  auto dir = OpenDirAt(dirFd, name, name);
  if (!dir) return Fail(dir.error());
  for (const auto& [file, contents] : files) {
    const std::string path = JoinPath(name, file);
    auto f = CreateAt(dir->get(), file, 0600, path);
    if (!f) return Fail(Format("файл %s: %v", file, f.error()));
    Status w = WriteAll(f->get(), contents);
    Status c = f->Close(path);
    if (!w) return w;
    if (!c) return c;
  }
  return {};
}

Status wipe(const std::string& dir) {
  // The way to dir's parent is trusted; from there on no link is followed.
  auto parent = OpenDirFollow(ParentDir(dir));
  if (!parent) return parent.error().Errno() == ENOENT ? Status{} : Fail(Error::Sys("open", dir, parent.error().Errno()));
  return wipeAt(parent->get(), BaseName(dir), CleanPath(dir));
}

Status CleanStale(const std::string& runDir) {
  auto dir = OpenDir(runDir);
  if (!dir) return Fail(dir.error());
  return CleanStaleAt(dir->get(), runDir);
}

Status CleanStaleAt(int dirFd, const std::string& runDir) {
  auto names = ListDir(dirFd, runDir);
  if (!names) return Fail(names.error());
  Status first;
  for (const std::string& n : *names) {
    if (!n.starts_with("s.")) continue;
    auto st = StatAt(dirFd, n, runDir);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto s = wipeAt(dirFd, n, JoinPath(runDir, n));
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace velmora::session
