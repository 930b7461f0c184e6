// Memory for secrets: the request line, the management password, the profile with its
// private key and the configuration built from it, cleared with platform::SecureZero (which
// the compiler may not leave out as a dead store). SecretBuffer is a byte string whose
// storage is always on the heap (no small-string copy inside the object) and is cleared
// before it is let go: when the buffer is destroyed, assigned over, moved from or outgrown.
//
// A SecretBuffer belongs to one thread at a time, like a std::string; copies are explicit
// deep copies, each cleared on its own. Growth doubles the storage, so appending is
// amortised constant; clearing costs one pass over the storage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Clears the whole storage of s (its capacity, not only its size) and empties it. For the
// std::strings a secret passes through that cannot be SecretBuffers; it helps only if s
// never reallocated while it held the secret.
void SecureClear(std::string& s);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view s) { append(s); }
  SecretBuffer(const SecretBuffer& o) : SecretBuffer(o.view()) {}
  SecretBuffer& operator=(const SecretBuffer& o);
  SecretBuffer(SecretBuffer&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  ~SecretBuffer() { release(); }

  const char* data() const { return p_; }
  char* data() { return p_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return std::string_view(p_ == nullptr ? "" : p_, size_); }
  operator std::string_view() const { return view(); }

  // Room for n bytes in all; the old storage is cleared when it is replaced.
  void reserve(size_t n);
  void append(std::string_view s);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // n more bytes at the end, not yet written; gives where they start (valid until the next
  // call that grows the buffer). truncate gives back what was not used.
  char* extend(size_t n);
  // Keeps the first n bytes (n <= size()); the rest is cleared.
  void truncate(size_t n);
  // Clears the content; the storage is kept.
  void clear() { truncate(0); }

 private:
  void release();

  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

inline bool operator==(const SecretBuffer& a, std::string_view b) { return a.view() == b; }

}  // namespace velmora
