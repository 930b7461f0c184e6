// The access policy and the kernel credentials of a connection.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "internal/peer/peer.h"
#include "tests/harness.h"

namespace velmora::peer {
namespace {

namespace vt = velmora::testing;

const std::string kRefused = "не root, не admin и не в allowed-users";

TEST(CredFromRecord, VersionAndCount) {
  struct Case {
    uint32_t version;
    int16_t count;
    size_t want;  // number of groups taken
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {0, 3, 3}, {0, 16, 16}, {0, 17, 16}, {0, -1, 16}, {0, INT16_MIN, 16},
      {0, INT16_MAX, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    CredRecord rec;
    rec.Version = c.version;
    rec.UID = 501;
    rec.NGroups = c.count;
    for (int i = 0; i < kCredGroups; ++i) rec.Groups[i] = 100 + static_cast<uint32_t>(i);
    Result<Cred> cred = CredFromRecord(rec);
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->UID, 501u);
    ASSERT_EQ(cred->GIDs.size(), c.want);
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(cred->GIDs[i], 100 + i);
  }
  CredRecord rec;
  rec.Version = 1;
  Result<Cred> cred = CredFromRecord(rec);
  ASSERT_FALSE(cred.has_value());
  EXPECT_EQ(cred.error().Message(), "неизвестная версия xucred: 1");
  rec.Version = 4294967295u;
  EXPECT_EQ(CredFromRecord(rec).error().Message(), "неизвестная версия xucred: 4294967295");
}

// A policy over a scratch allowed-users file with counting stand-ins for the look-ups.
struct fixture {
  vt::ScratchDir dir;
  std::string file = dir / "allowed-users";
  std::atomic<int> trustCalls{0}, lookups{0}, groupCalls{0};
  bool trusted = true;
  std::vector<uint32_t> dbGroups = {20, 80};
  bool groupsFail = false;
  Policy p;

  fixture() {
    p.AllowedFile = file;
    p.OpenChecked = [this](const std::string& path) -> Result<UniqueFd> {
      ++trustCalls;
      if (!trusted) return Fail("не доверен");
      return OpenRegular(path);
    };
    p.LookupUID = [this](const std::string& name) -> Result<uint32_t> {
      ++lookups;
      if (name == "alice") return 501;
      if (name == "bob") return 502;
      return Fail("пользователь не найден");
    };
    p.GroupsOf = [this](uint32_t) -> Result<std::vector<uint32_t>> {
      ++groupCalls;
      if (groupsFail) return Fail("нет");
      return dbGroups;
    };
  }
};

std::vector<uint32_t> groupsFrom(uint32_t first, size_t n) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(first + static_cast<uint32_t>(i));
  return v;
}

TEST(Policy, RootNeedsNothingElse) {
  fixture f;  // no file at all
  f.trusted = false;
  Decision d = f.p.Allowed({0, {}});
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Reason, "root");
  EXPECT_EQ(f.trustCalls, 0);
}

TEST(Policy, AdminFromKernelGroupsOrTheUserDatabase) {
  fixture f;
  Decision d = f.p.Allowed({600, {20, 80}});
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Reason, "admin");
  EXPECT_EQ(f.trustCalls, 0);  // no file access

  // Fewer than 16 kernel groups: complete, the database is not asked.
  d = f.p.Allowed({600, groupsFrom(1000, 15)});
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, kRefused);
  EXPECT_EQ(f.groupCalls, 0);

  // Exactly 16: the list may have been cut, the database decides.
  d = f.p.Allowed({600, groupsFrom(1000, 16)});
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Reason, "admin");
  EXPECT_EQ(f.groupCalls, 1);
  f.dbGroups = {20};
  EXPECT_FALSE(f.p.Allowed({600, groupsFrom(1000, 16)}).Allowed);
  f.dbGroups = {80};
  f.groupsFail = true;
  EXPECT_FALSE(f.p.Allowed({600, groupsFrom(1000, 16)}).Allowed);
  f.p.GroupsOf = nullptr;
  f.groupsFail = false;
  EXPECT_FALSE(f.p.Allowed({600, groupsFrom(1000, 16)}).Allowed);
}

TEST(Policy, AllowedUsersEntries) {
  fixture f;
  vt::WriteFile(f.file, "# comment\n\n  0501  # leading zero\nghost\nbob\n4294967296\n00000000503\n");
  struct Case {
    uint32_t uid;
    bool allowed;
  };
  for (Case c : std::vector<Case>{{501, true}, {502, true}, {503, true}, {504, false}, {0, true}}) {
    SCOPED_TRACE(c.uid);
    Decision d = f.p.Allowed({c.uid, {}});
    EXPECT_EQ(d.Allowed, c.allowed);
    if (c.uid != 0) {
      EXPECT_EQ(d.Reason, c.allowed ? "allowed-users" : kRefused);
    }
  }
  // 0501 matched 501 by number: no look-up was needed. For 504, the unknown "ghost" was
  // skipped, "bob" looked up, and 4294967296 (beyond 32 bits) taken as a name.
  f.lookups = 0;
  EXPECT_TRUE(f.p.Allowed({501, {}}).Allowed);
  EXPECT_EQ(f.lookups, 0);
  EXPECT_FALSE(f.p.Allowed({504, {}}).Allowed);
  EXPECT_EQ(f.lookups, 3);

  // Without a LookupUID, name entries never match.
  f.p.LookupUID = nullptr;
  EXPECT_FALSE(f.p.Allowed({502, {}}).Allowed);
}

