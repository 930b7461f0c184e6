#include "internal/base/io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/format.h"

namespace velmora {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  ssize_t r = RetryEintr([&] { return ::read(fd_, buf, n); });
  if (r < 0) return Fail(Error::Sys("read", errno));
  return static_cast<size_t>(r);
}

void FdWriter::Write(std::string_view s) { (void)WriteAll(fd_, s); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<int> OpenRegular(const std::string& path, int extraFlags, bool orDirectory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
  if (fd < 0) {
    int err = errno;
    Error e = Error::Sys("open", path, err);
    errno = err;
    return Fail(std::move(e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys("fstat", path, err));
  }
  if (!S_ISREG(st.st_mode) && !(orDirectory && S_ISDIR(st.st_mode))) {
    ::close(fd);
    Error e(Format("%s — не обычный файл", path));
    errno = EINVAL;
    return Fail(std::move(e));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace velmora
