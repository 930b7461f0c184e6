// The daemon log: one line per message, "velmora-vpn-helper: YYYY/MM/DD hh:mm:ss message",
// local time, a line feed added unless the message ends with one. Safe for concurrent use:
// each line is written whole, under a lock, so lines never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/io.h"

namespace velmora {

class Logger {
 public:
  explicit Logger(Writer& w) : w_(w) {}

  void Log(std::string_view msg);

  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) {
    Log(Format(format, args...));
  }

  // Runs f while no line is being written (under the log's lock), so that f may change what
  // the writer writes to, one descriptor put in place of another, without splitting a line.
  // f must not log.
  Status Exclusive(const std::function<Status()>& f);

 private:
  std::mutex mu_;
  Writer& w_;
};

}  // namespace velmora
