'use strict';
// Tests of notifyperm.node loaded into the real Node runtime, with the Linux stand-in of the
// notification framework answering from NOTIFYPERM_FAKE_* settings (see platform_linux.cpp).
// NOTIFYPERM_MODULE names the built module.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.NOTIFYPERM_MODULE;
assert.ok(modulePath, 'NOTIFYPERM_MODULE must name the built notifyperm.node');
const { check } = require(modulePath);

const SETTINGS = ['STATUS', 'GRANT', 'REQUEST_ERROR', 'RAISE', 'RELEASE', 'DELAY_MS', 'LOG',
                  'BUNDLE_ID', 'BUNDLE_PATH'];
const ANSWERS = new Set(['not-determined', 'denied', 'authorized', 'unknown']);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'notifyperm-test-'));
let logs = 0;
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A fresh framework log; frameworkCalls() reads back what the stand-in was asked.
function newLog() {
  return path.join(scratch, `framework-${++logs}.log`);
}
function frameworkCalls(log) {
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

// Calls check(...args) with the given framework settings in force. The stand-in reads them
// during the call, so they are put back at once.
function checkWith(settings, ...args) {
  for (const k of SETTINGS) delete process.env[`NOTIFYPERM_FAKE_${k}`];
  for (const [k, v] of Object.entries(settings)) process.env[`NOTIFYPERM_FAKE_${k}`] = String(v);
  try {
    return check(...args);
  } finally {
    for (const k of SETTINGS) delete process.env[`NOTIFYPERM_FAKE_${k}`];
  }
}

// The value of a promise from check(); a rejected promise fails the test. A pending check does
// not keep the event loop alive, so a timer does while the test waits.
async function settled(promise) {
  const keep = setInterval(() => {}, 1000);
  try {
    return await promise.then(
      (value) => value,
      (err) => assert.fail(`check rejected its promise: ${err}`));
  } finally {
    clearInterval(keep);
  }
}

// The answer of one check.
async function answerOf(promise) {
  assert.ok(promise instanceof Promise, 'check must return a promise');
  const answer = await settled(promise);
  assert.ok(ANSWERS.has(answer), `unexpected answer ${answer}`);
  return answer;
}

// Runs a script in a fresh node process with the module and the given settings in its
// environment.
function runNode(script, settings = {}, { args = [], env: extraEnv = {} } = {}) {
  const env = { ...process.env, ...extraEnv, NOTIFYPERM_MODULE: modulePath };
  for (const k of SETTINGS) delete env[`NOTIFYPERM_FAKE_${k}`];
  for (const [k, v] of Object.entries(settings)) env[`NOTIFYPERM_FAKE_${k}`] = String(v);
  return spawnSync(process.execPath, [...args, '-e', script],
                   { env, encoding: 'utf8', timeout: 120000 });
}

function assertCleanExit(result) {
  assert.equal(result.signal, null, `child killed by ${result.signal}\n${result.stderr}`);
  assert.equal(result.status, 0, `child failed:\n${result.stderr}`);
}

const STATUS_ANSWERS = [
  [0, 'not-determined'],
  [1, 'denied'],
  [2, 'authorized'],
  [3, 'authorized'],  // provisional
  [4, 'unknown'],     // ephemeral
  [5, 'unknown'],
  [-1, 'unknown'],
];

test('exports', async (t) => {
  await t.test('a fresh exports object gets exactly one property, "check"', () => {
    const fresh = { exports: {} };
    process.dlopen(fresh, modulePath);
    assert.deepEqual(Reflect.ownKeys(fresh.exports), ['check']);
    assert.equal(typeof fresh.exports.check, 'function');
    assert.equal(fresh.exports.check.name, 'check');
  });

  await t.test('existing properties of the exports object are kept', () => {
    const marker = Symbol('marker');
    const existing = { exports: { before: 1, [marker]: 2 } };
    process.dlopen(existing, modulePath);
    assert.deepEqual(Reflect.ownKeys(existing.exports), ['before', 'check', marker]);
    assert.equal(existing.exports.before, 1);
  });
});

test('without a request the user is never asked', async (t) => {
  for (const [status, expected] of STATUS_ANSWERS) {
    for (const args of [[], [false]]) {
      await t.test(`status ${status}, check(${args.join(', ')}) -> ${expected}`, async () => {
        const log = newLog();
        // A granting user would turn an unwanted question into "authorized".
        const answer = await answerOf(checkWith({ STATUS: status, GRANT: 1, LOG: log }, ...args));
        assert.equal(answer, expected);
        assert.deepEqual(frameworkCalls(log), ['settings']);
      });
    }
  }
});

test('with a request the user is asked only while undecided', async (t) => {
  const undecided = [
    ['grants', { GRANT: 1 }, 'authorized'],
    ['denies', { GRANT: 0 }, 'denied'],
    ['request fails', { GRANT: 1, REQUEST_ERROR: 1 }, 'unknown'],
  ];
  for (const [name, settings, expected] of undecided) {
    await t.test(`undecided, user ${name} -> ${expected}`, async () => {
      const log = newLog();
      const answer = await answerOf(checkWith({ STATUS: 0, LOG: log, ...settings }, true));
      assert.equal(answer, expected);
      assert.deepEqual(frameworkCalls(log), ['settings', 'request 6']);
    });
  }

  for (const [status, expected] of STATUS_ANSWERS.filter(([s]) => s !== 0)) {
    await t.test(`status ${status} already decided -> ${expected}, nothing shown`, async () => {
      const log = newLog();
      const answer = await answerOf(checkWith({ STATUS: status, GRANT: 1, LOG: log }, true));
      assert.equal(answer, expected);
      assert.deepEqual(frameworkCalls(log), ['settings']);
    });
  }

  await t.test('arguments after the first are ignored', async () => {
    const log = newLog();
    const answer = await answerOf(
      checkWith({ STATUS: 0, GRANT: 1, LOG: log }, true, 'extra', 42, null, undefined));
    assert.equal(answer, 'authorized');
    assert.deepEqual(frameworkCalls(log), ['settings', 'request 6']);

    const quietLog = newLog();
    assert.equal(await answerOf(checkWith({ STATUS: 0, GRANT: 1, LOG: quietLog }, false, true)),
                 'not-determined');
    assert.deepEqual(frameworkCalls(quietLog), ['settings']);
  });
});

test('a request that is not a boolean throws a TypeError and asks nothing', async (t) => {
  const cases = [
    ['a string', 'true'],
    ['an empty string', ''],
    ['a number', 1],
    ['zero', 0],
    ['null', null],
    ['an explicit undefined', undefined],
    ['an object', {}],
    ['a Boolean object', Object(true)],
  ];
  for (const [name, value] of cases) {
    await t.test(name, () => {
      const log = newLog();
      assert.throws(() => checkWith({ LOG: log }, value), (err) => {
        assert.ok(err instanceof TypeError, `got ${err}`);
        assert.equal(err.message, 'request must be a boolean');
        return true;
      });
      assert.deepEqual(frameworkCalls(log), []);
    });
  }
});

test('a framework exception resolves "unknown"', async (t) => {
  for (const args of [[], [false], [true]]) {
    await t.test(`check(${args.join(', ')})`, async () => {
      const log = newLog();
      assert.equal(await answerOf(checkWith({ RAISE: 1, GRANT: 1, LOG: log }, ...args)),
                   'unknown');
      assert.deepEqual(frameworkCalls(log), []);
    });
  }
  await t.test('later checks are unaffected', async () => {
    assert.equal(await answerOf(checkWith({ STATUS: 2 })), 'authorized');
  });
});

test('without an application bundle the framework is never asked', async (t) => {
  // On a Mac the framework ends a process without one from inside its own set-up, where
  // nothing can catch it: plain node, or a helper program outside the bundle's Contents/MacOS.
  // A bundle nested inside another application is answered "unknown" as well.
  const cases = [
    ['no bundle identifier', { BUNDLE_ID: '' }],
    ['no bundle path', { BUNDLE_PATH: '' }],
    ['plain node: the directory of the program', { BUNDLE_PATH: '/usr/local/bin' }],
    ['a program inside the bundle', { BUNDLE_PATH: '/Applications/Velmora.app/Contents/MacOS' }],
    ['a name that is only the suffix', { BUNDLE_PATH: '/Applications/.app' }],
    ['a bundle of another kind', { BUNDLE_PATH: '/Library/Frameworks/Velmora.framework' }],
    ['a suffix without its dot', { BUNDLE_PATH: '/Applications/Velmoraapp' }],
    // Electron's helper processes are bundles of their own inside the application: the
    // permission there would be the helper's, not the application's.
    ['an Electron helper bundle',
     { BUNDLE_PATH: '/Applications/Velmora.app/Contents/Frameworks/Velmora Helper (Renderer).app' }],
    ['a plain helper bundle',
     { BUNDLE_PATH: '/Applications/Velmora.app/Contents/Frameworks/Velmora Helper.app' }],
    ['a helper of an application named in capitals',
     { BUNDLE_PATH: '/Applications/Velmora.APP/Contents/Frameworks/Velmora Helper (GPU).app' }],
    ['a bundle below a directory named like one', { BUNDLE_PATH: '/Volumes/Disk.app/Velmora.app' }],
    ['a bundle below a directory that is only the suffix', { BUNDLE_PATH: '/Users/a/.app/Velmora.app' }],
  ];
  for (const [name, bundle] of cases) {
    for (const args of [[], [true]]) {
      await t.test(`${name}, check(${args.join(', ')}) -> unknown`, async () => {
        const log = newLog();
        const answer = await answerOf(checkWith({ STATUS: 0, GRANT: 1, LOG: log, ...bundle }, ...args));
        assert.equal(answer, 'unknown');
        assert.deepEqual(frameworkCalls(log), []);
      });
    }
  }
  for (const bundlePath of [
    '/Applications/Velmora VPN.app',
    '/Users/a/Applications/Velmora.app',
    '/Users/a/My.apps/Velmora.app',
    '/Users/a/Velmora.app.d/Velmora.app',
    '/Users/a/app/Velmora.app',
  ]) {
    await t.test(`an application bundle is asked: ${bundlePath}`, async () => {
      const log = newLog();
      const bundle = { BUNDLE_ID: 'com.velmora.client', BUNDLE_PATH: bundlePath };
      assert.equal(await answerOf(checkWith({ STATUS: 0, GRANT: 1, LOG: log, ...bundle }, true)),
                   'authorized');
      assert.deepEqual(frameworkCalls(log), ['settings', 'request 6']);
    });
  }
});

test('a handler the framework kept after raising cannot answer a second time', async (t) => {
  for (const [name, settings, args] of [
    ['settings handler', { STATUS: 2 }, []],
    ['request handler', { STATUS: 0, GRANT: 1 }, [true]],
  ]) {
    await t.test(name, async () => {
      const log = newLog();
      let resolutions = 0;
      const first = checkWith({ RAISE: 'after', LOG: log, ...settings }, ...args);
      first.then(() => resolutions++);
      // The kept handler is let go at once and answers ahead of this check's own answer,
      // while the first answer may still be on its way to this thread.
      const laterLog = newLog();
      const later = checkWith({ RELEASE: 1, STATUS: 1, LOG: laterLog });
      assert.equal(await answerOf(first), 'unknown');
      assert.equal(await answerOf(later), 'denied');
      assert.deepEqual(frameworkCalls(log), args.length ? ['settings', 'request 6'] : ['settings']);
      assert.deepEqual(frameworkCalls(laterLog), ['settings']);
      assert.equal(resolutions, 1);
    });
  }
  await t.test('a kept handler that never runs does not hold up the exit', () => {
    const result = runNode(`
      const { check } = require(process.env.NOTIFYPERM_MODULE);
      const keep = setInterval(() => {}, 1000);
      check(true).then((answer) => { console.log(answer); clearInterval(keep); });
    `, { RAISE: 'after', STATUS: 0, GRANT: 1 });
    assertCleanExit(result);
    assert.equal(result.stdout, 'unknown\n');
  });
});

test('many checks pending at once each resolve once, with their own answer', async () => {
  const count = 600;
  const expected = [];
  const resolved = new Array(count).fill(0);
  const promises = [];
  for (let i = 0; i < count; i++) {
    const [status, answer] = STATUS_ANSWERS[i % STATUS_ANSWERS.length];
    const request = i % 2 === 0;
    // Undecided with a request: every third user grants.
    const grant = i % 3 === 0;
    expected.push(request && status === 0 ? (grant ? 'authorized' : 'denied') : answer);
    // Later calls answer sooner, so the answers come back out of call order.
    const p = checkWith({ STATUS: status, GRANT: grant ? 1 : 0, DELAY_MS: 300 - (i % 200) },
                        request);
    promises.push(p.then((v) => { resolved[i]++; return v; }));
  }
  assert.deepEqual(await settled(Promise.all(promises)), expected);
  // Let any stray second delivery show itself.
  await answerOf(checkWith({ DELAY_MS: 100 }));
  assert.deepEqual(resolved, new Array(count).fill(1));
});

test('a pending check does not keep the process alive', () => {
  const result = runNode(`
    const { check } = require(process.env.NOTIFYPERM_MODULE);
    check().then(() => console.log('resolved'));
    check(true).then(() => console.log('resolved'));
    console.log('started');
  `, { STATUS: 0, DELAY_MS: 60000 });
  assertCleanExit(result);
  assert.equal(result.stdout, 'started\n');
});

test('checks of a torn-down worker are dropped safely', () => {
  // Workers start checks and go away before the framework answers: by ending on their own, by
  // process.exit() and by terminate(). The answers arrive afterwards and must free the checks
  // without touching the gone environment. The main thread loads the module only at the end,
  // so while the answers come in no environment holds the module.
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const keep = setInterval(() => {}, 1000);
    const body = (count, ending) => \`
      const { check } = require(process.env.NOTIFYPERM_MODULE);
      const { parentPort } = require('node:worker_threads');
      for (let i = 0; i < \${count}; i++) {
        check(i % 2 === 0).then(() => parentPort.postMessage('resolved'));
      }
      parentPort.postMessage('started');
      \${ending}
    \`;
    function runWorker(count, ending, terminate) {
      return new Promise((resolve, reject) => {
        const w = new Worker(body(count, ending), { eval: true });
        w.on('message', (m) => {
          if (m === 'started' && terminate) w.terminate();
        });
        w.on('error', reject);
        w.on('exit', resolve);
      });
    }
    (async () => {
      for (let round = 0; round < 5; round++) {
        await Promise.all([
          runWorker(200, '', false),
          runWorker(200, 'process.exit(0);', false),
          runWorker(200, 'setInterval(() => {}, 1000);', true),
        ]);
      }
      // Wait for the framework to answer the dropped checks.
      await new Promise((r) => setTimeout(r, Number(process.env.NOTIFYPERM_FAKE_DELAY_MS) + 700));
      process.env.NOTIFYPERM_FAKE_DELAY_MS = '0';
      process.env.NOTIFYPERM_FAKE_STATUS = '2';
      const { check } = require(process.env.NOTIFYPERM_MODULE);
      console.log(await check());
      clearInterval(keep);
    })();
  `, { STATUS: 0, GRANT: 1, DELAY_MS: 1500 });
  assertCleanExit(result);
  assert.equal(result.stdout, 'authorized\n');
});

