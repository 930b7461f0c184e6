'use strict';
// The client against the real daemon: `serve` in test mode as velmora-alice on a scratch
// installation laid out by packaging/install-helper, with Debian's openvpn (it waits in its
// management hold, so no tun device is needed). The client runs as the app of a user
// would, in a node process of that user (client_test_agent.js): velmora-bob, listed in
// allowed-users, and velmora-carol, who is not. Every code the daemon answers is provoked
// for real, except "internal" (the daemon sends it only when it cannot encode an answer,
// out of memory), which comes from a stand-in server, as do the answers no daemon gives
// (silence, a broken line, the wrong shapes).
//
// Needs root (to switch users), the users of scripts/test-users and from CTest:
// VELMORA_HELPER_BIN (the program), VELMORA_FIXTURE_PROFILE (velmora-fixture-profile).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const lib = require('./index.js');

const SOURCE = process.env.VELMORA_SOURCE_DIR || path.resolve(__dirname, '..');
const HELPER = process.env.VELMORA_HELPER_BIN;
const PROFILE_TOOL = process.env.VELMORA_FIXTURE_PROFILE;
const SCRATCH = '/var/lib/velmora-test';
const ENV = { PATH: '/usr/bin:/bin:/usr/sbin:/sbin', LANG: 'C.UTF-8' };

function userExists(name) {
  return spawnSync('id', ['-u', name]).status === 0;
}
const skip = process.getuid() !== 0 ? 'needs root to switch users' :
  !HELPER || !PROFILE_TOOL ? 'VELMORA_HELPER_BIN and VELMORA_FIXTURE_PROFILE come from CTest' :
    !['velmora-alice', 'velmora-bob', 'velmora-carol'].every(userExists) ? 'no test users (scripts/test-users)' :
      false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() gives something truthy, or fails after timeout.