TEST(Policy, UntrustedOrMissingFileGrantsNothing) {
  fixture f;
  vt::WriteFile(f.file, "501\n");
  EXPECT_TRUE(f.p.Allowed({501, {}}).Allowed);
  f.trusted = false;
  Decision d = f.p.Allowed({501, {}});
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Reason, kRefused);
  f.trusted = true;
  EXPECT_TRUE(f.p.Allowed({501, {}}).Allowed);
  // Changes apply to the next call.
  vt::WriteFile(f.file, "502\n");
  EXPECT_FALSE(f.p.Allowed({501, {}}).Allowed);
  ::unlink(f.file.c_str());
  EXPECT_EQ(f.p.Allowed({502, {}}).Reason, kRefused);
  // A symbolic link in place of the file is not followed.
  vt::WriteFile(f.dir / "real", "502\n");
  ASSERT_EQ(::symlink((f.dir / "real").c_str(), f.file.c_str()), 0);
  EXPECT_FALSE(f.p.Allowed({502, {}}).Allowed);
  // No path: the file step grants nothing and asks nothing.
  f.p.AllowedFile.clear();
  f.trustCalls = 0;
  EXPECT_FALSE(f.p.Allowed({502, {}}).Allowed);
  EXPECT_EQ(f.trustCalls, 0);
}

TEST(Policy, OnlyTheFirst64KiBAreRead) {
  fixture f;
  // 65533 bytes of entries and comment, then "5012\n" across the limit: the reader would
  // see "501" cut short, which must not grant uid 501.
  std::string head = "600\n";
  head += "#" + std::string(65533 - head.size() - 2, 'x') + "\n";
  ASSERT_EQ(head.size(), 65533u);
  vt::WriteFile(f.file, head + "5012\n601\n");
  EXPECT_TRUE(f.p.Allowed({600, {}}).Allowed);
  EXPECT_FALSE(f.p.Allowed({501, {}}).Allowed);
  EXPECT_FALSE(f.p.Allowed({5012, {}}).Allowed);
  EXPECT_FALSE(f.p.Allowed({601, {}}).Allowed);
  // An entry whose line feed is the 65536th byte is whole; what follows is not read.
  vt::WriteFile(f.file, head + "50\n601\n");
  EXPECT_TRUE(f.p.Allowed({50, {}}).Allowed);
  EXPECT_FALSE(f.p.Allowed({601, {}}).Allowed);
  // A file of exactly 65536 bytes without a final line feed is read whole.
  vt::WriteFile(f.file, head + "502");
  EXPECT_TRUE(f.p.Allowed({502, {}}).Allowed);
}

TEST(Policy, SystemLookups) {
  Policy p = NewPolicy("/nonexistent/allowed-users", [](const std::string& f) { return OpenRegular(f); });
  ASSERT_TRUE(p.LookupUID && p.GroupsOf && p.OpenChecked);
  EXPECT_EQ(p.AllowedFile, "/nonexistent/allowed-users");
  Result<uint32_t> uid = p.LookupUID("root");
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, 0u);
  EXPECT_FALSE(p.LookupUID("velmora-no-such-user").has_value());
  Result<std::vector<uint32_t>> g = p.GroupsOf(0);
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(std::find(g->begin(), g->end(), 0u), g->end());
  EXPECT_FALSE(p.GroupsOf(4000000000u).has_value());
  EXPECT_EQ(p.Allowed({4000000000u, {}}).Reason, kRefused);
}

TEST(SystemGetter, RefusesWhatIsNotAUnixStream) {
  EXPECT_EQ(SystemGetter(-1).error().Message(), "invalid argument");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(SystemGetter(p[0]).error().Message(), "соединение не unix");
  ::close(p[0]);
  ::close(p[1]);
  int dg[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, dg), 0);
  EXPECT_EQ(SystemGetter(dg[0]).error().Message(), "соединение не unix");
  ::close(dg[0]);
  ::close(dg[1]);

  // A TCP connection over loopback.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(SystemGetter(s).error().Message(), "соединение не unix");
  ::close(s);
  ::close(c);
  ::close(l);
}

TEST(SystemGetter, OwnProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Result<Cred> c = SystemGetter(sv[0]);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->UID, ::geteuid());
  // The effective group first, then the supplementary groups, as the macOS record has them.
  std::vector<gid_t> mine(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(mine.size()), mine.data());
  mine.insert(mine.begin(), ::getegid());
  mine.resize(std::min<size_t>(mine.size(), kCredGroups));
  EXPECT_EQ(c->GIDs, std::vector<uint32_t>(mine.begin(), mine.end()));
  ::close(sv[0]);
  ::close(sv[1]);
}

// A peer that dropped to another user with many supplementary groups: the kernel's user id,
// and at most 16 groups: its effective group, then the supplementary ones in the kernel's
// order.
TEST(SystemGetter, PeerWithManyGroups) {
  VELMORA_REQUIRE_ROOT();
  auto carol = vt::User("velmora-carol");
  if (!carol) GTEST_SKIP() << "test users missing: run scripts/test-users";
  vt::ScratchDir dir;
  std::string path = dir / "s.sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  std::vector<gid_t> groups;
  for (gid_t g = 3000; g < 3020; ++g) groups.push_back(g);
  for (size_t n : {size_t{20}, size_t{3}}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(n, groups.data()) != 0 || ::setgid(carol->gid) != 0 ||
          ::setuid(carol->uid) != 0) {
        ::_exit(2);
      }
      int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      char b;
      (void)::read(c, &b, 1);
      ::_exit(0);
    }
    int s = ::accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    Result<Cred> c = SystemGetter(s);
    ::close(s);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_EQ(st, 0);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(c->UID, carol->uid);
    std::vector<uint32_t> want = {carol->gid};
    want.insert(want.end(), groups.begin(), groups.begin() + static_cast<long>(std::min<size_t>(n, 15)));
    EXPECT_EQ(c->GIDs, want);
  }
  ::close(l);
}

}  // namespace
}  // namespace velmora::peer
