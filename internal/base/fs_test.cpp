#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace velmora {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyOnceWhateverTheWayOut) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  {
    UniqueFd f(a);
    UniqueFd g(std::move(f));
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(g.get(), a);
    UniqueFd h;
    h = std::move(g);
    EXPECT_TRUE(isOpen(a));
  }
  EXPECT_FALSE(isOpen(a));

  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd kept(b);
  int raw = kept.release();
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int cfd = c.get();
  EXPECT_TRUE(c.Close("/dev/null"));
  EXPECT_FALSE(isOpen(cfd));
  EXPECT_TRUE(c.Close("/dev/null"));  // nothing held: nothing to close, no failure
}

// Every opening refuses a final symbolic link, with the system's errno kept for callers.
TEST(OpenTest, NoFinalLinkIsFollowed) {
  ScratchDir d;
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  WriteFile(d / "file", "x");
  ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((d / "file").c_str(), (d / "filelink").c_str()), 0);

  auto dir = OpenDir(d / "dirlink");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Errno() == ELOOP || dir.error().Errno() == ENOTDIR) << dir.error().Message();
  EXPECT_EQ(dir.error().Message().rfind("open " + (d / "dirlink") + ": ", 0), 0u);
  EXPECT_FALSE(OpenDir(d / "file"));
  EXPECT_FALSE(OpenFileAt(AT_FDCWD, d / "filelink", d / "filelink"));
  EXPECT_FALSE(OpenRegular(d / "filelink"));
  EXPECT_TRUE(OpenRead(d / "filelink"));

  auto parent = OpenDir(d.path());
  ASSERT_TRUE(parent);
  EXPECT_FALSE(OpenDirAt(parent->get(), "dirlink", d / "dirlink"));
  EXPECT_FALSE(OpenWriteAt(parent->get(), "filelink", d / "filelink"));
  EXPECT_TRUE(OpenWriteAt(parent->get(), "file", d / "file"));
  auto again = CreateAt(parent->get(), "file", 0600, d / "file");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_FALSE(CreateAt(parent->get(), "filelink", 0600, d / "filelink"));
  EXPECT_EQ(ReadFile(d / "file"), "x");
}

// A FIFO in place of a file must not hang the reader (nor a writer that zeroes it); the
// type is for the caller to check.
TEST(OpenTest, AFifoOpensWithoutWaiting) {
  ScratchDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  auto f = OpenFileAt(dir->get(), "fifo", d / "fifo");
  ASSERT_TRUE(f) << f.error().Message();
  auto st = Fstat(f->get(), d / "fifo");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
  // No reader: the write open fails at once (ENXIO) instead of waiting for one.
  f->reset();
  auto w = OpenWriteAt(dir->get(), "fifo", d / "fifo");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Errno(), ENXIO);
}

TEST(ReadWriteTest, ReadUpToStopsAtTheLimitAndAtTheEnd) {
  ScratchDir d;
  std::string big(40000, 'a');
  big[39999] = 'z';
  WriteFile(d / "f", big);
  for (size_t limit : {size_t{0}, size_t{1}, size_t{16384}, size_t{39999}, size_t{40000}, size_t{100000}}) {
    auto f = OpenRegular(d / "f");
    ASSERT_TRUE(f);
    auto got = ReadUpTo(f->get(), limit, d / "f");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big.substr(0, limit)) << limit;
  }
}

