#include "internal/base/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velmora {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::Sys("read", errno));
  }
}

void FdWriter::Write(std::string_view s) { (void)WriteAll(fd_, s); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", errno));
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace velmora
