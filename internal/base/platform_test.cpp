#include "internal/base/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace velmora::platform {
namespace {

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listening socket made by the layer, at a name of the abstract namespace (no file).
class Listening {
 public:
  Listening() {
    static int next = 0;
    name_ = "velmora-platform-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    Result<UniqueFd> fd = UnixStreamSocket(/*nonblocking=*/true);
    if (fd) fd_ = std::move(*fd);
    sockaddr_un sa = addr();
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), len()) == 0 &&
          ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_.get(); }
  // A client connected to it, made by the layer; none on failure.
  UniqueFd connect() const {
    Result<UniqueFd> c = UnixStreamSocket(/*nonblocking=*/false);
    sockaddr_un sa = addr();
    if (!c || ::connect(c->get(), reinterpret_cast<sockaddr*>(&sa), len()) != 0) return UniqueFd();
    return std::move(*c);
  }

 private:
  sockaddr_un addr() const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name_.data(), name_.size());
    return sa;
  }
  socklen_t len() const { return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size()); }

  std::string name_;
  UniqueFd fd_;
  bool ok_ = false;
};

// Every descriptor the layer makes is close-on-exec from the start, so none reaches openvpn;
// an accepted connection is blocking even from a non-blocking listener (a session reads it
// without a deadline).
TEST(Platform, DescriptorsAreCloseOnExecWithTheAskedBlocking) {
  Listening l;
  ASSERT_TRUE(l.ok()) << std::strerror(errno);
  UniqueFd client = l.connect();
  ASSERT_TRUE(client.valid()) << std::strerror(errno);
  Result<std::optional<UniqueFd>> taken = AcceptConn(l.fd());
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_TRUE(*taken);
  UniqueFd& accepted = **taken;
  Result<UniqueFd> blocking = UnixStreamSocket(false);
  ASSERT_TRUE(blocking) << blocking.error().Message();
  Result<Pipe> pipe = PipeCloexec();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  struct Case {
    const char* what;
    int fd;
    bool nonblocking;
  } cases[] = {
      {"non-blocking socket (the listener)", l.fd(), true},
      {"blocking socket", blocking->get(), false},
      {"connected client", client.get(), false},
      {"accepted from a non-blocking listener", accepted.get(), false},
      {"pipe, read end", pipe->Read.get(), false},
      {"pipe, write end", pipe->Write.get(), false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(cloexec(c.fd)) << c.what;
    EXPECT_EQ(nonblocking(c.fd), c.nonblocking) << c.what;
  }
  // Nothing waiting at a non-blocking listener: nothing taken, and no failure.
  Result<std::optional<UniqueFd>> none = AcceptConn(l.fd());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
}

// A reply written to a client that has gone away fails with EPIPE; the daemon is not killed
// by SIGPIPE (its default action), whichever side made the socket.
TEST(Platform, WritingToAGonePeerRaisesNoSignal) {
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  Listening l;
  ASSERT_TRUE(l.ok()) << std::strerror(errno);
  for (bool daemonWrites : {true, false}) {
    SCOPED_TRACE(daemonWrites ? "accepted side writes" : "client side writes");
    UniqueFd client = l.connect();
    ASSERT_TRUE(client.valid()) << std::strerror(errno);
    Result<std::optional<UniqueFd>> taken = AcceptConn(l.fd());
    ASSERT_TRUE(taken) << taken.error().Message();
    ASSERT_TRUE(*taken);
    UniqueFd& accepted = **taken;
    UniqueFd writer = std::move(daemonWrites ? accepted : client);
    (daemonWrites ? client : accepted).reset();
    const char msg[] = "{\"ok\":true}\n";
    ssize_t n = ::send(writer.get(), msg, sizeof msg - 1, SendFlags(0));
    // A first write after the peer closed may still be taken; the next one fails.
    if (n >= 0) n = ::send(writer.get(), msg, sizeof msg - 1, SendFlags(0));
    int err = errno;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EPIPE) << std::strerror(err);
  }
}

TEST(Platform, Sha256KnownAnswers) {
  auto hex = [](const std::array<unsigned char, 32>& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : d) {
      s += kHex[b >> 4];
      s += kHex[b & 0xf];
    }
    return s;
  };
  const std::string million(1000000, 'a');
  struct Case {
    std::string input;
    size_t piece;  // fed in pieces of this size
    const char* want;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, 65536, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {million, 999999, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 d;
    for (size_t off = 0; off < c.input.size(); off += c.piece) {
      d.Update(c.input.data() + off, std::min(c.piece, c.input.size() - off));
    }
    EXPECT_EQ(hex(d.Final()), c.want) << c.input.size() << " bytes in pieces of " << c.piece;
  }
}

}  // namespace
}  // namespace velmora::platform