// Positioned reads: from any offset, across the stack piece, short only at the end, and the
// descriptor's own position untouched.
TEST(ReadWriteTest, ReadAtReadsFromTheOffsetAndLeavesThePosition) {
  ScratchDir d;
  std::string big(40000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(d / "f", big);
  auto f = OpenRegular(d / "f");
  ASSERT_TRUE(f);
  struct Case {
    uint64_t off;
    size_t max;
  } cases[] = {{0, 0}, {0, 10}, {5, 20000}, {39990, 100}, {40000, 10}, {1u << 20, 10}, {~uint64_t{0} - 4, 10}};
  for (const Case& c : cases) {
    auto got = ReadAt(f->get(), c.off, c.max, d / "f");
    ASSERT_TRUE(got) << c.off;
    EXPECT_EQ(*got, c.off >= big.size() ? "" : big.substr(c.off, c.max)) << c.off << " " << c.max;
  }
  EXPECT_EQ(*ReadUpTo(f->get(), 3, d / "f"), "abc");
  auto bad = ReadAt(-1, 0, 1, "f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Errno(), EBADF);
}

TEST(ReadWriteTest, ZeroFillOverwritesInPlace) {
  ScratchDir d;
  std::string secret(10000, 's');
  WriteFile(d / "key", secret, 0600);
  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  auto f = OpenWriteAt(dir->get(), "key", d / "key");
  ASSERT_TRUE(f);
  ASSERT_TRUE(ZeroFill(f->get(), 10000, d / "key"));
  EXPECT_EQ(ReadFile(d / "key"), std::string(10000, '\0'));
}

TEST(DirTest, ListDirIsSortedAndLeavesTheDescriptorUsable) {
  ScratchDir d;
  for (const char* n : {"b", "a", ".hidden", "c"}) WriteFile(d / n, "");
  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  std::vector<std::string> want = {".hidden", "a", "b", "c"};
  EXPECT_EQ(*ListDir(dir->get(), d.path()), want);
  EXPECT_EQ(*ListDir(dir->get(), d.path()), want);  // a second listing sees the same
  EXPECT_TRUE(isOpen(dir->get()));
}

// Removing a tree that holds links to the outside removes the links, never what they name.
TEST(DirTest, RemoveTreeFollowsNoLink) {
  ScratchDir outside, d;
  WriteFile(outside / "keep", "precious");
  ASSERT_EQ(::mkdir((outside / "sub").c_str(), 0700), 0);
  WriteFile(outside / "sub/keep", "precious");
  std::string t = d / "t";
  ASSERT_EQ(::mkdir(t.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t + "/inner").c_str(), 0700), 0);
  WriteFile(t + "/inner/f", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (t + "/inner/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (t + "/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);

  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RemoveTreeAt(dir->get(), "t", t));
  struct stat st;
  EXPECT_NE(::lstat(t.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(outside / "keep"), "precious");
  EXPECT_EQ(ReadFile(outside / "sub/keep"), "precious");
  EXPECT_TRUE(RemoveTreeAt(dir->get(), "t", t)) << "a missing tree is no failure";

  // A link in place of the tree itself is removed as a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "top").c_str()), 0);
  ASSERT_TRUE(RemoveTreeAt(dir->get(), "top", d / "top"));
  EXPECT_EQ(ReadFile(outside / "keep"), "precious");
}

TEST(ReplaceFileTest, WritesAtomicallyAndLeavesNoTemporary) {
  ScratchDir d;
  std::string path = d / "allowed-users";
  WriteFile(path, "old\n", 0600);
  ASSERT_TRUE(ReplaceFile(path, "new\n", 0644, ".allowed-users."));
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::ListDir(d.path()), std::vector<std::string>{"allowed-users"});

  // The rename fails (a non-empty directory in the way): the old entry stays, the
  // temporary goes.
  std::string blocked = d / "blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  WriteFile(blocked + "/x", "");
  auto s = ReplaceFile(blocked, "data", 0644, ".allowed-users.");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("rename " + d.path() + "/.allowed-users.", 0), 0u) << s.error().Message();
  auto names = testing::ListDir(d.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"allowed-users", "blocked"}));

  EXPECT_FALSE(ReplaceFile(d / "missing/f", "x", 0644, ".t."));
}

