#include "internal/base/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/platform.h"

namespace velmora::net {
namespace {

constexpr auto kProbeRetry = std::chrono::milliseconds(20);
// How often a listener without a wake-up pipe is looked at for having been closed.
constexpr auto kClosedLook = std::chrono::milliseconds(100);

// Milliseconds left until deadline for poll, rounded up; 0 once it has passed; -1 for none.
int pollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool unixAddr(const std::string& path, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr;
  if (!unixAddr(path, addr)) return Fail(Error::Sys("listen", path, ENAMETOOLONG));
  Result<UniqueFd> fd = platform::UnixStreamSocket(/*nonblocking=*/false);
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::Sys("bind", path, errno));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    Error e = Error::Sys("listen", path, errno);
    (void)::unlink(path.c_str());
    return Fail(e);
  }
  return fd;
}

// A connect still in progress must end connected: a socket that never got connected also
// polls writable (with POLLHUP) and SO_ERROR 0, so the peer's name is asked for too.
bool UnixSocketAnswers(const std::string& path, std::chrono::milliseconds within) {
  sockaddr_un sa;
  if (!unixAddr(path, sa)) return false;
  const auto deadline = Clock::now() + within;
  for (;;) {
    Result<UniqueFd> made = platform::UnixStreamSocket(/*nonblocking=*/true);
    if (!made) return false;
    UniqueFd fd = std::move(*made);
    bool ok = false, again = false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, std::max(pollTimeout(deadline), 0)) == 1 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        sockaddr_un peer{};
        socklen_t plen = sizeof peer;
        ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0 &&
             ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
      }
    } else if (errno == EAGAIN || errno == EINTR) {
      again = true;  // the listener's queue is full
    }
    if (ok) return true;
    if (!again || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeRetry);
  }
}

Status SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(Error::Sys("fcntl", errno));
  return {};
}

Status WaitReady(int fd, short events, Deadline deadline, std::string_view op) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(op, errno));
    }
    if (n == 0) {
      if (deadline && Clock::now() < *deadline) continue;
      return Fail(Format("%s: время ожидания истекло", op));
    }
    if (p.revents & POLLNVAL) return Fail(Error::Sys(op, EBADF));
    return {};
  }
}

Result<Ready> WaitEither(int a, int b, std::optional<std::chrono::milliseconds> wait) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  const int nfds = b >= 0 ? 2 : 1;
  const int timeout = wait ? static_cast<int>(std::min<long long>(wait->count(), INT_MAX)) : -1;
  int n = RetryEintr([&] { return ::poll(p, static_cast<nfds_t>(nfds), timeout); });
  if (n < 0) return Fail(Error::Sys("poll", errno));
  if (n == 0) return Ready::kTimeout;
  return p[0].revents != 0 ? Ready::kFirst : Ready::kSecond;
}

Result<size_t> ReadBy(int fd, char* buf, size_t n, Deadline deadline) {
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return Fail("read: время ожидания истекло");
    ssize_t r = RetryEintr([&] { return ::recv(fd, buf, n, MSG_DONTWAIT); });
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("read", errno));
    if (Status s = WaitReady(fd, POLLIN, deadline, "read"); !s) return std::unexpected(std::move(s.error()));
  }
}

Status WriteAllBy(int fd, std::string_view s, Deadline deadline) {
  while (!s.empty()) {
    if (deadline && Clock::now() >= *deadline) return Fail("write: время ожидания истекло");
    ssize_t r = RetryEintr([&] { return ::send(fd, s.data(), s.size(), platform::SendFlags(MSG_DONTWAIT)); });
    if (r >= 0) {
      s.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::Sys("write", errno));
    if (Status w = WaitReady(fd, POLLOUT, deadline, "write"); !w) return w;
  }
  return {};
}

void SendNow(int fd, std::string_view s) {
  (void)::send(fd, s.data(), s.size(), platform::SendFlags(MSG_DONTWAIT));
}

void ShutdownBoth(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

Waker::Waker() {
  Result<Pipe> p = MakePipe();
  if (!p) return;
  r_ = std::move(p->Read);
  w_ = std::move(p->Write);
  (void)SetNonBlocking(r_.get());
  (void)SetNonBlocking(w_.get());
}

void Waker::Wake() {
  if (!w_.valid()) return;
  char b = 0;
  (void)RetryEintr([&] { return ::write(w_.get(), &b, 1); });
}

void Waker::Drain() {
  if (!r_.valid()) return;
  char buf[64];
  while (RetryEintr([&] { return ::read(r_.get(), buf, sizeof buf); }) > 0) {
  }
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  Result<UniqueFd> fd = ListenUnix(path);
  if (!fd) return Fail(fd.error());
  return std::make_unique<Listener>(fd->release(), path);
}

Listener::Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  // Waited on, then taken without blocking: a connection that went away meanwhile, or that
  // another waiter took first, blocks nobody.
  (void)SetNonBlocking(fd_.get());
}

Listener::~Listener() { Close(); }

Result<std::optional<UniqueFd>> Listener::Accept(std::optional<std::chrono::milliseconds> wait) {
  const auto until = wait ? Clock::now() + *wait : Clock::time_point::max();
  const int wakeFd = wake_.Valid() ? wake_.Fd() : -1;
  for (;;) {
    if (closed_) return Fail("слушающий сокет закрыт");
    // A connection already waiting is taken without a wait: under load one call each.
    Result<std::optional<UniqueFd>> fd = platform::AcceptConn(fd_.get());
    // A connection still taken after Close is closed with fd.
    if (closed_) return Fail("слушающий сокет закрыт");
    // Out of descriptors (EMFILE, ENFILE) the connection stays queued for a later try.
    if (!fd || *fd) return fd;
    // Nothing waits (or what waited went away, or another waiter took it): wait for the
    // time left.
    std::optional<std::chrono::milliseconds> left;
    if (wait) {
      const auto rest = until - Clock::now();
      if (rest <= Clock::duration::zero()) return std::nullopt;
      left = std::chrono::ceil<std::chrono::milliseconds>(rest);
    }
    // Without a wake-up pipe the listener's state is looked at this often.
    if (wakeFd < 0 && (!left || *left > kClosedLook)) left = kClosedLook;
    Result<Ready> r = WaitEither(fd_.get(), wakeFd, left);
    if (!r) return Fail(r.error());
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  wake_.Wake();
  ShutdownBoth(fd_.get());
  if (!path_.empty()) (void)RemoveFile(path_);
}

}  // namespace velmora::net
