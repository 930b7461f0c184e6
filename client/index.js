'use strict';
// A client of velmora-vpn-helper's control socket for the desktop app: one connection per
// call, one JSON request line out, one response line back, decoded into a plain result.
// Every call has a deadline. A refusal of the helper rejects with a HelperError carrying
// the wire code and the helper's message exactly as it was sent. startAttached keeps its
// connection: the tunnel lives as long as it stays open, and close() ends both.
//
// Plain CommonJS on Node's own modules; no dependencies.
const net = require('node:net');
const { EventEmitter } = require('node:events');

// Where the installed helper listens.
const DEFAULT_SOCKET = '/private/var/db/quenlith.vpn/helper.sock';

// Every code the helper can refuse with.
const ERROR_CODES = Object.freeze([
  'busy', 'forbidden', 'overloaded', 'bad-request', 'unknown-op', 'profile-rejected',
  'bad-port', 'bad-password', 'bad-routes', 'openvpn-untrusted', 'launch-failed', 'internal',
]);

// The helper reads at most this many bytes before the request's line feed.
const MAX_REQUEST = 131072;
// A response longer than this without its line feed is not the helper's.
const MAX_RESPONSE = 1 << 20;

const DEFAULT_TIMEOUT = 10000;
// stop waits for openvpn: SIGTERM, up to 8 seconds, SIGKILL, up to 5 seconds more.
const DEFAULT_STOP_TIMEOUT = 20000;

// The helper refused the request. code is one of ERROR_CODES; message is the helper's own
// text (Russian, for people), or the code itself where the helper sends none (forbidden,
// bad-request, unknown-op, internal).
class HelperError extends Error {
  constructor(code, text, op) {
    super(text || code);
    this.name = 'HelperError';
    this.code = code;
    this.op = op;
  }
}

// No answer within the call's deadline. The connection was closed.
class TimeoutError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TimeoutError';
    this.code = 'ETIMEDOUT';
  }
}

// What came back is not a response of the helper's protocol.
class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ProtocolError';
    this.code = 'EPROTO';
  }
}

// ---- decoding ----

function fail(op, what, response) {
  return new ProtocolError(`unexpected answer to ${op === undefined ? 'the request' : op}: ` +
                           `${what} in ${JSON.stringify(response)}`);
}

function isInt(v) {
  return Number.isSafeInteger(v);
}

const TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;

function time(op, v, response) {
  const d = typeof v === 'string' && TIME.test(v) ? new Date(v) : null;
  if (!d || Number.isNaN(d.getTime())) throw fail(op, `time ${JSON.stringify(v)}`, response);
  return d;
}

// Checks that response has each named member of the given kind and gives them.
function members(op, response, kinds) {
  const out = {};
  for (const [name, kind] of Object.entries(kinds)) {
    const v = response[name];
    const ok = kind === 'int' ? isInt(v) : typeof v === kind;
    if (!ok) throw fail(op, `member ${name}`, response);
    out[name] = v;
  }
  return out;
}

const DECODE = {
  hello: (r) => members('hello', r,
    { protocol: 'int', version: 'string', openvpn: 'string', active: 'boolean' }),
  status: (r) => {
    const out = members('status', r, { active: 'boolean' });
    for (const name of ['pid', 'port']) {
      if (r[name] !== undefined) out[name] = members('status', r, { [name]: 'int' })[name];
    }
    if (r.startedAt !== undefined) out.startedAt = time('status', r.startedAt, r);
    if (r.lastExit !== undefined) {
      const x = r.lastExit;
      if (x === null || typeof x !== 'object' || Array.isArray(x)) throw fail('status', 'lastExit', r);
      const last = members('status', x, { code: 'int', signal: 'string', stderr: 'string' });
      last.at = time('status', x.at, r);
      out.lastExit = last;
    }
    return out;
  },
  start: (r, op = 'start') => members(op, r, { pid: 'int' }),
  stop: (r) => members('stop', r, { wasActive: 'boolean' }),
};

// The response object of one line, or the refusal it carries as a HelperError.
function parseResponse(op, line) {
  let r;
  try {
    r = JSON.parse(line.toString('utf8'));
  } catch {
    throw new ProtocolError(`answer to ${op === undefined ? 'the request' : op} is not JSON: ${JSON.stringify(line.toString('utf8').slice(0, 200))}`);
  }
  if (r === null || typeof r !== 'object' || Array.isArray(r) || typeof r.ok !== 'boolean') {
    throw fail(op, 'no "ok"', r);
  }
  if (!r.ok) {
    if (typeof r.code !== 'string' || (r.error !== undefined && typeof r.error !== 'string')) {
      throw fail(op, 'refusal', r);
    }
    throw new HelperError(r.code, r.error, op);
  }
  return r;
}

