// notifyperm: a Node-API module that gives JavaScript one function, check([request]), which
// reports whether this application may show notifications and, when asked to, lets the system
// put the permission question to the user. The promise it returns always resolves, with one of
// "not-determined", "denied", "authorized" or "unknown"; it is never rejected.
//
// Threads: checkPermission, resolveCheck and releaseCheck run on the JavaScript thread of the
// environment that loaded the module; the framework answers on threads of its own and reaches
// the JavaScript thread only through the check's thread-safe function (the relay).
#define NAPI_VERSION 8
#include <dlfcn.h>
#include <node_api.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "addon/platform.h"

namespace velmora::notifyperm {

// One call of check(). Allocated zeroed on the JavaScript thread, freed when all of its holders
// have let go: the relay (its finalizer runs on the JavaScript thread once the answer was
// delivered, or when the environment is torn down), checkPermission while it runs, and each
// handler given to the framework (a CheckHold). The framework may answer after the environment,
// and with it the relay, is gone; `lock` keeps the relay alive while complete() uses it,
// `relayGone` tells complete() not to touch it any more, and `answered` lets only the first
// answer through.
struct PermissionCheck {
  napi_deferred promise = nullptr;
  napi_threadsafe_function relay = nullptr;
  std::mutex lock;
  bool relayGone = false;
  bool answered = false;
  std::atomic<int> holders{0};
};

namespace {

constexpr char kNotDetermined[] = "not-determined";
constexpr char kDenied[] = "denied";
constexpr char kAuthorized[] = "authorized";
constexpr char kUnknown[] = "unknown";

// Authorization status of the framework -> answer; statuses past the end are "unknown".
constexpr const char* kStatusAnswers[] = {
    kNotDetermined,  // 0 not determined
    kDenied,         // 1 denied
    kAuthorized,     // 2 authorized
    kAuthorized,     // 3 provisional
};

constexpr char kBooleanExpected[] = "request must be a boolean";
constexpr char kSetupFailed[] = "Could not initialize notification permission check";

void letGo(PermissionCheck* check) {
  if (check->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete check;
}

// The suffix of an application bundle's path.
constexpr char kAppSuffix[] = ".app";

// Runs on the JavaScript thread with the answer handed to the relay. Without an environment the
// relay is being torn down and there is nobody to resolve for.
void resolveCheck(napi_env env, napi_value /*function*/, void* context, void* data) {
  if (env == nullptr) return;
  auto* check = static_cast<PermissionCheck*>(context);
  napi_value answer;
  if (napi_create_string_utf8(env, static_cast<const char*>(data), NAPI_AUTO_LENGTH, &answer) !=
      napi_ok) {
    return;
  }
  napi_resolve_deferred(env, check->promise, answer);
}

// Finalizer of the relay: the relay's hold on the check ends here.
void releaseCheck(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* check = static_cast<PermissionCheck*>(data);
  {
    std::lock_guard<std::mutex> hold(check->lock);
    check->relayGone = true;
  }
  letGo(check);
}

napi_value throwSetupFailed(napi_env env, PermissionCheck* check) {
  delete check;
  napi_throw_error(env, nullptr, kSetupFailed);
  return nullptr;
}

// check([request]): the body of the JavaScript function.
napi_value checkPermission(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
    return throwSetupFailed(env, nullptr);
  }
  bool request = false;
  if (argc >= 1 && napi_get_value_bool(env, argv[0], &request) != napi_ok) {
    napi_throw_type_error(env, nullptr, kBooleanExpected);
    return nullptr;
  }

  auto* check = new (std::nothrow) PermissionCheck();
  if (check == nullptr) return throwSetupFailed(env, nullptr);
  napi_value promise;
  if (napi_create_promise(env, &check->promise, &promise) != napi_ok) {
    return throwSetupFailed(env, check);
  }
  napi_value resourceName;
  if (napi_create_string_utf8(env, "notificationPermission", NAPI_AUTO_LENGTH, &resourceName) !=
      napi_ok) {
    return throwSetupFailed(env, check);
  }
  if (napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, check,
                                      releaseCheck, check, resolveCheck,
                                      &check->relay) != napi_ok) {
    return throwSetupFailed(env, check);
  }
  // The relay's hold and this call's.
  check->holders.store(2, std::memory_order_relaxed);
  // A pending check must not keep the host process alive.
  napi_unref_threadsafe_function(env, check->relay);

