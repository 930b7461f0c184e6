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

// Options of a permission request: alert (4) plus sound (2), no badge.
inline constexpr unsigned long kRequestOptions = 6;

// Asks the framework for this application's notification settings. When `request` is true and
// the status is undecided (0), the framework then puts the permission question to the user with
// kRequestOptions. The framework answers exactly once, later and on a thread of its own, by
// calling complete(check, answer) with answerForStatus or answerForRequest.
// Returns false when the framework raised its exception before it took the check; then no answer
// will come from it and the caller must answer itself. Costs one framework call, no allocation
// by the module.
bool askFramework(PermissionCheck* check, bool request);

// The answer for an authorization status of the notification settings: "not-determined",
// "denied", "authorized" (2 and provisional 3) or "unknown" for any other value.
// Static text; thread-safe.
const char* answerForStatus(long status);

// The answer for the end of a permission request: "unknown" when it failed, else "authorized"
// or "denied". Static text; thread-safe.
const char* answerForRequest(bool granted, bool failed);

// Delivers the one answer of `check` (a static text) to the JavaScript thread and gives up the
// framework side's hold on the check; `check` must not be used afterwards. Callable from any
// thread, exactly once per check. Never blocks for long and allocates nothing.
void complete(PermissionCheck* check, const char* answer);

}  // namespace velmora::notifyperm

#endif  // VELMORA_ADDON_PLATFORM_H_
