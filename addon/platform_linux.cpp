// A stand-in for the notification framework on systems without one (the build and test
// machines). It answers from settings read from the environment at each call of askFramework,
// and like the framework it answers later, on a thread of its own:
//
//   NOTIFYPERM_FAKE_STATUS         authorization status the settings report (integer; default 0)
//   NOTIFYPERM_FAKE_GRANT          "1": the user grants a permission request; else it is denied
//   NOTIFYPERM_FAKE_REQUEST_ERROR  "1": a permission request ends with an error
//   NOTIFYPERM_FAKE_RAISE          "1": obtaining the notification center raises the framework's
//                                  exception, so no answer comes from the framework;
//                                  "after": the framework raises after it took the settings
//                                  handler, which it keeps unanswered until a later call with
//                                  NOTIFYPERM_FAKE_RELEASE
//   NOTIFYPERM_FAKE_RELEASE        "1": handlers kept by an earlier "after" are answered now,
//                                  before this call's own
//   NOTIFYPERM_FAKE_BUNDLE_ID      the main bundle's identifier (default "com.velmora.client";
//                                  set but empty: none)
//   NOTIFYPERM_FAKE_BUNDLE_PATH    the main bundle's path (default "/Applications/Velmora.app")
//   NOTIFYPERM_FAKE_DELAY_MS       the settings (and a request) are answered this many
//                                  milliseconds after the call (default 0)
//   NOTIFYPERM_FAKE_LOG            a file to which each framework call appends one line:
//                                  "settings" for a settings query, "request N" for a
//                                  permission request with options N
//
// All answers come from one framework thread that lives as long as the process and is never
// joined, so a pending answer does not hold up the exit of the host.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>
#include <exception>
#include <thread>
#include <vector>

#include "addon/platform.h"

namespace velmora::notifyperm {
namespace {

using Clock = std::chrono::steady_clock;

// What the framework raises; caught where the module would catch the real one.
struct FrameworkException {};

// One settings query waiting to be answered.
struct Query {
  Clock::time_point due;
  unsigned long order;  // keeps queries with the same due time in call order
  CheckHold check;
  bool request;
  long status;
  bool grant;
  bool requestError;
  std::string log;
};

struct Later {
  bool operator()(const Query& a, const Query& b) const {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }
};

void appendLog(const std::string& path, const char* line) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line, std::strlen(line));
  (void)n;
  close(fd);
}

// Settings handler and request handler of the framework, run on the framework thread.
void answer(const Query& q) {
  appendLog(q.log, "settings\n");
  if (q.request && q.status == 0) {
    std::string line = "request " + std::to_string(kRequestOptions) + "\n";
    appendLog(q.log, line.c_str());
    complete(q.check.get(), answerForRequest(q.grant, q.requestError));
    return;
  }
  complete(q.check.get(), answerForStatus(q.status));
}

// The framework's own thread and the queries waiting for it, ordered by due time.
class Framework {
 public:
  // The process-wide framework, started on first use. Never destroyed, so its thread can outlive
  // the static destructors at exit. Throws std::system_error when the thread cannot start
  // (and the next call tries again).
  static Framework& Get() {
    static Framework* framework = new Framework();
    return *framework;
  }

  void Post(Query q) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      q.order = next_++;
      queue_.push(std::move(q));
    }
    wake_.notify_one();
  }

  // Keeps q unanswered until Release.
  void Keep(Query q) {
    std::lock_guard<std::mutex> hold(mu_);
    kept_.push_back(std::move(q));
  }

  // Answers the kept queries now, ahead of anything posted later.
  void Release() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (Query& q : kept_) {
        q.due = Clock::now();
        q.order = next_++;
        queue_.push(std::move(q));
      }
      kept_.clear();
    }
    wake_.notify_one();
  }

 private:
  Framework() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(hold);
        continue;
      }
      Clock::time_point due = queue_.top().due;
      if (Clock::now() < due) {
        wake_.wait_until(hold, due);
        continue;
      }
      Query q = queue_.top();
      queue_.pop();
      hold.unlock();
      answer(q);
      hold.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::priority_queue<Query, std::vector<Query>, Later> queue_;
  std::vector<Query> kept_;
  unsigned long next_ = 0;
};

bool setting(const char* name, const char* value = "1") {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

long number(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 0 : std::strtol(v, nullptr, 10);
}


const char* settingOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : (*v == '\0' ? nullptr : v);
}

}  // namespace

bool appBundlePresent() {
  return isAppBundle(settingOr("NOTIFYPERM_FAKE_BUNDLE_ID", "com.velmora.client"),
                     settingOr("NOTIFYPERM_FAKE_BUNDLE_PATH", "/Applications/Velmora.app"));
}

bool askFramework(PermissionCheck* check, bool request) {
  try {
    if (setting("NOTIFYPERM_FAKE_RAISE")) throw FrameworkException();
    Framework& framework = Framework::Get();
    if (setting("NOTIFYPERM_FAKE_RELEASE")) framework.Release();
    const char* log = std::getenv("NOTIFYPERM_FAKE_LOG");
    Query q{
        .due = Clock::now() + std::chrono::milliseconds(number("NOTIFYPERM_FAKE_DELAY_MS")),
        .order = 0,
        .check = CheckHold(check),
        .request = request,
        .status = number("NOTIFYPERM_FAKE_STATUS"),
        .grant = setting("NOTIFYPERM_FAKE_GRANT"),
        .requestError = setting("NOTIFYPERM_FAKE_REQUEST_ERROR"),
        .log = log == nullptr ? std::string() : std::string(log),
    };
    if (setting("NOTIFYPERM_FAKE_RAISE", "after")) {
      framework.Keep(std::move(q));
      throw FrameworkException();
    }
    framework.Post(std::move(q));
  } catch (const FrameworkException&) {
    return false;
  } catch (const std::exception&) {
    // No framework thread or no memory for the query: as good as a framework that raised.
    return false;
  }
  return true;
}

}  // namespace velmora::notifyperm