// The name of an open log file, as the system keeps it up to date across a rename, and
// only while it leads to that very file: a removed file, or anything but a regular file,
// has none.
TEST(LogFileTest, RegularFilePathOfOnlyWhileTheNameHolds) {
  auto create = [](const std::string& dir) {
    return ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  };
  struct Case {
    const char* what;
    // Opens something and gives its descriptor; may change the name afterwards.
    std::function<int(const std::string& dir)> open;
    const char* name;  // the expected name inside the directory, or none
  } cases[] = {
      {"a regular file", create, "log"},
      {"renamed after it was opened, another file in its place",
       [&](const std::string& dir) {
         int fd = create(dir);
         ::rename((dir + "/log").c_str(), (dir + "/log.0").c_str());
         ::close(create(dir));
         return fd;
       },
       "log.0"},
      {"removed after it was opened",
       [&](const std::string& dir) {
         int fd = create(dir);
         ::unlink((dir + "/log").c_str());
         return fd;
       },
       nullptr},
      {"a character device", [](const std::string&) { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }, nullptr},
      {"a pipe",
       [](const std::string&) {
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return -1;
         ::close(p[0]);
         return p[1];
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    UniqueFd fd(c.open(dir.path()));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    std::optional<std::string> path = RegularFilePathOf(fd.get());
    if (c.name != nullptr) {
      EXPECT_EQ(path, std::optional<std::string>(dir / c.name));
    } else {
      EXPECT_EQ(path, std::nullopt) << *path;
    }
  }
}

// Reopening puts the file at the path in place of the target descriptor, appending; what is
// not a regular file leaves the target as it was.
TEST(LogFileTest, ReopenAppendOntoKeepsTheOldDescriptorOnFailure) {
  ScratchDir d;
  const std::string log = d / "log";
  WriteFile(log, "old\n", 0600);
  UniqueFd target(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(target.valid());
  ASSERT_EQ(::rename(log.c_str(), (d / "log.0").c_str()), 0);

  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  Status s = ReopenAppendOnto(log, 0600, target.get());
  ASSERT_FALSE(s);  // and did not wait for a reader
  ASSERT_EQ(::write(target.get(), "a\n", 2), 2);
  EXPECT_EQ(ReadFile(d / "log.0"), "old\na\n");

  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink((d / "log.0").c_str(), log.c_str()), 0);
  s = ReopenAppendOnto(log, 0600, target.get());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), ELOOP) << s.error().Message();

  ASSERT_EQ(::unlink(log.c_str()), 0);
  const mode_t old = ::umask(022);
  ASSERT_TRUE(ReopenAppendOnto(log, 0640, target.get()));
  ::umask(old);
  ASSERT_EQ(::write(target.get(), "b\n", 2), 2);
  EXPECT_EQ(ReadFile(log), "b\n");
  EXPECT_EQ(ReadFile(d / "log.0"), "old\na\n");
  struct stat st;
  ASSERT_EQ(::fstat(target.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE((::fcntl(target.get(), F_GETFD) & FD_CLOEXEC) == 0) << "dup2 leaves the target inheritable";
}

TEST(HexTest, LowerCaseTwoDigitsAByte) {
  const unsigned char b[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(LowerHex(b), "000fa0ff5c");
  EXPECT_EQ(LowerHex({}), "");
}

TEST(RandomTest, FillsLargeRequests) {
  // More than one call of the system's source can give at once.
  std::vector<unsigned char> a(1000), b(1000);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 1000);
}

TEST(ParentDirTest, LexicalParentAndBaseName) {
  struct Case {
    const char* in;
    const char* parent;
    const char* base;
  } cases[] = {{"/a/b", "/a", "b"}, {"/a", "/", "a"},     {"a", ".", "a"},       {"/a/b/", "/a", "b"},
               {"a/b", "a", "b"},   {"/", "/", "/"},      {"a//b/.", "a", "b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParentDir(c.in), c.parent) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
}

TEST(ErrorTest, ErrnoSurvivesWrapping) {
  Error e = Error::Sys("open", "/x", ENOENT).Wrap("каталог состояния: %v");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(Error("plain").Errno(), 0);
}

// What OpenRegular gives for each kind of entry: only regular files (and directories when
// asked) come back, a FIFO without a writer is refused instead of hanging the reader, and
// a final link is followed only when asked.
TEST(OpenRegularTest, KindsOfEntry) {
  ScratchDir d;
  WriteFile(d / "file", "content");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((d / "file").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "fifo").c_str(), (d / "fifolink").c_str()), 0);
  struct Case {
    std::string name;
    FinalLink link;
    bool orDirectory;
    std::string wantErr;  // empty: opened
    int wantErrno;
  } cases[] = {
      {"file", FinalLink::kRefuse, false, "", 0},
      {"link", FinalLink::kFollow, false, "", 0},
      {"link", FinalLink::kRefuse, false, "open " + (d / "link") + ": too many levels of symbolic links", ELOOP},
      {"fifo", FinalLink::kFollow, false, d / "fifo" + " — не обычный файл", 0},
      {"fifolink", FinalLink::kFollow, false, d / "fifolink" + " — не обычный файл", 0},
      {"dir", FinalLink::kRefuse, false, d / "dir" + " — не обычный файл", 0},
      {"dir", FinalLink::kRefuse, true, "", 0},
      {"none", FinalLink::kFollow, false, "open " + (d / "none") + ": no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    struct stat st {};
    auto fd = OpenRegular(d / c.name, c.link, c.orDirectory, &st);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().Message();
      EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
      EXPECT_EQ(S_ISDIR(st.st_mode), c.name == "dir") << "the status of what was opened";
      if (c.name != "dir") {
        EXPECT_EQ(ReadUpTo(fd->get(), 100, c.name).value(), "content");
      }
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().Message(), c.wantErr);
    EXPECT_EQ(fd.error().Errno(), c.wantErrno) << c.name;
  }
}

TEST(ReplaceFileTest, MissingDirectoryNamesTheTemporary) {
  ScratchDir d;
  auto s = ReplaceFile(d / "missing/f", "x", 0644, ".t.");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("open " + d.path() + "/missing/.t.")) << s.error().Message();
  EXPECT_TRUE(s.error().Message().ends_with(": no such file or directory")) << s.error().Message();
  EXPECT_EQ(s.error().Errno(), ENOENT);
}

// The parent of an entry to remove may be reached through a link (OpenDirFollow); the
// entries themselves never are (OpenFileAt, UnlinkAt of the link itself).
TEST(OpenTest, FollowingOnlyWhereAsked) {
  ScratchDir d;
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  WriteFile(d / "dir/file", "secret", 0600);
  ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("file", (d / "dir/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "dir/fifo").c_str(), 0600), 0);

  auto followed = OpenDirFollow(d / "dirlink");
  ASSERT_TRUE(followed) << followed.error().Message();
  auto missing = OpenDirFollow(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_FALSE(OpenDirFollow(d / "dir/file"));

  int dir = followed->get();
  auto f = OpenFileAt(dir, "file", d / "dir/file");
  ASSERT_TRUE(f);
  EXPECT_EQ(*ReadUpTo(f->get(), 100, "file"), "secret");
  auto link = OpenFileAt(dir, "filelink", d / "dir/filelink");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Errno(), ELOOP);
  auto fifo = OpenFileAt(dir, "fifo", d / "dir/fifo");  // no writer: must not wait
  ASSERT_TRUE(fifo);

  ASSERT_TRUE(UnlinkAt(dir, "filelink", d / "dir/filelink"));
  EXPECT_EQ(ReadFile(d / "dir/file"), "secret") << "the link went, not its target";
  auto gone = UnlinkAt(dir, "filelink", d / "dir/filelink");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ENOENT);
  EXPECT_EQ(gone.error().Message().rfind("unlink " + (d / "dir/filelink") + ": ", 0), 0u);
}

TEST(RenameTest, ReplacesTheTargetInsideTheDirectory) {
  ScratchDir d;
  WriteFile(d / "new", "2");
  WriteFile(d / "old", "1");
  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(RenameAt(dir->get(), "new", "old", d / "new"));
  EXPECT_EQ(ReadFile(d / "old"), "2");
  auto r = RenameAt(dir->get(), "new", "old", d / "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT);
  EXPECT_EQ(r.error().Message().rfind("rename " + (d / "new") + ": ", 0), 0u);
}

TEST(PipeTest, EndsCloseOnExecAndReadSomeSeesTheEnd) {
  auto p = MakePipe();
  ASSERT_TRUE(p) << p.error().Message();
  for (int fd : {p->Read.get(), p->Write.get()}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(WriteAll(p->Write.get(), "abc"));
  char buf[2];
  auto r = ReadSome(p->Read.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "ab");
  p->Write.reset();
  r = ReadSome(p->Read.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "c");
  r = ReadSome(p->Read.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u) << "end of stream";
  auto bad = ReadSome(-1, buf, sizeof buf, "pipe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Errno(), EBADF);
}

TEST(CloseOnExecTest, SetsTheFlag) {
  UniqueFd fd(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(SetCloseOnExec(fd.get()));
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(SetCloseOnExec(-1));
  EXPECT_EQ(SelfPid(), ::getpid());
}

// A device opens for reading and writing; a file, or a link even to a device, does not.
// A link's target is read as it is, a missing name fails with its errno.
TEST(OpenDeviceTest, OnlyACharacterDeviceAndLinksReadAsTheyAre) {
  ScratchDir d;
  WriteFile(d / "file", "x");
  ASSERT_EQ(::symlink("/dev/null", (d / "null").c_str()), 0);
  auto dev = OpenDevice("/dev/null");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(::fcntl(dev->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl(dev->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto file = OpenDevice(d / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), d / "file" + " — не символьное устройство");
  auto link = OpenDevice(d / "null");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Errno(), ELOOP);

  auto dir = OpenDir(d.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(ReadLinkAt(dir->get(), "null", d / "null").value(), "/dev/null");
  auto none = ReadLinkAt(dir->get(), "none", d / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Errno(), ENOENT);
  EXPECT_EQ(ReadLinkAt(dir->get(), "file", d / "file").error().Errno(), EINVAL);
}

}  // namespace
}  // namespace velmora
