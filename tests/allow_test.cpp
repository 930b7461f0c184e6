// allow: refusals, additions, and the atomic replacement of allowed-users, run as an
// unprivileged test user in test mode on a scratch installation owned by that user.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/fixture/install.h"
#include "tests/harness.h"

namespace velmora::testing {
namespace {

// Collects leftovers of a replacement by the ".allowed-users." prefix, which "allowed-users"
// itself does not match. A directory that cannot be opened also gives an empty list.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      if (std::string_view(e->d_name).starts_with(".allowed-users.")) out.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own installation
// and no entry carries over.
class Allow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and GoogleTest then leaves out the test body, so the bodies
    // dereference alice_ and inst_ unchecked.
    VELMORA_REQUIRE_ROOT();
    alice_ = User("velmora-alice");
    if (!alice_) GTEST_SKIP() << "test users missing: run scripts/test-users";
    inst_.emplace(InstallOptions{.owner = *alice_});
  }
  // The installation's flags go before the words, so a case can pass its own "--" or a leading
  // dash as the tail of the command line.
  RunResult allow(std::vector<std::string> words) {
    std::vector<std::string> args{"allow"};
    for (auto& f : inst_->Flags()) args.push_back(f);
    for (auto& w : words) args.push_back(w);
    return RunHelper(args, {.as = *alice_});
  }
  std::string file() const { return inst_->Helper("allowed-users"); }
  std::optional<Creds> alice_;
  std::optional<Installation> inst_;
};

TEST_F(Allow, Refusals) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  const std::string usage = "использование: velmora-vpn-helper allow <пользователь|uid>\n";
  // 4294967296 is 2^32, one more than a 32-bit uid can hold: it must be reported as unknown, not
  // wrap round to 0, which is root.
  const Case cases[] = {
      {{}, 1, usage},
      {{"a", "b"}, 1, usage},
      {{"../x"}, 1, "недопустимое имя пользователя или uid: \"../x\"\n"},
      {{"--", "-x"}, 1, "недопустимое имя пользователя или uid: \"-x\"\n"},
      {{"4294967296"}, 1, "пользователь \"4294967296\" не найден: user: unknown user 4294967296\n"},
      {{"no-such-user-x"}, 1, "пользователь \"no-such-user-x\" не найден: user: unknown user no-such-user-x\n"},
  };
  for (const Case& c : cases) {
    RunResult r = allow(c.words);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, c.code);
  }
  // Without "--" before it, "-x" is taken for a flag: code 2, not the 1 given for a bad name.
  RunResult r = allow({"-x"});
  EXPECT_EQ(r.code, 2);
  struct stat st;
  // None of the refusals above may have created the list.
  EXPECT_NE(lstat(file().c_str(), &st), 0);
}

TEST_F(Allow, OnlyRootOrTestMode) {
  // Not root and no test switch: refused before the argument count is looked at.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"velmora-alice"}}) {
    // Unlike the command line in MissingHelperDirectory, this one lacks --insecure-allow-nonroot;
    // a path flag alone does not lift the root requirement.
    std::vector<std::string> args{"allow", "--helper-dir=" + inst_->HelperDir()};
    args.insert(args.end(), words.begin(), words.end());
    RunResult r = RunHelper(args, {.as = *alice_});
    EXPECT_EQ(r.err, "allow выполняется только от root\n");
    EXPECT_EQ(r.code, 1);
  }
  // Root with a path flag is refused by the path rule.
  RunResult r = RunHelper({"allow", "--helper-dir=" + inst_->HelperDir(), "501"});
  EXPECT_EQ(r.err, "флаг --helper-dir допустим только для тестов и отвергается при работе от root\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(Allow, AddsEntries) {
  RunResult r = allow({"501"});
  EXPECT_EQ(r.out, "добавлен: 501\n");
  EXPECT_EQ(r.code, 0);
  r = allow({"velmora-alice"});
  EXPECT_EQ(r.out, "добавлен: velmora-alice\n");
  r = allow({"velmora-alice"});
  EXPECT_EQ(r.out, "уже в списке: velmora-alice\n");
  EXPECT_EQ(r.code, 0);
  // Three successful runs leave two lines, in the order they were added: the repeated name is not
  // written again.
  EXPECT_EQ(ReadFile(file()), "501\nvelmora-alice\n");
  struct stat st;
  ASSERT_EQ(lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, alice_->uid);
  EXPECT_TRUE(tempFiles(inst_->HelperDir()).empty());
}

TEST_F(Allow, MissingHelperDirectory) {
  std::string missing = inst_->Root() + "/nohelper";
  RunResult r = RunHelper({"allow", "--insecure-allow-nonroot", "--helper-dir=" + missing, "501"}, {.as = *alice_});
  EXPECT_EQ(r.err, "каталог помощника: stat " + missing + ": no such file or directory\n");
  EXPECT_EQ(r.code, 1);
  struct stat st;
  EXPECT_NE(lstat(missing.c_str(), &st), 0);
}

TEST_F(Allow, FailedWriteKeepsOldFile) {
  inst_->Put("allowed-users", "old\n");
  // The child runs as alice, so 0555 stops it from creating a file even in its own directory; root
  // would not be held back by the mode.
  chmod(inst_->HelperDir().c_str(), 0555);
  RunResult r = allow({"501"});
  chmod(inst_->HelperDir().c_str(), 0755);
  // Only the two ends of the message are compared, leaving the rest of the temporary name open.
  EXPECT_TRUE(r.err.starts_with("allowed-users не записан: open " + inst_->HelperDir() + "/.allowed-users.")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": permission denied\n")) << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(ReadFile(file()), "old\n");
  EXPECT_TRUE(tempFiles(inst_->HelperDir()).empty());
}

TEST_F(Allow, ReaderSeesOldOrNewFileWhole) {
  inst_->Put("allowed-users", "# list\n");
  constexpr int kUsers = 25;
  std::set<std::string> versions{"# list\n"};
  // Builds every complete state the file may pass through: the header alone, then with "1000",
  // then "1000" and "1001", up to "1024", 26 in all. A cut-off read such as "# list\n10" matches
  // none of them.
  std::string v = "# list\n";
  for (int i = 0; i < kUsers; ++i) {
    v += std::to_string(1000 + i) + "\n";
    versions.insert(v);
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < kUsers; ++i) {
      if (allow({std::to_string(1000 + i)}).code != 0) ++failures;
    }
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done) {
    std::string now = ReadFile(file());
    ++reads;
    // ReadFile returns "" for a missing file, which is not in the set either, so a moment without
    // the file also counts as bad.
    if (!versions.count(now)) ++bad;
  }
  writer.join();
  EXPECT_EQ(failures, 0);
  // Guards against a vacuous pass: the reader must have looked more often than the writer wrote.
  EXPECT_GT(reads, kUsers);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(ReadFile(file()), v);
  EXPECT_TRUE(tempFiles(inst_->HelperDir()).empty());
}

}  // namespace
}  // namespace velmora::testing
