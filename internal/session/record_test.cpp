/*
 * Checks the run record's text form and its handling on disk. One test parses strings and formats
 * the accepted one back; the other writes, replaces and removes the file in a scratch directory,
 * where each step starts from what the step before left.
 */
#include "internal/session/record_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/io.h"
#include "tests/harness.h"

namespace velmora::session {
namespace {

TEST(RunRecordTest, ParseTakesExactlyTheThreeLines) {
  const std::string good = "pid 4242\nstart b:17\nexe /x/openvpn\n";
  auto r = parseRunRecord(good);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Pid, 4242);
  EXPECT_EQ(r->Id.Start, "b:17");
  EXPECT_EQ(r->Id.Exe, "/x/openvpn");
  EXPECT_EQ(formatRunRecord(*r), good);
  // Some of these look harmless but could not be written back as the same text: "pid 042" would
  // come back as "pid 42". 99999999999 is above 2147483647, the largest value of a 32-bit pid_t.
  for (const char* bad : {
           "",
           "pid 4242\nstart b:17\nexe /x/openvpn",          // last line feed missing
           "pid 4242\nstart b:17\nexe /x/openvpn\n\n",      // more after the record
           "pid 0\nstart b:17\nexe /x/openvpn\n",
           "pid -5\nstart b:17\nexe /x/openvpn\n",
           "pid 042\nstart b:17\nexe /x/openvpn\n",
           "pid 4x\nstart b:17\nexe /x/openvpn\n",
           "pid 99999999999\nstart b:17\nexe /x/openvpn\n",
           "pid 4242\nstart \nexe /x/openvpn\n",            // empty value
           "pid 4242\nexe /x/openvpn\nstart b:17\n",        // out of order
           "pid  4242\nstart b:17\nexe /x/openvpn\n",
       }) {
    EXPECT_FALSE(parseRunRecord(bad)) << bad;
  }
}

TEST(RunRecordTest, WriteIsAtomicRootOnlyAndRemovable) {
  velmora::testing::ScratchDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A temporary file left by a daemon killed while writing does not stop the next write.
  velmora::testing::WriteFile(dir / "openvpn.run.tmp", "half", 0644);
  RunRecord r{123, {"b:9", "/x/openvpn"}};
  ASSERT_TRUE(writeRunRecord(fd, r));
  struct stat st;
  // lstat does not follow a symbolic link, so a link under this name would fail the regular-file
  // check.
  ASSERT_EQ(::lstat((dir / "openvpn.run").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The leftover temporary file had mode 0644, so 0600 here also shows that its mode was not
  // carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(velmora::testing::ReadFile(dir / "openvpn.run"), formatRunRecord(r));
  EXPECT_NE(::access((dir / "openvpn.run.tmp").c_str(), F_OK), 0);
  // A second run replaces the record.
  r.Pid = 456;
  ASSERT_TRUE(writeRunRecord(fd, r));
  EXPECT_EQ(velmora::testing::ReadFile(dir / "openvpn.run"), formatRunRecord(r));
  ASSERT_TRUE(removeRunRecord(fd));
  EXPECT_NE(::access((dir / "openvpn.run").c_str(), F_OK), 0);
  EXPECT_TRUE(removeRunRecord(fd)) << "a missing record is no failure";
  ::close(fd);
}

}  // namespace
}  // namespace velmora::session
