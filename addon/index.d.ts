// The answer of check(): the user has not decided yet, has refused or has allowed
// notifications ("authorized" also for a provisional authorization), or the system did not
// tell ("unknown": the request failed, the status is of a kind this module does not know,
// or the process is not the application itself: plain node, or a helper app nested in
// the application's bundle).
export type NotificationPermission = 'not-determined' | 'denied' | 'authorized' | 'unknown';

// The application's permission to show notifications. Without an argument, or with false,
// the current permission; the user is never asked. With true, while the user has not
// decided yet, macOS puts its question to the user once and the promise resolves with the
// answer; otherwise as without an argument. Never rejects. Throws a TypeError ("request
// must be a boolean") for an argument that is not a boolean. A pending check does not keep
// the process alive.
export function check(request?: boolean): Promise<NotificationPermission>;