// ---- one exchange ----

// How long a second attempt listens before it writes (see exchange).
const LISTEN_FIRST_MS = 50;

// Connects, writes line, reads one response line and resolves with the response object.
// The connection is then closed; with keep (for start-attached) a success is instead
// handed over, within the same turn of the event loop, before any later event of the
// connection: the promise resolves with what keep(socket, response) gives, or rejects
// with what it throws (and the connection is closed).
//
// The helper answers a refused or turned-away client at once, without reading its
// request, and closes. When that close comes before the request is written, the write
// fails (EPIPE) and the answer waiting in the socket is lost with it. The helper has then
// read nothing, so the request is sent once more on a new connection, which first listens
// a moment for such an answer before it writes.
function exchange(socketPath, op, line, timeout, keep = null) {
  const what = op === undefined ? 'the request' : op;
  return new Promise((resolve, reject) => {
    let socket = null;
    let listening = null;
    let settled = false;
    const finish = (err, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(listening);
      if (err) {
        socket.destroy();
        reject(err);
      } else {
        resolve(value);
      }
    };
    const timer = setTimeout(() => {
      finish(new TimeoutError(`no answer to ${what} from ${socketPath} within ${timeout} ms`));
    }, timeout);

    const attempt = (again) => {
      const mine = net.createConnection({ path: socketPath });
      socket = mine;
      let chunks = [];
      let size = 0;
      const onData = (chunk) => {
        if (settled) return;
        clearTimeout(listening);
        const lf = chunk.indexOf(0x0a);
        if (lf < 0) {
          chunks.push(chunk);
          size += chunk.length;
          if (size > MAX_RESPONSE) {
            finish(new ProtocolError(`answer to ${what} longer than ${MAX_RESPONSE} bytes without a line end`));
          }
          return;
        }
        chunks.push(chunk.subarray(0, lf));
        const text = Buffer.concat(chunks);
        chunks = null;
        let value;
        try {
          value = parseResponse(op, text);
          if (keep) {
            mine.removeListener('data', onData);
            value = keep(mine, value);
          }
        } catch (err) {
          finish(err);
          return;
        }
        if (!keep) mine.destroy();
        finish(null, value);
      };
      mine.on('data', onData);
      mine.on('error', (err) => {
        if (socket !== mine || settled) return;
        if (!again && size === 0 && (err.code === 'EPIPE' || err.code === 'ECONNRESET')) {
          mine.destroy();
          attempt(true);
          return;
        }
        finish(err);
      });
      mine.on('end', () => {
        if (socket !== mine) return;
        finish(new ProtocolError(`${socketPath} closed the connection without an answer to ${what}`));
      });
      if (!again) {
        mine.write(line);
      } else {
        mine.once('connect', () => {
          listening = setTimeout(() => { if (!settled) mine.write(line); }, LISTEN_FIRST_MS);
        });
      }
    };
    attempt(false);
  });
}

// ---- requests ----

function requestLine(message) {
  const json = JSON.stringify(message);
  if (typeof json !== 'string') throw new TypeError('a request must be a JSON value');
  const line = json + '\n';
  const bytes = Buffer.byteLength(line) - 1;
  if (bytes > MAX_REQUEST) {
    throw new RangeError(`request of ${bytes} bytes: the helper takes at most ${MAX_REQUEST}`);
  }
  return line;
}

function startMessage(op, params) {
  if (params === null || typeof params !== 'object') throw new TypeError(`${op}: parameters must be an object`);
  const { profile, port, password, routes } = params;
  if (typeof profile !== 'string') throw new TypeError(`${op}: profile must be a string`);
  if (!Number.isSafeInteger(port)) throw new TypeError(`${op}: port must be an integer`);
  if (typeof password !== 'string') throw new TypeError(`${op}: password must be a string`);
  if (!Array.isArray(routes) || !routes.every((r) => typeof r === 'string')) {
    throw new TypeError(`${op}: routes must be an array of strings`);
  }
  return { op, profile, port, password, routes: [...routes] };
}

function deadline(opts, fallback) {
  const t = opts && opts.timeout !== undefined ? opts.timeout : fallback;
  if (!(Number.isFinite(t) && t > 0)) throw new TypeError('timeout must be a positive number of milliseconds');
  return t;
}

// ---- an attached tunnel ----

