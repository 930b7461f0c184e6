// The UserNotifications framework behind askFramework. Built with ARC: the settings handler
// holds a strong reference to the notification center until it has run.
//
// The framework calls both handlers once, on threads of its own; each handler ends in one
// complete(), and each carries a CheckHold (a C++ object captured by the block: copied with
// it, destroyed with it), so the check outlives a handler the framework keeps after raising.
// Only NSException is caught here, and only around obtaining the center and asking it for the
// settings.
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include "addon/platform.h"

static_assert((UNAuthorizationOptionAlert | UNAuthorizationOptionSound) ==
                  velmora::notifyperm::kRequestOptions,
              "a permission request asks for alerts and sounds, not badges");

namespace velmora::notifyperm {

// The main bundle does not change while the process runs: looked at once.
bool appBundlePresent() {
  static const bool present = [] {
    @autoreleasepool {
      @try {
        NSBundle* main = [NSBundle mainBundle];
        return isAppBundle(main.bundleIdentifier.UTF8String, main.bundlePath.UTF8String);
      } @catch (NSException* exception) {
        (void)exception;
        return false;
      }
    }
  }();
  return present;
}

bool askFramework(PermissionCheck* check, bool request) {
  const CheckHold hold(check);
  @autoreleasepool {
    @try {
      UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
      [center getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
        UNAuthorizationStatus status = settings.authorizationStatus;
        if (request && status == UNAuthorizationStatusNotDetermined) {
          [center requestAuthorizationWithOptions:static_cast<UNAuthorizationOptions>(
                                                      kRequestOptions)
                                completionHandler:^(BOOL granted, NSError* error) {
                                  complete(hold.get(), answerForRequest(granted, error != nil));
                                }];
          return;
        }
        complete(hold.get(), answerForStatus(static_cast<long>(status)));
      }];
    } @catch (NSException* exception) {
      (void)exception;
      return false;
    }
  }
  return true;
}

}  // namespace velmora::notifyperm