test('answers racing a worker teardown are dropped safely', () => {
  // Answers come at once, so many arrive while the worker's environment is going away.
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const keep = setInterval(() => {}, 1000);
    const body = \`
      const { check } = require(process.env.NOTIFYPERM_MODULE);
      for (let i = 0; i < 2000; i++) check(i % 2 === 0);
      setImmediate(() => process.exit(0));
    \`;
    (async () => {
      for (let round = 0; round < 20; round++) {
        await new Promise((resolve, reject) => {
          const w = new Worker(body, { eval: true });
          w.on('error', reject);
          w.on('exit', resolve);
        });
      }
      await new Promise((r) => setTimeout(r, 300));
      console.log('done');
      clearInterval(keep);
    })();
  `, { STATUS: 0, GRANT: 1 });
  assertCleanExit(result);
  assert.equal(result.stdout, 'done\n');
});

test('memory stays flat over many checks', {
  // A sanitizer runtime keeps freed memory in quarantine or shadow; under the address
  // sanitizer its leak check covers this instead.
  skip: /lib[at]san/.test(process.env.LD_PRELOAD || '') && 'sanitizer build',
}, (t) => {
  const checks = 300000;
  const result = runNode(`
    const { check } = require(process.env.NOTIFYPERM_MODULE);
    const keep = setInterval(() => {}, 1000);
    async function checks(total) {
      for (let done = 0; done < total; done += 1000) {
        const batch = [];
        for (let i = 0; i < 1000; i++) {
          process.env.NOTIFYPERM_FAKE_STATUS = String(i % 5);
          batch.push(check(i % 2 === 0));
        }
        await Promise.all(batch);
      }
    }
    async function rss() {
      for (let i = 0; i < 3; i++) {
        await new Promise((r) => setTimeout(r, 20));
        gc();
      }
      return process.memoryUsage().rss;
    }
    (async () => {
      await checks(100000);
      const before = await rss();
      const t0 = process.hrtime.bigint();
      await checks(Number(process.env.CHECKS));
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      const after = await rss();
      console.log(JSON.stringify({ before, after, ms }));
      clearInterval(keep);
    })();
  `, { GRANT: 1 }, {
    // A fixed young generation keeps the JavaScript heap from growing in steps, so what the
    // resident size shows is native memory.
    args: ['--expose-gc', '--min-semi-space-size=1', '--max-semi-space-size=1'],
    env: { CHECKS: String(checks) },
  });
  assertCleanExit(result);
  const { before, after, ms } = JSON.parse(result.stdout);
  const grown = after - before;
  t.diagnostic(`${checks} checks in ${ms.toFixed(0)} ms; rss ${(before / 2 ** 20).toFixed(1)} MiB -> ` +
               `${(after / 2 ** 20).toFixed(1)} MiB (${(grown / checks).toFixed(2)} bytes per check)`);
  // Leaking just the pending-check record would cost more than 64 bytes per check.
  assert.ok(grown / checks < 8, `rss grew by ${grown} bytes over ${checks} checks`);
});
