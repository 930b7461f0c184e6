#include "internal/base/secret.h"

#include <algorithm>
#include <cstring>

#include "internal/base/platform.h"

namespace velmora {

void SecureClear(std::string& s) {
  platform::SecureZero(s.data(), s.capacity());
  s.clear();
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& o) {
  if (this != &o) {
    clear();
    append(o.view());
  }
  return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

void SecretBuffer::release() {
  if (p_ != nullptr) {
    platform::SecureZero(p_, cap_);
    delete[] p_;
  }
  p_ = nullptr;
  size_ = cap_ = 0;
}

void SecretBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  char* q = new char[n];
  if (size_ > 0) std::memcpy(q, p_, size_);
  size_t size = size_;
  release();
  p_ = q;
  size_ = size;
  cap_ = n;
}

char* SecretBuffer::extend(size_t n) {
  if (cap_ - size_ < n) reserve(std::max(size_ + n, cap_ * 2));
  char* at = p_ + size_;
  size_ += n;
  return at;
}

void SecretBuffer::append(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(extend(s.size()), s.data(), s.size());
}

void SecretBuffer::truncate(size_t n) {
  if (n >= size_) return;
  platform::SecureZero(p_ + n, size_ - n);
  size_ = n;
}

}  // namespace velmora
