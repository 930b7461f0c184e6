#include "internal/base/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "tests/harness.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct pair {
  UniqueFd a, b;
  pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

TEST(NetTest, ListenAcceptAndProbe) {
  ScratchDir dir;
  const std::string path = dir / "s.sock";
  EXPECT_FALSE(UnixSocketAnswers(path, 50ms));  // nothing there yet

  Result<UniqueFd> l = ListenUnix(path);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(SetNonBlocking(l->get()));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  Result<std::optional<UniqueFd>> none = platform::AcceptConn(l->get());  // nobody waiting: would block
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  UniqueFd client(dial(path));
  ASSERT_TRUE(client.valid());
  Result<Ready> r = WaitEither(l->get(), -1, 5000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ready::kFirst);
  Result<std::optional<UniqueFd>> accepted = platform::AcceptConn(l->get());
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(*accepted);
  UniqueFd got = std::move(**accepted);
  EXPECT_TRUE((::fcntl(got.get(), F_GETFD) & FD_CLOEXEC) != 0);
  EXPECT_EQ(::fcntl(got.get(), F_GETFL) & O_NONBLOCK, 0);  // blocking, whatever the listener is

  EXPECT_TRUE(UnixSocketAnswers(path, 500ms));
  l->reset();
  EXPECT_FALSE(UnixSocketAnswers(path, 50ms));  // the file is there, nobody listens
}

TEST(NetTest, ListenFailures) {
  ScratchDir dir;
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "listen"},
      {"/" + std::string(200, 'a'), "listen /" + std::string(200, 'a') + ": "},
      {dir / "missing/s.sock", "bind " + (dir / "missing/s.sock") + ": "},
  };
  for (const auto& c : cases) {
    Result<UniqueFd> l = ListenUnix(c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error().Message().rfind(c.want, 0), 0u) << l.error().Message();
  }
  // A name in use is refused and left alone.
  const std::string taken = dir / "taken";
  testing::WriteFile(taken, "x");
  EXPECT_FALSE(ListenUnix(taken));
  EXPECT_EQ(testing::ReadFile(taken), "x");
}

TEST(NetTest, ReadsAndWritesKeepTheirDeadline) {
  // What the peer did before the read, and what the read gives.
  struct {
    const char* name;
    std::string sent;
    bool closeAfter;
    std::string want;  // empty with wantEnd: end of stream
    bool wantEnd;
    bool wantTimeout;
  } cases[] = {
      {"data waiting", "abc", false, "abc", false, false},
      {"data then end", "abc", true, "abc", false, false},
      {"end only", "", true, "", true, false},
      {"nothing", "", false, "", false, true},
  };
  for (const auto& c : cases) {
    pair p;
    if (!c.sent.empty()) {
      ASSERT_TRUE(WriteAllBy(p.b.get(), c.sent, Clock::now() + 5s));
    }
    if (c.closeAfter) p.b.reset();
    char buf[16];
    Result<size_t> n = ReadBy(p.a.get(), buf, sizeof buf, Clock::now() + 100ms);
    if (c.wantTimeout) {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().Message(), "read: время ожидания истекло") << c.name;
      continue;
    }
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), c.want) << c.name;
    EXPECT_EQ(*n == 0, c.wantEnd) << c.name;
  }

  // A deadline already passed reads nothing, even with data waiting.
  pair p;
  ASSERT_TRUE(WriteAllBy(p.b.get(), "x", Clock::now() + 5s));
  char b;
  Result<size_t> late = ReadBy(p.a.get(), &b, 1, Clock::now() - 1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "read: время ожидания истекло");

  // A peer that never reads: the write fails at its deadline; to a closed peer at once
  // and without SIGPIPE.
  pair q;
  int small = 4096;
  ::setsockopt(q.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Status w = WriteAllBy(q.a.get(), std::string(1 << 20, 'x'), Clock::now() + 100ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write: время ожидания истекло");
  q.b.reset();
  EXPECT_FALSE(WriteAllBy(q.a.get(), "y", Clock::now() + 5s));
}

TEST(NetTest, ShutdownWakesABlockedRead) {
  pair p;
  Result<size_t> got = 99;
  std::thread reader([&] {
    char b;
    got = ReadBy(p.a.get(), &b, 1, std::nullopt);
  });
  std::this_thread::sleep_for(50ms);
  ShutdownBoth(p.a.get());
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(NetTest, WakerWakesAWaiterAndDrains) {
  Waker w;
  ASSERT_TRUE(w.Valid());
  pair p;  // never readable
  Result<Ready> r = WaitEither(p.a.get(), w.Fd(), 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ready::kTimeout);
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    w.Wake();
    w.Wake();
  });
  r = WaitEither(p.a.get(), w.Fd(), std::nullopt);
  waker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ready::kSecond);
  w.Drain();
  r = WaitEither(p.a.get(), w.Fd(), 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ready::kTimeout);  // both wake-ups taken
}

// Several threads wait in Accept at once: every connection is taken by one of them, with
// the descriptor as the daemon needs it; a wait that passes gives none; Close wakes every
// waiter with Closed() true and removes the socket file.
TEST(NetTest, ListenerWaitersShareTheSocketAndCloseWakesThemAll) {
  ScratchDir dir;
  const std::string path = dir / "l.sock";
  auto l = Listener::Listen(path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Listener& listener = **l;
  auto none = listener.Accept(50ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  constexpr int kWaiters = 4;
  std::atomic<int> got{0}, closed{0}, wrongFlags{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      for (;;) {
        auto fd = listener.Accept();
        if (!fd) {
          if (listener.Closed()) ++closed;
          return;
        }
        if (!*fd) continue;
        ++got;
        const int fdFlags = ::fcntl((*fd)->get(), F_GETFD), flFlags = ::fcntl((*fd)->get(), F_GETFL);
        if ((fdFlags & FD_CLOEXEC) == 0 || (flFlags & O_NONBLOCK) != 0) ++wrongFlags;
      }
    });
  }
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back(dial(path));
    ASSERT_TRUE(clients.back().valid());
  }
  for (auto until = Clock::now() + 10s; got.load() < 10 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 10);
  EXPECT_EQ(wrongFlags.load(), 0);
  listener.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), kWaiters);
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_LT(dial(path), 0);
  // Closed stays closed, for a wait of its own too.
  EXPECT_FALSE(listener.Accept(10ms).has_value());
}

}  // namespace
}  // namespace velmora::net
