#include "internal/base/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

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

}  // namespace velmora