// The tunnel of a successful startAttached, tied to its connection. 'end' is emitted once,
// and `ended` resolves (never rejects), when the connection is over:
//   { reason: 'closed' }  close() was called, and the helper has ended the tunnel;
//   { reason: 'ended' }   the helper ended it: the tunnel stopped for another reason
//                         (a stop, openvpn's exit, the helper's shutdown); status() has the
//                         exit record;
//   { reason: 'ended', error }  the connection failed.
class AttachedTunnel extends EventEmitter {
  constructor(socket, pid, stopTimeout) {
    super();
    this.pid = pid;
    this._socket = socket;
    this._stopTimeout = stopTimeout;
    this._closing = false;
    this._end = null;
    this.ended = new Promise((resolve) => { this._resolveEnd = resolve; });
    // Anything the helper might send is not part of the protocol; only the end counts.
    socket.on('data', () => {});
    socket.on('error', (error) => this._over(error));
    socket.on('close', () => this._over(null));
  }

  _over(error) {
    if (this._end) return;
    this._end = error ? { reason: this._closing ? 'closed' : 'ended', error } :
      { reason: this._closing ? 'closed' : 'ended' };
    this._socket.destroy();
    this._resolveEnd(this._end);
    // 'error' and 'close' come only after the connection's handle has closed, in a later
    // turn of the event loop than the answer: the caller of startAttached has listened.
    this.emit('end', this._end);
  }

  // Ends the tunnel: the connection is shut for writing, the helper stops openvpn and
  // then closes its end. Resolves with the end once it has (the run is over and its exit
  // record is in status()). If the helper has not closed within the deadline (stop's by
  // default), the connection is dropped, which stops the tunnel all the same, and the
  // promise rejects with a TimeoutError. After the end, resolves with it at once.
  close(opts) {
    if (this._end) return Promise.resolve(this._end);
    let timeout;
    try {
      timeout = deadline(opts, this._stopTimeout);
    } catch (err) {
      return Promise.reject(err);
    }
    this._closing = true;
    this._socket.end();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new TimeoutError(`the helper did not end the tunnel within ${timeout} ms`));
        this._socket.destroy();
      }, timeout);
      this.ended.then((end) => {
        clearTimeout(timer);
        resolve(end);
      });
    });
  }
}

// ---- the client ----

class Client {
  // socketPath: the helper's socket (DEFAULT_SOCKET); timeout: the deadline of a call in
  // milliseconds (10 s); stopTimeout: that of stop() and close() (20 s, above the helper's
  // own 13 s for ending openvpn). Each call takes { timeout } to override it.
  constructor({ socketPath = DEFAULT_SOCKET, timeout = DEFAULT_TIMEOUT, stopTimeout = DEFAULT_STOP_TIMEOUT } = {}) {
    if (typeof socketPath !== 'string' || socketPath === '') throw new TypeError('socketPath must be a path');
    this.socketPath = socketPath;
    this.timeout = deadline({ timeout }, DEFAULT_TIMEOUT);
    this.stopTimeout = deadline({ timeout: stopTimeout }, DEFAULT_STOP_TIMEOUT);
  }

  async _call(op, message, opts, fallback) {
    const response = await exchange(this.socketPath, op, requestLine(message), deadline(opts, fallback));
    return DECODE[op](response);
  }

  // { protocol, version, openvpn, active }
  hello(opts) {
    return this._call('hello', { op: 'hello' }, opts, this.timeout);
  }

  // { active, pid?, port?, startedAt?, lastExit? }: pid, port and startedAt while a tunnel
  // runs; lastExit ({ code, signal, stderr, at }) when none runs and one has ended since
  // the helper started.
  status(opts) {
    return this._call('status', { op: 'status' }, opts, this.timeout);
  }

  // Starts a tunnel that runs until stop(): { pid }.
  async start(params, opts) {
    return this._call('start', startMessage('start', params), opts, this.timeout);
  }

  // Stops the tunnel, whoever started it: { wasActive }.
  stop(opts) {
    return this._call('stop', { op: 'stop' }, opts, this.stopTimeout);
  }

  // Starts a tunnel tied to this connection: an AttachedTunnel once the helper has
  // answered (the deadline covers only that answer). Closing it, or this process ending,
  // ends the tunnel.
  async startAttached(params, opts) {
    const line = requestLine(startMessage('start-attached', params));
    return exchange(this.socketPath, 'start-attached', line, deadline(opts, this.timeout),
                    (socket, response) => new AttachedTunnel(socket, DECODE.start(response, 'start-attached').pid,
                                                             this.stopTimeout));
  }

  // One request object as it is, for operations this client does not know: the response
  // object of a success (with "ok"), a HelperError for a refusal. The connection is closed
  // after the answer.
  async request(message, opts) {
    const op = message && typeof message.op === 'string' ? message.op : undefined;
    return exchange(this.socketPath, op, requestLine(message), deadline(opts, this.timeout));
  }
}

module.exports = {
  Client, AttachedTunnel, HelperError, TimeoutError, ProtocolError, ERROR_CODES, DEFAULT_SOCKET,
};
