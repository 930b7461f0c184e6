/*
 * Checks how allowed-users text becomes entries, which tokens are legal, and how AppendUser
 * changes a real file. The table and long-line cases go through parse, which holds the stream and
 * in-memory readings to one answer; the failing stream calls ParseAllowed directly. The append
 * tests share a fixture that supplies a path in a scratch directory, and they check the returned
 * result, the bytes left on disk, or both.
 */
#include "internal/peer/peer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace velmora::peer {
namespace {

using Entries = std::vector<std::string>;

// ParseAllowed of text; the in-memory reading must give the same entries.
Entries parse(const std::string& text) {
  StringReader in(text);
  Entries got = ParseAllowed(in);
  // EXPECT rather than ASSERT: gtest's fatal macros return without a value, so they do not compile
  // in a function that returns one.
  EXPECT_EQ(ParseAllowedText(text), got) << text;
  return got;
}

// Names in dir that begin with ".allowed-users.".
Entries tempFiles(const std::string& dir) {
  Entries out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".allowed-users.")) out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

TEST(ParseAllowed, Lines) {
  // Some literals are split after a hex escape because the escape takes every hex digit that
  // follows: the "a" of alice would otherwise join \xa0.
  struct Case {
    std::string text;
    Entries want;
  } cases[] = {
      {"# comment\n\n   alice   # trailing\n501\nbad name\n", {"alice", "501"}},
      {"#alice\nalice#bob\n", {"alice"}},
      {"alice\r\nbob", {"alice", "bob"}},
      {"\xc2\xa0" "alice\xe3\x80\x80\n\tbob\v\f\n", {"alice", "bob"}},
      {"x\n  #only\n x # y # z\nx\n", {"x", "x", "x"}},
      {std::string(64, 'a') + "\n" + std::string(65, 'b') + "\n", {std::string(64, 'a')}},
      {".dot\n-dash\n_ok\n\xc3\xa9t\xc3\xa9\nok.name-1\n", {"_ok", "ok.name-1"}},
      {"00000000501\n12345678901234\n", {"00000000501", "12345678901234"}},
      {"al\xffice\n", {}},
      // NEL is white space as a character, a stray 0x85 byte is not.
      {"alice\xc2\x85\n\xc2\x85" "bob\n", {"alice", "bob"}},
      {"\x85" "alice\n" "bob\x85\n", {}},
      {" \t\v\f\r carol \r\n", {"carol"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ParseAllowed, LongLineEndsReading) {
  // With the final "a" this line is exactly 65535 bytes, the longest accepted. ParseAllowed reads
  // at most 8192 bytes at a time, so it must join the line from several reads.
  std::string ok(kMaxAllowedLine - 1, ' ');
  ok += "a";
  EXPECT_EQ(parse("x\n" + ok + "\ny\n"), (Entries{"x", "a", "y"}));
  // One byte over the limit. Length counts before trimming, so even a blank line stops the reading
  // and y is never reached.
  std::string tooLong(kMaxAllowedLine + 1, ' ');
  EXPECT_EQ(parse("x\n" + tooLong + "\ny\n"), (Entries{"x"}));
  // An over-long last line without a line feed ends the reading too.
  EXPECT_EQ(parse("x\n" + tooLong), (Entries{"x"}));
}

TEST(ParseAllowed, ReadFailureKeepsEntriesSoFar) {
  class Failing final : public Reader {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      if (done_) return Fail("boom");
      done_ = true;
      std::string s = "a\nb\nc";
      size_t k = std::min(n, s.size());
      s.copy(buf, k);
      return k;
    }

   private:
    bool done_ = false;
  } in;
  // The second read fails while "c" still waits for its line feed, so it is dropped; a normal end
  // of stream would have kept it.
  EXPECT_EQ(ParseAllowed(in), (Entries{"a", "b"}));
}

TEST(ValidToken, Forms) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"alice", true}, {"501", true}, {"0", true}, {"1234567890", true}, {"12345678901", true},
      {"_x", true}, {"A.b-c_d", true}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false}, {".x", false}, {"-x", false}, {"../x", false}, {"a b", false}, {"alice\n", false},
      {"ali\xc3\xa9", false}, {"a/b", false}, {std::string("a\0b", 3), false}, {"a$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidToken(c.s), c.ok) << c.s;
}

class AppendUserTest : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_ROOT(); }
  testing::ScratchDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this initializer uses
  // dir_.
  std::string file_ = dir_ / "allowed-users";
};

TEST_F(AppendUserTest, AddsOnceAndKeepsLayout) {
  auto r = AppendUser(file_, "alice");
  // A Status tests true on success, so a true error here means nothing failed.
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.added);
  EXPECT_EQ(testing::ReadFile(file_), "alice\n");
  r = AppendUser(file_, "alice");
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.added);
  // Exact comparison: Alice is another entry.
  EXPECT_TRUE(AppendUser(file_, "Alice").added);
  testing::WriteFile(file_, "# team\nbob # lead\nbad name\n#carol\ndave", 0600);
  // carol stands only in a comment and "bad name" is no token, so carol and bad are added; dave
  // counts although his line has no line feed.
  for (const char* t : {"carol", "dave", "bad"}) {
    auto a = AppendUser(file_, t);
    EXPECT_TRUE(a.error);
    EXPECT_EQ(a.added, std::string(t) != "dave") << t;
  }
  EXPECT_EQ(testing::ReadFile(file_), "# team\nbob # lead\nbad name\n#carol\ndave\ncarol\nbad\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
}

TEST_F(AppendUserTest, RefusesInvalidTokenWithoutTouchingFile) {
  testing::WriteFile(file_, "x\n");
  auto r = AppendUser(file_, "alice\n");
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.added);
  EXPECT_EQ(r.error.error().Message(), "недопустимое имя пользователя или uid: \"alice\\n\"");
  EXPECT_EQ(testing::ReadFile(file_), "x\n");
}

TEST_F(AppendUserTest, UnreadableFileIsAFailure) {
  mkdir(file_.c_str(), 0755);  // a directory cannot be read as the file
  // Only ENOENT counts as an empty file; any other failure returns before anything is written.
  auto r = AppendUser(file_, "alice");
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.added);
  EXPECT_EQ(r.error.error().Message(), "read " + file_ + ": is a directory");
}

TEST_F(AppendUserTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  testing::WriteFile(file_, "old\n");
  // In a child, a file-size limit makes the temporary file's write fail with EFBIG.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child before write could return EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    // The new content is 4 + 60 + 1 = 65 bytes, well over the 16-byte limit.
    auto r = AppendUser(file_, std::string(60, 'n'));
    bool ok = !r.error && r.added && r.error.error().Message().starts_with("write " + dir_.path() + "/.allowed-users.") &&
              r.error.error().Message().ends_with(": file too large");
    // _exit skips destructors and exit handlers, so the child leaves the fixture to the parent and
    // reports only through its status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::ReadFile(file_), "old\n");
  EXPECT_TRUE(tempFiles(dir_.path()).empty());
}

TEST_F(AppendUserTest, ReplaceFileFailsInMissingDirectory) {
  auto r = AppendUser(dir_ / "none/allowed-users", "x");
  ASSERT_FALSE(r.error);
  // Reading the missing path gives ENOENT and counts as empty, so the failure comes only from
  // ReplaceFile, after added was set.
  EXPECT_TRUE(r.added);
  EXPECT_TRUE(r.error.error().Message().starts_with("open " + dir_.path() + "/none/.allowed-users.")) << r.error.error().Message();
}

}  // namespace
}  // namespace velmora::peer
