// The UserNotifications framework behind askFramework. Built with ARC: the settings handler
// holds a strong reference to the notification center until it has run.
//
// The framework calls both handlers once, on threads of its own; each handler ends in exactly
// one complete(). Only NSException is caught here, and only around obtaining the center and
// asking it for the settings.
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include "addon/platform.h"

static_assert((UNAuthorizationOptionAlert | UNAuthorizationOptionSound) ==
                  velmora::notifyperm::kRequestOptions,
              "a permission request asks for alerts and sounds, not badges");

namespace velmora::notifyperm {

bool askFramework(PermissionCheck* check, bool request) {
  @autoreleasepool {
    @try {
      UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
      [center getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
        UNAuthorizationStatus status = settings.authorizationStatus;
        if (request && status == UNAuthorizationStatusNotDetermined) {
          [center requestAuthorizationWithOptions:static_cast<UNAuthorizationOptions>(
                                                      kRequestOptions)
                                completionHandler:^(BOOL granted, NSError* error) {
                                  complete(check, answerForRequest(granted, error != nil));
                                }];
          return;
        }
        complete(check, answerForStatus(static_cast<long>(status)));
      }];
    } @catch (NSException* exception) {
      (void)exception;
      return false;
    }
  }
  return true;
}

}  // namespace velmora::notifyperm
