// The byte streams a command is handed instead of process globals, so commands can be run
// in-process by tests. A stream object is used by one thread at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace velmora {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of s; failures are dropped, as for any diagnostic stream.
  virtual void Write(std::string_view s) = 0;
};

// A stream over a descriptor the caller keeps open; reads and writes retry on EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view s) override;

 private:
  int fd_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects everything written; safe for concurrent writers and readers (a daemon log that
// tests read while background tasks still write).
class StringWriter final : public Writer {
 public:
  void Write(std::string_view s) override {
    std::lock_guard lock(mu_);
    s_ += s;
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  std::string s_;
};

}  // namespace velmora