  if (!appBundlePresent() || !askFramework(check, request)) complete(check, kUnknown);
  letGo(check);
  return promise;
}

// Answers arrive on framework threads and run this module's code, possibly after the environment
// that loaded it is gone, and the host unloads a module when the last environment using it ends.
// Keeping the module mapped for the life of the process keeps that code in place.
void pinModule() {
  static const bool pinned = [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&pinModule), &self) == 0 || self.dli_fname == nullptr) {
      return false;
    }
    return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

}  // namespace

CheckHold::CheckHold(PermissionCheck* check) : check_(check) {
  check_->holders.fetch_add(1, std::memory_order_relaxed);
}

CheckHold::CheckHold(const CheckHold& other) : CheckHold(other.check_) {}

CheckHold& CheckHold::operator=(const CheckHold& other) {
  if (other.check_ != check_) {
    other.check_->holders.fetch_add(1, std::memory_order_relaxed);
    letGo(check_);
    check_ = other.check_;
  }
  return *this;
}

CheckHold::~CheckHold() { letGo(check_); }

bool isAppBundle(const char* identifier, const char* path) {
  if (identifier == nullptr || *identifier == '\0' || path == nullptr) return false;
  const size_t n = std::strlen(path), suffix = sizeof kAppSuffix - 1;
  // A name before the suffix: "/Applications/Velmora.app", not "/.app".
  if (n <= suffix + 1 || path[n - suffix - 1] == '/' || std::strcmp(path + n - suffix, kAppSuffix) != 0) {
    return false;
  }
  // A bundle inside another application is not the application: Electron's helper processes
  // run as ".../Velmora.app/Contents/Frameworks/Velmora Helper (Renderer).app", and the
  // permission asked or read there would be the helper's. Any directory before the last
  // whose name ends in ".app", in any letter case (the file system ignores it), refuses.
  for (size_t end = 0; end < n - suffix - 1; ++end) {
    if (path[end] == '/' && end >= suffix && strncasecmp(path + end - suffix, kAppSuffix, suffix) == 0) {
      return false;
    }
  }
  return true;
}

const char* answerForStatus(long status) {
  constexpr long kKnown = sizeof(kStatusAnswers) / sizeof(kStatusAnswers[0]);
  if (status < 0 || status >= kKnown) return kUnknown;
  return kStatusAnswers[status];
}

const char* answerForRequest(bool granted, bool failed) {
  if (failed) return kUnknown;
  return granted ? kAuthorized : kDenied;
}

void complete(PermissionCheck* check, const char* answer) {
  std::lock_guard<std::mutex> hold(check->lock);
  if (check->answered) return;
  check->answered = true;
  if (!check->relayGone) {
    // napi_closing means the environment is going away and the relay has already counted
    // this thread out; releasing it again would be wrong.
    if (napi_call_threadsafe_function(check->relay, const_cast<char*>(answer),
                                      napi_tsfn_nonblocking) != napi_closing) {
      napi_release_threadsafe_function(check->relay, napi_tsfn_release);
    }
  }
}

}  // namespace velmora::notifyperm

extern "C" {

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  velmora::notifyperm::pinModule();
  napi_value check;
  if (napi_create_function(env, "check", NAPI_AUTO_LENGTH,
                           velmora::notifyperm::checkPermission, nullptr, &check) != napi_ok) {
    return exports;
  }
  napi_set_named_property(env, exports, "check", check);
  return exports;
}

}  // extern "C"
