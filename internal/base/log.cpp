#include "internal/base/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace velmora {

void Logger::Log(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "velmora-vpn-helper: ";
  line += stamp;
  line += msg;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  w_.Write(line);
}

Status Logger::Exclusive(const std::function<Status()>& f) {
  std::lock_guard lock(mu_);
  return f();
}

}  // namespace velmora
