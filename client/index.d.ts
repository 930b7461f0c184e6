// A client of velmora-vpn-helper's control socket. One connection per call, a deadline per
// call; refusals reject with HelperError.
import { EventEmitter } from 'node:events';

// Where the installed helper listens: /private/var/db/quenlith.vpn/helper.sock.
export const DEFAULT_SOCKET: string;

export type HelperErrorCode =
  | 'busy'               // a tunnel runs already
  | 'forbidden'          // this user may not use the helper
  | 'overloaded'         // every connection slot of the helper is taken; try again
  | 'bad-request'        // the request did not arrive whole or does not decode
  | 'unknown-op'         // no such operation
  | 'profile-rejected'   // the profile does not follow the template
  | 'bad-port'           // management port outside 1024..65535
  | 'bad-password'       // management password not 32 to 128 hexadecimal digits
  | 'bad-routes'         // one to four prefixes of the form 10.9.N. are needed
  | 'openvpn-untrusted'  // the installation failed its check
  | 'launch-failed'      // openvpn could not be started (or its management port is taken)
  | 'internal';          // the helper could not encode its answer

export const ERROR_CODES: readonly HelperErrorCode[];

// A refusal of the helper. message is the helper's own text, unchanged (Russian, for
// people), or the code where the helper sends none.
export class HelperError extends Error {
  readonly name: 'HelperError';
  readonly code: HelperErrorCode;
  // The operation that was refused: 'hello', 'status', 'start', 'start-attached', 'stop',
  // or the op of request()'s message (undefined where it had none as text).
  readonly op: string | undefined;
}

// No answer within the call's deadline; the connection was closed.
export class TimeoutError extends Error {
  readonly name: 'TimeoutError';
  readonly code: 'ETIMEDOUT';
}

// The answer is not one of the helper's protocol.
export class ProtocolError extends Error {
  readonly name: 'ProtocolError';
  readonly code: 'EPROTO';
}

// A connection that cannot be made rejects with Node's own error (code 'ENOENT' when no
// helper has its socket there, 'ECONNREFUSED' when none listens on it, 'EACCES', ...).

export interface ClientOptions {
  socketPath?: string;   // DEFAULT_SOCKET
  timeout?: number;      // milliseconds for a call; 10000
  stopTimeout?: number;  // milliseconds for stop() and AttachedTunnel.close(); 20000
}

export interface CallOptions {
  timeout?: number;      // milliseconds, instead of the client's
}

export interface StartParams {
  profile: string;       // the OpenVPN profile text, in the helper's template
  port: number;          // openvpn's management port on 127.0.0.1, 1024..65535
  password: string;      // its password, 32 to 128 hexadecimal digits
  routes: string[];      // 1 to 4 prefixes "10.9.N."
}

export interface Hello {
  protocol: number;      // 1
  version: string;       // the helper's version
  openvpn: string;       // the installation's openvpn version; '' when unknown
  active: boolean;       // whether a tunnel runs
}

export interface ExitRecord {
  code: number;          // exit status; -1 when a signal ended it
  signal: string;        // 'SIGTERM', 'SIGKILL', ...; '' when none
  stderr: string;        // openvpn's last output
  at: Date;              // when the end was recorded
}

export interface Status {
  active: boolean;
  pid?: number;          // while active
  port?: number;         // while active: the management port
  startedAt?: Date;      // while active
  lastExit?: ExitRecord; // while inactive, once a run has ended since the helper started
}

export interface Started {
  pid: number;           // openvpn's process id
}

export interface Stopped {
  wasActive: boolean;    // whether a tunnel ran
}

export interface TunnelEnd {
  // 'closed': ended by close(); 'ended': the helper ended it (a stop, openvpn's exit, the
  // helper's shutdown) or the connection failed (error).
  reason: 'closed' | 'ended';
  error?: Error;
}

// A tunnel tied to its connection (startAttached).
export class AttachedTunnel extends EventEmitter {
  readonly pid: number;
  // Resolves once, never rejects, when the tunnel and its connection are over.
  readonly ended: Promise<TunnelEnd>;
  // Ends the tunnel; resolves once the helper has ended it. Rejects with TimeoutError
  // after the deadline (the connection is then dropped, which ends the tunnel too).
  close(opts?: CallOptions): Promise<TunnelEnd>;
  on(event: 'end', listener: (end: TunnelEnd) => void): this;
  once(event: 'end', listener: (end: TunnelEnd) => void): this;
}

export class Client {
  constructor(opts?: ClientOptions);
  readonly socketPath: string;
  hello(opts?: CallOptions): Promise<Hello>;
  status(opts?: CallOptions): Promise<Status>;
  start(params: StartParams, opts?: CallOptions): Promise<Started>;
  stop(opts?: CallOptions): Promise<Stopped>;
  startAttached(params: StartParams, opts?: CallOptions): Promise<AttachedTunnel>;
  // One request object as it is; the success response object as the helper sent it.
  request(message: unknown, opts?: CallOptions): Promise<Record<string, unknown>>;
}
