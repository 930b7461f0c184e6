#include "internal/session/files_internal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/path.h"
#include "internal/trust/trust.h"
#include "tests/harness.h"

namespace velmora::session {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::ScratchDir;
using velmora::testing::WriteFile;

const FileList kFiles = {
    {"profile.ovpn", "client\n"}, {"m.pw", "0123456789abcdef0123456789abcdef\n"}, {"c.ovpn", "cfg\n"}};

// The daemon's owner rule for runDir, as its Verifier gives it.
OwnerRule verifierFor(const std::string& runDir, bool testMode, uint32_t uid) {
  contract::Paths p = contract::DefaultPaths().WithStateDir(runDir);
  p.InsecureAllowNonRoot = testMode;
  trust::Verifier v = trust::Verifier::New(p, "1.0.2");
  v.CurUID = uid;
  return v.RunDirOwnerRule();
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RandomNameTest, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto n = randomName();
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_TRUE(RE2::FullMatch(*n, "s\\.[0-9a-f]{16}")) << *n;
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

class CreateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_ROOT();
    runDir_ = scratch_ / "sessions";
    ASSERT_EQ(mkdir(runDir_.c_str(), 0700), 0);
  }
  ScratchDir scratch_;
  std::string runDir_;
};

TEST_F(CreateSessionTest, WritesTheFilesPrivately) {
  ASSERT_EQ(chmod(runDir_.c_str(), 0755), 0);  // repaired to 0700
  auto s = createSession(verifierFor(runDir_, false, 0), runDir_, "s.0000000000000001", kFiles);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(modeOf(runDir_), 0700u);
  std::string dir = runDir_ + "/s.0000000000000001";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_THAT(entries(dir), ::testing::ElementsAre("c.ovpn", "m.pw", "profile.ovpn"));
  for (const auto& [name, contents] : kFiles) {
    EXPECT_EQ(ReadFile(dir + "/" + name), contents);
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u);
  }
  // The name exists now: a second creation fails.
  EXPECT_FALSE(createSession(verifierFor(runDir_, false, 0), runDir_, "s.0000000000000001", kFiles));
}

TEST_F(CreateSessionTest, RefusesALinkAndAForeignOwner) {
  std::string link = scratch_ / "link";
  ASSERT_EQ(symlink(runDir_.c_str(), link.c_str()), 0);
  auto s = createSession(verifierFor(link, false, 0), link, "s.1", kFiles);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              ::testing::StartsWith("рабочий каталог " + link + " не открыт: open " + link + ": "));
  EXPECT_TRUE(entries(runDir_).empty());

  auto alice = velmora::testing::User("velmora-alice");
  if (!alice) GTEST_SKIP() << "scripts/test-users has not been run";
  ASSERT_EQ(chown(runDir_.c_str(), alice->uid, alice->gid), 0);
  s = createSession(verifierFor(runDir_, false, 0), runDir_, "s.1", kFiles);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "владелец рабочего каталога не root");
  EXPECT_TRUE(entries(runDir_).empty());
  // In test mode the daemon's own user may own it.
  s = createSession(verifierFor(runDir_, true, alice->uid), runDir_, "s.1", kFiles);
  EXPECT_TRUE(s) << s.error().Message();
}

TEST_F(CreateSessionTest, RefusesASwappedDirectory) {
  std::string moved = scratch_ / "moved";
  auto swap = [&] {
    ASSERT_EQ(rename(runDir_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(runDir_.c_str(), 0700), 0);
  };
  auto s = createSession(verifierFor(runDir_, false, 0), runDir_, "s.2", kFiles, swap);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "рабочий каталог подменён во время создания сеанса");
  // The session went into the directory that was opened, and its secrets did not stay
  // there: the caller's clean-up by path cannot reach that directory any more.
  EXPECT_FALSE(exists(moved + "/s.2"));
  EXPECT_TRUE(entries(moved).empty());
  EXPECT_TRUE(entries(runDir_).empty());
}

