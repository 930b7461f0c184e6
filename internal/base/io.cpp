#include "internal/base/io.h"

#include <cstring>

namespace velmora {

Result<size_t> FdReader::Read(char* buf, size_t n) { return ReadSome(fd_, buf, n, {}); }

void FdWriter::Write(std::string_view s) { (void)WriteAll(fd_, s); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace velmora
