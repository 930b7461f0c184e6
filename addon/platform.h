// The notification framework as the module sees it: one call that starts a check, and the few
// module operations the framework side calls back into.
//
// askFramework runs on the JavaScript thread. Everything it starts finishes on a thread of the
// framework's own, which may be any thread and may run while the JavaScript thread is busy or
// after the JavaScript environment that started the check is gone.
#ifndef VELMORA_ADDON_PLATFORM_H_
#define VELMORA_ADDON_PLATFORM_H_

namespace velmora::notifyperm {

// One pending check; defined by the module. The framework side only passes it to complete().
struct PermissionCheck;

// A hold on a pending check by framework-side code that may still answer it (a handler the
// framework was given): the check stays allocated while any hold on it exists, whether the
// handler runs or is dropped unrun. Copying takes another hold. Thread-safe; no allocation.
class CheckHold {
 public:
  explicit CheckHold(PermissionCheck* check);
  CheckHold(const CheckHold& other);
  CheckHold& operator=(const CheckHold& other);
  ~CheckHold();
  PermissionCheck* get() const { return check_; }

 private:
  PermissionCheck* check_;
};

// Whether the process runs as an application the notification framework can serve: the main
// bundle has a bundle identifier and its path ends in ".app", and no directory above it is an
// ".app" (a helper bundle inside an application, as Electron's, is not the application).
// Without one, asking the framework ends the process (it raises inside its own once-only
// set-up, where nothing can catch it). Runs on the JavaScript thread; no allocation.
bool appBundlePresent();

// The decision of appBundlePresent on the main bundle's identifier and path (either may be
// null). Pure.
bool isAppBundle(const char* identifier, const char* path);

// Options of a permission request: alert (4) plus sound (2), no badge.
inline constexpr unsigned long kRequestOptions = 6;

// Asks the framework for this application's notification settings. When `request` is true and
// the status is undecided (0), the framework then puts the permission question to the user with
// kRequestOptions. The framework answers later and on a thread of its own, by calling
// complete(check, answer) with answerForStatus or answerForRequest; every handler it is given
// carries a CheckHold.
// Returns false when the framework raised its exception; then the caller answers itself. The
// framework may still have taken a handler, which may answer later or never; complete()
// delivers only the first answer. Costs one framework call, no allocation by the module.
bool askFramework(PermissionCheck* check, bool request);

// The answer for an authorization status of the notification settings: "not-determined",
// "denied", "authorized" (2 and provisional 3) or "unknown" for any other value.
// Static text; thread-safe.
const char* answerForStatus(long status);

// The answer for the end of a permission request: "unknown" when it failed, else "authorized"
// or "denied". Static text; thread-safe.
const char* answerForRequest(bool granted, bool failed);

// Delivers the answer of `check` (a static text) to the JavaScript thread and releases the relay,
// unless an answer was delivered already: then it does nothing. Callable from any thread by a
// holder of the check (a CheckHold, or the module while it sets the check up). Never blocks
// for long and allocates nothing.
void complete(PermissionCheck* check, const char* answer);

}  // namespace velmora::notifyperm

#endif  // VELMORA_ADDON_PLATFORM_H_