TEST_F(CreateSessionTest, WriteFilesNeverReplacesAnEntry) {
  ASSERT_EQ(mkdir((runDir_ + "/s.3").c_str(), 0700), 0);
  std::string target = scratch_ / "target";
  WriteFile(target, "keep", 0644);
  ASSERT_EQ(symlink(target.c_str(), (runDir_ + "/s.3/m.pw").c_str()), 0);
  int fd = open(runDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto s = writeFiles(fd, "s.3", kFiles);
  close(fd);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("файл m.pw: open s.3/m.pw: file exists"));
  EXPECT_EQ(ReadFile(target), "keep");
  // The files before it were written.
  EXPECT_EQ(ReadFile(runDir_ + "/s.3/profile.ovpn"), "client\n");
}

TEST(WipeTest, OverwritesInPiecesAndLeavesOthersAlone) {
  ScratchDir d;
  std::string dir = d / "s.0123456789abcdef";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string f = dir + "/f";
  std::string data(2 * 4096 + 123, 'k');
  WriteFile(f, data, 0600);
  int held = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string target = d / "target";
  WriteFile(target, "secret", 0600);
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  ASSERT_TRUE(wipe(dir));
  std::string after(data.size() + 10, 'x');
  ssize_t n = pread(held, after.data(), after.size(), 0);
  close(held);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
  after.resize(static_cast<size_t>(n));
  EXPECT_EQ(after, std::string(data.size(), '\0'));
  EXPECT_EQ(ReadFile(target), "secret");
  EXPECT_FALSE(exists(dir));
}

TEST(WipeTest, ZeroesThenRemoves) {
  ScratchDir d;
  std::string dir = d / "s.0123456789abcdef";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  WriteFile(dir + "/m.pw", "0123456789abcdef0123456789abcdef\n", 0600);
  WriteFile(dir + "/c.ovpn", std::string(5000, 'c'), 0600);
  ASSERT_EQ(mkdir((dir + "/deeper").c_str(), 0700), 0);
  WriteFile(dir + "/deeper/x", "x", 0600);
  std::string outside = d / "outside";
  WriteFile(outside, "untouched", 0600);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
  // Hard links see the bytes after the names are gone.
  ASSERT_EQ(link((dir + "/m.pw").c_str(), (d / "pw-copy").c_str()), 0);
  ASSERT_EQ(link((dir + "/c.ovpn").c_str(), (d / "c-copy").c_str()), 0);

  ASSERT_TRUE(wipe(dir));
  EXPECT_FALSE(exists(dir));
  EXPECT_EQ(ReadFile(d / "pw-copy"), std::string(33, '\0'));
  EXPECT_EQ(ReadFile(d / "c-copy"), std::string(5000, '\0'));
  EXPECT_EQ(ReadFile(outside), "untouched");

  EXPECT_TRUE(wipe(dir)) << "a missing directory is no failure";
}

TEST(CleanStaleTest, WipesOnlySessionDirectories) {
  ScratchDir d;
  std::string runDir = d / "sessions";
  ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((runDir + "/s.0123456789abcdef").c_str(), 0700), 0);
  WriteFile(runDir + "/s.0123456789abcdef/m.pw", "secret", 0600);
  ASSERT_EQ(link((runDir + "/s.0123456789abcdef/m.pw").c_str(), (d / "pw").c_str()), 0);
  WriteFile(runDir + "/s.txt", "file", 0600);
  ASSERT_EQ(mkdir((runDir + "/keep").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d / "elsewhere").c_str(), 0700), 0);
  WriteFile(d / "elsewhere/f", "f", 0600);
  ASSERT_EQ(symlink((d / "elsewhere").c_str(), (runDir + "/s.link").c_str()), 0);
  ASSERT_EQ(mkdir((runDir + "/s.").c_str(), 0700), 0);

  ASSERT_TRUE(CleanStale(runDir));
  EXPECT_THAT(entries(runDir), ::testing::ElementsAre("keep", "s.link", "s.txt"));
  EXPECT_EQ(ReadFile(d / "pw"), std::string(6, '\0'));
  EXPECT_EQ(ReadFile(d / "elsewhere/f"), "f");

  EXPECT_FALSE(CleanStale(d / "missing"));
}

}  // namespace
}  // namespace velmora::session