async function until(what, check, timeout = 10000) {
  for (const end = Date.now() + timeout; ;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function processGone(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env: ENV, timeout: 60000, ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

function asUser(user, argv) {
  return ['/usr/bin/setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups', '--', ...argv];
}

// A TCP port on 127.0.0.1 that was free a moment ago.
async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// ---- the scratch installation and its daemon ----

class Installation {
  constructor() {
    this.root = fs.mkdtempSync(path.join(SCRATCH, 'client-'));
    fs.chmodSync(this.root, 0o755);
    this.helperDir = path.join(this.root, 'helper');
    this.stateDir = path.join(this.root, 'state');
    this.sock = path.join(this.stateDir, 'helper.sock');
    this.log = path.join(this.root, 'daemon.log');
    // The client and its agent where the test users may read them.
    this.lib = path.join(this.root, 'lib');
    fs.mkdirSync(this.lib, { mode: 0o755 });
    for (const f of ['index.js', 'client_test_agent.js']) {
      fs.copyFileSync(path.join(__dirname, f), path.join(this.lib, f));
      fs.chmodSync(path.join(this.lib, f), 0o644);
    }
    run(path.join(SOURCE, 'packaging', 'install-helper'),
        ['--helper-dir', this.helperDir, '--state-dir', this.stateDir, '--helper', HELPER,
         '--openvpn', '/usr/sbin/openvpn', '--owner', 'velmora-alice', '--allow', 'velmora-bob']);
    fs.mkdirSync(this.stateDir, { mode: 0o755 });
    run('chown', ['velmora-alice:velmora-alice', this.stateDir]);
    this.profile = run(PROFILE_TOOL, []);
    // What install-helper put into manifest.json, and so what hello reports.
    this.openvpnVersion = run('/usr/sbin/openvpn', ['--version'], { timeout: 10000 }).split(' ')[1];
  }

  async serve() {
    const out = fs.openSync(this.log, 'a');
    const argv = asUser('velmora-alice', [
      path.join(this.helperDir, 'velmora-vpn-helper'), 'serve', '--insecure-allow-nonroot',
      `--helper-dir=${this.helperDir}`, `--state-dir=${this.stateDir}`]);
    this.daemon = spawn(argv[0], argv.slice(1), { env: ENV, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exit = new Promise((r) => this.daemon.on('exit', (code, signal) => r({ code, signal })));
    await until('the daemon to listen', () => this.daemonLog().includes('слушаю '), 20000);
  }

  daemonLog() {
    return fs.readFileSync(this.log, 'utf8');
  }

  async stop() {
    if (this.daemon) {
      this.daemon.kill('SIGTERM');
      const { code, signal } = await this.exit;
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, this.daemonLog());
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // A start request that the daemon accepts, with the given members changed.
  async startParams(extra = {}) {
    return { profile: this.profile, port: await freePort(),
             password: crypto.randomBytes(16).toString('hex'), routes: ['10.9.3.'], ...extra };
  }
}

// The client in a node process of one user; see client_test_agent.js.
class Agent {
  constructor(inst, user) {
    const argv = asUser(user, [process.execPath, path.join(inst.lib, 'client_test_agent.js'),
                               path.join(inst.lib, 'index.js'), inst.sock]);
    this.proc = spawn(argv[0], argv.slice(1), { env: ENV, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exit = new Promise((r) => this.proc.on('exit', r));
    this.pending = new Map();
    this.ends = new Map();
    this.next = 1;
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.event === 'end') {
        this.endOf(msg.tunnel).resolve(msg.end);
      } else {
        this.pending.get(msg.id)(msg);
        this.pending.delete(msg.id);
      }
    });
  }

  endOf(tunnel) {
    if (!this.ends.has(tunnel)) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      this.ends.set(tunnel, { promise, resolve });
    }
    return this.ends.get(tunnel);
  }

  send(cmd) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.proc.stdin.write(JSON.stringify({ id, ...cmd }) + '\n');
    });
  }

  // The value of a call that must succeed.
  async ok(method, ...args) {
    const r = await this.send({ method, args });
    assert.ok(r.ok, `${method} failed: ${JSON.stringify(r.error)}`);
    return r.value;
  }

  // The error of a call that must fail.
  async fails(method, ...args) {
    const r = await this.send({ method, args });
    assert.ok(!r.ok, `${method} succeeded: ${JSON.stringify(r.value)}`);
    return r.error;
  }

  // close() of a tunnel this agent started, which must resolve.
  async close(tunnel, opts) {
    const r = await this.send({ method: 'close', tunnel, args: opts ? [opts] : [] });
    assert.ok(r.ok, `close failed: ${JSON.stringify(r.error)}`);
    return r.value;
  }

  // A tunnel's end event, within timeout.
  async end(tunnel, timeout = 20000) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no end of tunnel ${tunnel} within ${timeout} ms`)), timeout);
    });
    try {
      return await Promise.race([this.endOf(tunnel).promise, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async quit() {
    this.proc.stdin.end();
    await this.exit;
  }
}

// A HelperError as the agent reports it.
function helperError(code, message, op) {
  const e = { class: 'HelperError', name: 'HelperError', code, message };
  if (op !== undefined) e.op = op;
  return e;
}

const seconds = (d) => Math.floor(d / 1000);

let inst, bob, carol;

test.describe('against the daemon', { skip }, () => {
  test.before(async () => {
    inst = new Installation();
    await inst.serve();
    bob = new Agent(inst, 'velmora-bob');
    carol = new Agent(inst, 'velmora-carol');
  });
  test.after(async () => {
    await Promise.all([bob, carol].filter(Boolean).map((a) => a.quit()));
    if (inst) await inst.stop();
  });
  test.afterEach(async () => {
    // Every case leaves the daemon without a tunnel.
    await bob.ok('stop');
  });

  test('hello and status of an idle daemon', async () => {
    assert.deepEqual(await bob.ok('hello'),
                     { protocol: 1, version: '1.0.2', openvpn: inst.openvpnVersion, active: false });
    assert.deepEqual(await bob.ok('status'), { active: false });
  });

  test('a tunnel from start to stop, as status shows it', async () => {
    const params = await inst.startParams();
    const before = seconds(Date.now());
    const started = await bob.ok('start', params);
    assert.deepEqual(Object.keys(started), ['pid']);
    const { pid } = started;
    assert.equal(fs.realpathSync(`/proc/${pid}/exe`), path.join(inst.helperDir, 'openvpn'));

    const status = await bob.ok('status');
    const startedAt = status.startedAt && status.startedAt.$date;
    assert.deepEqual(status, { active: true, pid, port: params.port, startedAt: { $date: startedAt } });
    assert.ok(seconds(Date.parse(startedAt)) >= before && seconds(Date.parse(startedAt)) <= seconds(Date.now()),
              startedAt);
    assert.equal((await bob.ok('hello')).active, true);

    // One tunnel at a time, whatever the request.
    const busy = helperError('busy', 'туннель уже запущен', 'start');
    assert.deepEqual(await bob.fails('start', await inst.startParams()), busy);
    assert.deepEqual(await bob.fails('startAttached', await inst.startParams()), { ...busy, op: 'start-attached' });
    assert.deepEqual(await bob.fails('start', await inst.startParams({ port: 1 })), busy);

    // openvpn has written its first lines by the time the management port is open.
    await until('openvpn to listen on its management port', () => new Promise((resolve) => {
      const c = net.connect(params.port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    }));
    assert.deepEqual(await bob.ok('stop'), { wasActive: true });
    assert.ok(processGone(pid), 'openvpn still runs after stop');
    const after = await bob.ok('status');
    assert.deepEqual(Object.keys(after).sort(), ['active', 'lastExit']);
    assert.equal(after.active, false);
    const last = after.lastExit;
    assert.deepEqual(Object.keys(last).sort(), ['at', 'code', 'signal', 'stderr']);
    assert.ok(Number.isInteger(last.code) && typeof last.signal === 'string', JSON.stringify(last));
    assert.match(last.stderr, new RegExp(`MANAGEMENT: TCP Socket listening on \\[AF_INET\\]127\\.0\\.0\\.1:${params.port}\n`));
    assert.ok(seconds(Date.parse(last.at.$date)) >= before, last.at.$date);
    assert.deepEqual(await bob.ok('stop'), { wasActive: false });
  });

  test('every refusal of a start, with the daemon\'s message', async (t) => {
    // What the daemon's validator says, as validate-profile prints it.
    const validatorSays = (profile) =>
      spawnSync(HELPER, ['validate-profile'], { input: profile, encoding: 'utf8', env: ENV }).stdout.trimEnd();
    const PORT = 'порт management — число от 1024 до 65535';
    const PASSWORD = 'пароль management — от 32 до 128 шестнадцатеричных знаков';
    const COUNT = 'нужно от 1 до 4 префиксов маршрутов';
    const PREFIX = 'префикс маршрута должен быть вида 10.9.N. (N от 0 до 255)';
    const cases = [
      ['an empty profile', { profile: '' }, 'profile-rejected', validatorSays('')],
      ['a profile off the template', { profile: 'client\ndev tap\n' }, 'profile-rejected',
       validatorSays('client\ndev tap\n')],
      ['a profile with a line too many', { profile: `${inst.profile}mute 3\n` }, 'profile-rejected',
       validatorSays(`${inst.profile}mute 3\n`)],
      ['port 0', { port: 0 }, 'bad-port', PORT],
      ['port 1023', { port: 1023 }, 'bad-port', PORT],
      ['port 65536', { port: 65536 }, 'bad-port', PORT],
      ['port -1', { port: -1 }, 'bad-port', PORT],
      ['an empty password', { password: '' }, 'bad-password', PASSWORD],
      ['a short password', { password: 'ab'.repeat(15) }, 'bad-password', PASSWORD],
      ['a password that is not hexadecimal', { password: 'g'.repeat(32) }, 'bad-password', PASSWORD],
      ['no routes', { routes: [] }, 'bad-routes', COUNT],
      ['five routes', { routes: ['10.9.1.', '10.9.2.', '10.9.3.', '10.9.4.', '10.9.5.'] }, 'bad-routes', COUNT],
      ['a route outside 10.9', { routes: ['10.8.1.'] }, 'bad-routes', PREFIX],
      ['a route of 10.9.256', { routes: ['10.9.256.'] }, 'bad-routes', PREFIX],
      ['a whole network as route', { routes: ['10.9.3.0/24'] }, 'bad-routes', PREFIX],
    ];
    for (const [name, change, code, message] of cases) {
      assert.ok(message, `no validator message for ${name}`);
      for (const method of ['start', 'startAttached']) {
        await t.test(`${method}: ${name} -> ${code}`, async () => {
          assert.deepEqual(await bob.fails(method, await inst.startParams(change)),
                           helperError(code, message, method === 'start' ? 'start' : 'start-attached'));
        });
      }
    }

    await t.test('start: the management port held by another process -> launch-failed', async () => {
      const squatter = net.createServer();
      await new Promise((r) => squatter.listen(0, '127.0.0.1', r));
      const { port } = squatter.address();
      try {
        assert.deepEqual(await bob.fails('start', await inst.startParams({ port })),
                         helperError('launch-failed', `openvpn не запустился: management-порт 127.0.0.1:${port} занят`, 'start'));
      } finally {
        squatter.close();
      }
    });

    await t.test('start: openvpn open to writing by its group -> openvpn-untrusted', async () => {
      const openvpn = path.join(inst.helperDir, 'openvpn');
      const finding = `${openvpn}: есть запись для группы или остальных (0775)`;
      fs.chmodSync(openvpn, 0o775);
      try {
        assert.deepEqual(await bob.fails('start', await inst.startParams()),
                         helperError('openvpn-untrusted', finding, 'start'));
        // The same finding as self-check reports it.
        const argv = asUser('velmora-alice', [path.join(inst.helperDir, 'velmora-vpn-helper'), 'self-check',
          '--insecure-allow-nonroot', `--helper-dir=${inst.helperDir}`, `--state-dir=${inst.stateDir}`]);
        const report = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', env: ENV });
        assert.ok(report.stdout.split('\n').includes(`[FAIL] ${finding}`), report.stdout);
      } finally {
        fs.chmodSync(openvpn, 0o755);
      }
      // Mended, the installation is trusted again.
      assert.ok((await bob.ok('start', await inst.startParams())).pid > 0);
      assert.deepEqual(await bob.ok('stop'), { wasActive: true });
    });

    assert.equal((await bob.ok('status')).active, false);
  });

  test('refusals outside a start', async (t) => {
    await t.test('a user the policy refuses -> forbidden, for every operation', async () => {
      // Over and over: the daemon answers before it reads, so its close races the request.
      for (let i = 0; i < 10; i++) {
        for (const [method, op] of [['hello', 'hello'], ['status', 'status'], ['stop', 'stop'],
          ['start', 'start'], ['startAttached', 'start-attached']]) {
          const args = method.startsWith('start') ? [await inst.startParams()] : [];
          assert.deepEqual(await carol.fails(method, ...args), helperError('forbidden', 'forbidden', op));
        }
      }
      assert.equal((await bob.ok('status')).active, false);
    });

    await t.test('requests the daemon does not know or cannot read', async () => {
      const cases = [
        [{ op: 'HELLO' }, 'unknown-op', 'HELLO'],
        [{ op: 'reboot' }, 'unknown-op', 'reboot'],
        [{}, 'unknown-op'],
        [null, 'unknown-op'],
        [{ op: 5 }, 'bad-request'],
        [[], 'bad-request'],
        ['hello', 'bad-request'],
      ];
      for (const [message, code, op] of cases) {
        assert.deepEqual(await bob.fails('request', message), helperError(code, code, op), JSON.stringify(message));
      }
      assert.deepEqual(await bob.ok('request', { op: 'hello' }),
                       { ok: true, protocol: 1, version: '1.0.2', openvpn: inst.openvpnVersion, active: false });
    });

    await t.test('every connection slot taken -> overloaded, then served again', async () => {
      // Eight connections that never finish their request hold the eight slots for the
      // daemon's five seconds of read timeout.
      assert.equal(await bob.ok('hold', 8), 8);
      try {
        const err = await until('overloaded', async () => {
          const r = await bob.send({ method: 'hello' });
          return !r.ok && r.error.code === 'overloaded' && r.error;
        }, 4000);
        assert.deepEqual(err, helperError('overloaded', 'слишком много одновременных соединений', 'hello'));
      } finally {
        await bob.ok('release');
      }
      await until('a slot', async () => (await bob.send({ method: 'hello' })).ok);
    });
  });

  test('an attached tunnel', async (t) => {
    await t.test('close() ends it: the run is over when close resolves', async () => {
      const params = await inst.startParams();
      const { tunnel, pid } = await bob.ok('startAttached', params);
      assert.ok(pid > 0);
      const running = await bob.ok('status');
      assert.deepEqual([running.active, running.pid, running.port], [true, pid, params.port]);
      assert.deepEqual(await bob.close(tunnel), { reason: 'closed' });
      // No waiting: once close has resolved the daemon has recorded the end.
      const after = await bob.ok('status');
      assert.equal(after.active, false);
      assert.ok(after.lastExit, JSON.stringify(after));
      assert.ok(processGone(pid));
      assert.deepEqual(await bob.end(tunnel), { reason: 'closed' });
      // A second close gives the same end at once.
      assert.deepEqual(await bob.close(tunnel), { reason: 'closed' });
    });

    await t.test('a stop from another client ends it', async () => {
      const other = new Agent(inst, 'velmora-bob');
      try {
        const { tunnel, pid } = await bob.ok('startAttached', await inst.startParams());
        assert.deepEqual(await other.ok('stop'), { wasActive: true });
        assert.deepEqual(await bob.end(tunnel), { reason: 'ended' });
        assert.ok(processGone(pid));
      } finally {
        await other.quit();
      }
    });

    await t.test('openvpn\'s own end ends it, and status has its record', async () => {
      const { tunnel, pid } = await bob.ok('startAttached', await inst.startParams());
      process.kill(pid, 'SIGKILL');
      assert.deepEqual(await bob.end(tunnel), { reason: 'ended' });
      const { active, lastExit } = await bob.ok('status');
      assert.equal(active, false);
      assert.deepEqual([lastExit.code, lastExit.signal], [-1, 'SIGKILL']);
    });

    await t.test('the end of the app\'s process ends it', async () => {
      const app = new Agent(inst, 'velmora-bob');
      const { pid } = await app.ok('startAttached', await inst.startParams());
      app.proc.kill('SIGKILL');
      await app.exit;
      await until('the tunnel to end', async () => !(await bob.ok('status')).active);
      assert.ok(processGone(pid));
    });
  });
});

// ---- stand-in servers: what the daemon never sends ----

test.describe('against a stand-in server', () => {
  let dir;
  test.before(() => {
    dir = fs.mkdtempSync(path.join(process.getuid() === 0 ? SCRATCH : os.tmpdir(), 'client-standin-'));
  });
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // A server on a fresh socket that hands every connection to onConn, and records what
  // each sent and whether the client has ended its side or gone (ended); .client() is a
  // Client for it.
  let servers = 0;
  async function standIn(onConn) {
    const sock = path.join(dir, `s${++servers}.sock`);
    const got = [];
    // Half-open: a client that shuts its side gets no end from the server unless it says.
    const server = net.createServer({ allowHalfOpen: true }, (c) => {
      const rec = { data: '', ended: false, conn: c };
      got.push(rec);
      c.on('data', (d) => { rec.data += d; });
      // End of stream, or a reset when the client went with the server's data unread.
      for (const e of ['end', 'error', 'close']) c.on(e, () => { rec.ended = true; });
      onConn(c, rec);
    });
    await new Promise((r) => server.listen(sock, r));
    return {
      sock, got, client: (o = {}) => new lib.Client({ socketPath: sock, ...o }),
      close: () => {
        for (const g of got) g.conn.destroy();
        return new Promise((r) => server.close(r));
      },
    };
  }
  // Whether the client's end of a connection is gone altogether: a write to it fails.
  const dropped = (rec) => new Promise((r) => rec.conn.write('\n', (err) => r(Boolean(err))));
  const answering = (text) => (c) => c.once('data', () => c.end(text));

  test('the request goes as one line of JSON, the members in order', async () => {
    const s = await standIn(answering('{"ok":true,"pid":7}\n'));
    const params = { profile: 'client\n', port: 50123, password: 'ab'.repeat(16), routes: ['10.9.3.'] };
    assert.deepEqual(await s.client().start(params), { pid: 7 });
    await until('the request', () => s.got[0].ended);
    assert.equal(s.got[0].data,
                 '{"op":"start","profile":"client\\n","port":50123,"password":"abababababababababababababababab","routes":["10.9.3."]}\n');
    await s.close();
  });

  test('the daemon\'s fixed answer to an answer it cannot encode -> internal', async () => {
    const s = await standIn(answering('{"ok":false,"code":"internal"}\n'));
    await assert.rejects(s.client().status(), (e) => {
      assert.ok(e instanceof lib.HelperError);
      assert.deepEqual([e.code, e.message, e.op], ['internal', 'internal', 'status']);
      return true;
    });
    await s.close();
  });

  test('a refusal sent and closed before the request is written still arrives', async () => {
    // As the daemon answers a refused or turned-away client: at once, reading nothing.
    const s = await standIn((c) => {
      c.end('{"ok":false,"code":"overloaded","error":"слишком много одновременных соединений"}\n');
    });
    for (let i = 0; i < 100; i++) {
      await assert.rejects(s.client().hello(), (e) => {
        assert.ok(e instanceof lib.HelperError, `${e}`);
        assert.deepEqual([e.code, e.message], ['overloaded', 'слишком много одновременных соединений']);
        return true;
      });
    }
    await s.close();
  });

  test('an answer split into single bytes is read whole', async () => {
    const line = Buffer.from('{"ok":true,"active":false,"lastExit":{"code":-1,"signal":"SIGTERM","stderr":"ошибка\\n","at":"2026-12-15T15:18:45Z"}}\n');
    const s = await standIn((c) => c.once('data', async () => {
      for (const b of line) {
        c.write(Buffer.from([b]));
        await sleep(1);
      }
      c.end();
    }));
    assert.deepEqual(await s.client().status(), {
      active: false,
      lastExit: { code: -1, signal: 'SIGTERM', stderr: 'ошибка\n', at: new Date('2026-12-15T15:18:45Z') },
    });
    await s.close();
  });

  test('answers that are not the protocol\'s -> ProtocolError', async (t) => {
    const cases = [
      ['hello', 'no line end before the close', '{"ok":true'],
      ['hello', 'nothing before the close', ''],
      ['hello', 'not JSON', 'OK\n'],
      ['hello', 'JSON without ok', '{"protocol":1}\n'],
      ['hello', 'an array', '[true]\n'],
      ['hello', 'a member of the wrong type', '{"ok":true,"protocol":"1","version":"1.0.2","openvpn":"","active":false}\n'],
      ['hello', 'a member missing', '{"ok":true,"protocol":1,"version":"1.0.2","active":false}\n'],
      ['status', 'a time with a fraction', '{"ok":true,"active":true,"pid":3,"port":50000,"startedAt":"2026-12-15T15:18:45.5Z"}\n'],
      ['status', 'a time that is no date', '{"ok":true,"active":true,"startedAt":"2026-13-45T15:18:45Z"}\n'],
      ['status', 'an exit record that is not an object', '{"ok":true,"active":false,"lastExit":"SIGTERM"}\n'],
      ['stop', 'a refusal without its code', '{"ok":false,"error":"нет"}\n'],
      ['start', 'a pid that is not an integer', '{"ok":true,"pid":1.5}\n'],
    ];
    for (const [method, name, answer] of cases) {
      await t.test(`${method}: ${name}`, async () => {
        const s = await standIn(answering(answer));
        const args = method === 'start' ? [{ profile: '', port: 0, password: '', routes: [] }] : [];
        await assert.rejects(s.client()[method](...args), (e) => {
          assert.ok(e instanceof lib.ProtocolError, `${e}`);
          assert.equal(e.code, 'EPROTO');
          return true;
        });
        await s.close();
      });
    }

    await t.test('a line without end is not read past 1 MiB', async () => {
      let sent = 0;
      const s = await standIn((c, rec) => c.once('data', () => {
        const chunk = Buffer.alloc(65536, 'x');
        const more = () => {
          while (!rec.ended && sent < (8 << 20)) {
            sent += chunk.length;
            if (!c.write(chunk)) return c.once('drain', more);
          }
        };
        more();
      }));
      await assert.rejects(s.client().hello(), lib.ProtocolError);
      await until('the connection to close', () => s.got[0].ended);
      assert.ok(sent < (8 << 20), `the client read all of ${sent} bytes`);
      await s.close();
    });
  });

  test('deadlines', async (t) => {
    await t.test('a server that never answers -> TimeoutError at the deadline, connection closed', async () => {
      const s = await standIn(() => {});
      for (const [client, call, limit] of [
        [s.client({ timeout: 300 }), (c) => c.hello(), 300],
        [s.client(), (c) => c.status({ timeout: 200 }), 200],
        [s.client({ stopTimeout: 250 }), (c) => c.stop(), 250],
      ]) {
        const t0 = Date.now();
        await assert.rejects(call(client), (e) => {
          assert.ok(e instanceof lib.TimeoutError, `${e}`);
          assert.equal(e.code, 'ETIMEDOUT');
          return true;
        });
        const took = Date.now() - t0;
        assert.ok(took >= limit - 5 && took < limit + 2000, `${took} ms for a deadline of ${limit}`);
      }
      await until('the connections to close', () => s.got.length === 3 && s.got.every((g) => g.ended));
      await s.close();
    });

    await t.test('close() of an attached tunnel whose end does not come -> TimeoutError, connection dropped', async () => {
      // Answers start-attached and then ignores that the client shut its side.
      const s = await standIn((c) => c.once('data', () => c.write('{"ok":true,"pid":42}\n')));
      const tunnel = await s.client().startAttached({ profile: '', port: 0, password: '', routes: [] });
      assert.equal(tunnel.pid, 42);
      const ends = [];
      tunnel.on('end', (e) => ends.push(e));
      await assert.rejects(tunnel.close({ timeout: 300 }), lib.TimeoutError);
      assert.ok(s.got[0].ended, 'close() did not shut the connection for writing');
      assert.deepEqual(await tunnel.ended, { reason: 'closed' });
      assert.ok(await dropped(s.got[0]), 'the connection was not dropped');
      await sleep(10);
      assert.deepEqual(ends, [{ reason: 'closed' }]);
      await s.close();
    });

    await t.test('an attached tunnel whose end comes with its answer still reports it', async () => {
      const s = await standIn((c) => c.once('data', () => c.end('{"ok":true,"pid":43}\n')));
      const tunnel = await s.client().startAttached({ profile: '', port: 0, password: '', routes: [] });
      const end = await new Promise((r) => tunnel.once('end', r));
      assert.deepEqual(end, { reason: 'ended' });
      assert.deepEqual(await tunnel.ended, end);
      await s.close();
    });
  });

  test('no connection', async (t) => {
    await t.test('no socket -> the system\'s ENOENT', async () => {
      await assert.rejects(new lib.Client({ socketPath: path.join(dir, 'none.sock') }).hello(),
                           (e) => e.code === 'ENOENT' && !(e instanceof lib.HelperError));
    });
    await t.test('a socket nobody listens on -> ECONNREFUSED', async () => {
      // The socket file of a process that was killed stays behind.
      const stale = path.join(dir, 'stale.sock');
      spawnSync(process.execPath, ['-e', `require('net').createServer().listen(${JSON.stringify(stale)}, () => process.kill(process.pid, 'SIGKILL'))`]);
      assert.ok(fs.statSync(stale).isSocket());
      await assert.rejects(new lib.Client({ socketPath: stale }).hello(), (e) => e.code === 'ECONNREFUSED');
    });
  });

  test('wrong arguments are refused before any connection', async (t) => {
    const s = await standIn(answering('{"ok":true,"pid":1}\n'));
    const good = { profile: 'client\n', port: 50123, password: 'ab'.repeat(16), routes: ['10.9.3.'] };
    const cases = [
      ['no parameters', undefined, TypeError],
      ['a port as text', { ...good, port: '50123' }, TypeError],
      ['a port with a fraction', { ...good, port: 50123.5 }, TypeError],
      ['a profile that is no text', { ...good, profile: Buffer.from('client\n') }, TypeError],
      ['a password that is no text', { ...good, password: 1234 }, TypeError],
      ['routes as one text', { ...good, routes: '10.9.3.' }, TypeError],
      ['a route that is no text', { ...good, routes: [10] }, TypeError],
      ['a request line over 128 KiB', { ...good, profile: 'x'.repeat(131072) }, RangeError],
    ];
    for (const [name, params, kind] of cases) {
      for (const method of ['start', 'startAttached']) {
        await t.test(`${method}: ${name}`, async () => {
          await assert.rejects(s.client()[method](params), kind);
        });
      }
    }
    for (const [name, opts] of [['a timeout of 0', { timeout: 0 }], ['a timeout as text', { timeout: '5' }]]) {
      await t.test(name, async () => {
        await assert.rejects(s.client().hello(opts), TypeError);
      });
    }
    assert.equal(s.got.length, 0, 'a connection was made');
    // The largest request the daemon reads still goes.
    const line = JSON.stringify({ op: 'start', ...good, profile: '' });
    await s.client().start({ ...good, profile: 'x'.repeat(131072 - line.length) });
    assert.equal(s.got.length, 1);
    await s.close();
  });
});

test('npm pack ships the client and its typings only', () => {
  const r = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: __dirname, encoding: 'utf8', timeout: 120000,
    env: { ...process.env, npm_config_offline: 'true', npm_config_update_notifier: 'false' },
  });
  assert.equal(r.status, 0, r.stderr);
  const [info] = JSON.parse(r.stdout);
  assert.equal(info.name, 'velmora-vpn-helper-client');
  assert.deepEqual(info.files.map((f) => f.path).sort(), ['README.md', 'index.d.ts', 'index.js', 'package.json']);
});
