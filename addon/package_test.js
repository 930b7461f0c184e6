'use strict';
// Tests of addon/ as the npm package an app installs: what `npm pack` puts into it, that
// npm refuses it off macOS on Arm and installs it there, where index.js looks for the
// bundle and what it says when it finds none, and that the package's own CMake project
// builds the plug-in alone.
//
// NOTIFYPERM_MODULE names the Linux build of the plug-in (the test stand-in of the
// framework). A test here that pretends to be a Mac copies it to where index.js looks for
// the Mac's bundle; index.js itself never loads it. VELMORA_REQUIRE_PREBUILD=1 (set by
// scripts/test after the macOS cross build) makes a missing prebuilt bundle a failure
// instead of a skip.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addonDir = __dirname;
const standIn = process.env.NOTIFYPERM_MODULE;
assert.ok(standIn, 'NOTIFYPERM_MODULE must name the built notifyperm.node');
const prebuild = path.join(addonDir, 'prebuilds', 'darwin-arm64', 'notifyperm.node');
const prebuildRequired = process.env.VELMORA_REQUIRE_PREBUILD === '1';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'notifyperm-package-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// npm with nothing from the network and nothing written outside the scratch directory.
function npm(args, cwd) {
  const env = {
    ...process.env,
    npm_config_cache: path.join(scratch, 'npm-cache'),
    npm_config_logs_dir: path.join(scratch, 'npm-logs'),
    npm_config_offline: 'true',
    npm_config_update_notifier: 'false',
    npm_config_fund: 'false',
    npm_config_audit: 'false',
  };
  return spawnSync('npm', args, { cwd, env, encoding: 'utf8', timeout: 120000 });
}

// node -e script, with process.platform and process.arch made to read as given first.
function nodeAs(platform, arch, script) {
  const pretend = platform ? `Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
    Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });` : '';
  return spawnSync(process.execPath, ['-e', pretend + script], { encoding: 'utf8', timeout: 60000 });
}

// What a child prints as its last line of JSON.
function result(child) {
  assert.equal(child.status, 0, `child failed:\n${child.stderr}`);
  const lines = child.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// A script that requires the package at dir and prints what happened: the error message,
// or whether check() works, whether a second require gives the same object, and which
// notifyperm.node files the process has mapped.
function requireScript(dir) {
  return `
    const fs = require('node:fs');
    const mapped = () => [...new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .map((l) => l.slice(l.indexOf('/')))
      .filter((p) => p.startsWith('/') && p.endsWith('notifyperm.node')))];
    let out;
    try {
      const m = require(${JSON.stringify(dir)});
      const again = require(${JSON.stringify(dir)});
      const keep = setInterval(() => {}, 1000);
      m.check().then((answer) => {
        clearInterval(keep);
        console.log(JSON.stringify({ keys: Object.keys(m), answer, same: m === again, mapped: mapped() }));
      });
    } catch (e) {
      console.log(JSON.stringify({ error: e.message, name: e.constructor.name, mapped: mapped() }));
    }`;
}

// A copy of the package's JavaScript in a fresh directory, with the given bundles in place.
function packageCopy(name, { prebuilt = false, built = false } = {}) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir);
  for (const f of ['index.js', 'index.d.ts', 'package.json']) {
    fs.copyFileSync(path.join(addonDir, f), path.join(dir, f));
  }
  if (prebuilt) {
    fs.mkdirSync(path.join(dir, 'prebuilds', 'darwin-arm64'), { recursive: true });
    fs.copyFileSync(standIn, path.join(dir, 'prebuilds', 'darwin-arm64', 'notifyperm.node'));
  }
  if (built) {
    fs.mkdirSync(path.join(dir, 'build'));
    fs.copyFileSync(standIn, path.join(dir, 'build', 'notifyperm.node'));
  }
  return dir;
}

// The facts of a Mach-O file an arm64 Mac needs to load it as a plug-in: 64-bit, arm64, a
// bundle, for macOS 11.0 or later, with a code signature.
function machO(file) {
  const b = fs.readFileSync(file);
  const u32 = (at) => b.readUInt32LE(at);
  const out = { magic: u32(0), cpu: u32(4), fileType: u32(12), minos: null, signed: false };
  let at = 32;  // after mach_header_64
  for (let i = 0, n = u32(16); i < n; i++) {
    const cmd = u32(at), size = u32(at + 4);
    if (cmd === 0x32) {  // LC_BUILD_VERSION: platform, minos as xxxx.yy.zz
      const v = u32(at + 12);
      out.platform = u32(at + 8);
      out.minos = `${v >>> 16}.${(v >>> 8) & 0xff}`;
    }
    if (cmd === 0x1d) out.signed = true;  // LC_CODE_SIGNATURE
    at += size;
  }
  return out;
}

const APP_FILES = ['README.md', 'index.d.ts', 'index.js', 'package.json'];

test('npm pack ships what an app needs and nothing else', (t) => {
  const pack = npm(['pack', '--dry-run', '--json', '--ignore-scripts'], addonDir);
  assert.equal(pack.status, 0, pack.stderr);
  const [info] = JSON.parse(pack.stdout);
  assert.equal(info.name, 'notifyperm');
  const files = info.files.map((f) => f.path).sort();
  const hasPrebuild = fs.existsSync(prebuild);
  if (!hasPrebuild) {
    assert.ok(!prebuildRequired, `no ${prebuild} after the macOS cross build`);
    t.diagnostic(`no ${prebuild} (scripts/build-macos makes it): packed without it`);
  }
  const expected = [...APP_FILES, ...(hasPrebuild ? ['prebuilds/darwin-arm64/notifyperm.node'] : [])];
  assert.deepEqual(files, expected.sort());

  const pkg = JSON.parse(fs.readFileSync(path.join(addonDir, 'package.json'), 'utf8'));
  assert.deepEqual(pkg.os, ['darwin']);
  assert.deepEqual(pkg.cpu, ['arm64']);
  assert.ok(files.includes(pkg.main) && files.includes(pkg.types), 'main and types are packed');
  assert.deepEqual(pkg.binary.napi_versions, [8]);
  assert.ok(!pkg.dependencies && !pkg.devDependencies, 'no npm dependencies');
});

test('the packed bundle is one an arm64 Mac loads', (t) => {
  if (!fs.existsSync(prebuild)) {
    assert.ok(!prebuildRequired, `no ${prebuild} after the macOS cross build`);
    t.skip('no prebuilt bundle (scripts/build-macos makes it)');
    return;
  }
  const m = machO(prebuild);
  assert.equal(m.magic, 0xfeedfacf, 'a 64-bit Mach-O file');
  assert.equal(m.cpu, 0x0100000c, 'for arm64');
  assert.equal(m.fileType, 8, 'a bundle (MH_BUNDLE)');
  assert.equal(m.platform, 1, 'for macOS');
  assert.equal(m.minos, '11.0');
  assert.ok(m.signed, 'with a code signature');
  assert.ok(fs.statSync(prebuild).mode & 0o100, 'executable');
});

test('npm installs the package only on macOS on Arm, with its files in place', () => {
  const packed = path.join(scratch, 'packed');
  fs.mkdirSync(packed);
  const pack = npm(['pack', '--json', '--ignore-scripts', '--pack-destination', packed], addonDir);
  assert.equal(pack.status, 0, pack.stderr);
  const [info] = JSON.parse(pack.stdout);
  const tarball = path.join(packed, info.filename);

  const app = path.join(scratch, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","version":"1.0.0","private":true}\n');
  const refused = npm(['install', tarball], app);
  assert.notEqual(refused.status, 0, 'npm installed it on Linux');
  assert.match(refused.stderr, /EBADPLATFORM|notsup/);
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'notifyperm')));

  // As on a Mac (npm's platform check overridden): the packed files, and index.js goes
  // for the prebuilt bundle of the installed package.
  const forced = npm(['install', '--force', tarball], app);
  assert.equal(forced.status, 0, forced.stderr);
  const installed = path.join(app, 'node_modules', 'notifyperm');
  const listed = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name), `${rel}${e.name}/`);
      else listed.push(rel + e.name);
    }
  };
  walk(installed, '');
  assert.deepEqual(listed.sort(), info.files.map((f) => f.path).sort());
  if (info.files.some((f) => f.path.startsWith('prebuilds/'))) {
    const r = result(nodeAs('darwin', 'arm64', requireScript(installed)));
    // Linux cannot load a Mach-O file: the attempt shows which file index.js took.
    assert.equal(r.error, `${path.join(installed, 'prebuilds/darwin-arm64/notifyperm.node')}: invalid ELF header`);
  }
});

test('index.js', async (t) => {
  await t.test('on Linux it throws and loads no bundle, whatever lies beside it', () => {
    const dir = packageCopy('linux', { prebuilt: true, built: true });
    const r = result(nodeAs(null, null, requireScript(dir)));
    assert.equal(r.name, 'Error');
    assert.equal(r.error, `notifyperm works only on macOS on 64-bit Arm (darwin-arm64), not on ${process.platform}-${process.arch}`);
    assert.deepEqual(r.mapped, []);
  });

  await t.test('on a Mac of another kind it throws', () => {
    const dir = packageCopy('darwin-x64', { prebuilt: true, built: true });
    const r = result(nodeAs('darwin', 'x64', requireScript(dir)));
    assert.equal(r.error, 'notifyperm works only on macOS on 64-bit Arm (darwin-arm64), not on darwin-x64');
    assert.deepEqual(r.mapped, []);
  });

  const places = [
    ['the prebuilt bundle comes first', { prebuilt: true, built: true }, 'prebuilds/darwin-arm64/notifyperm.node'],
    ['without one, the local build', { built: true }, 'build/notifyperm.node'],
  ];
  for (const [name, bundles, loaded] of places) {
    await t.test(`on macOS on Arm: ${name}, loaded once`, () => {
      const dir = packageCopy(`mac-${loaded.split('/')[0]}`, bundles);
      const r = result(nodeAs('darwin', 'arm64', requireScript(dir)));
      assert.deepEqual(r.keys, ['check']);
      assert.equal(r.answer, 'not-determined');
      assert.equal(r.same, true);
      assert.deepEqual(r.mapped, [path.join(dir, loaded)]);
    });
  }

  await t.test('on macOS on Arm without a bundle it says where it looked', () => {
    const dir = packageCopy('mac-none');
    const r = result(nodeAs('darwin', 'arm64', requireScript(dir)));
    assert.equal(r.error,
                 `notifyperm: no plug-in at ${dir}/prebuilds/darwin-arm64/notifyperm.node or ` +
                 `${dir}/build/notifyperm.node; build it with "npm run build" in ${dir}`);
  });
});

test('the package\'s own CMake project builds the plug-in alone', () => {
  const build = path.join(scratch, 'cmake-build');
  const env = { PATH: process.env.PATH, HOME: process.env.HOME || '/root', LANG: 'C.UTF-8' };
  const run = (cmd, args) => {
    const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: 240000 });
    assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.stdout}\n${r.stderr}`);
    return r.stdout;
  };
  run('cmake', ['-S', addonDir, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release']);
  // Nothing of the helper is looked for: no RE2, OpenSSL or test framework.
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  for (const dep of [/re2/i, /openssl/i, /gtest/i, /VELMORA_/]) {
    assert.doesNotMatch(cache, dep);
  }
  const targets = run('ninja', ['-C', build, '-t', 'targets', 'all']);
  assert.deepEqual([...targets.matchAll(/^(\S+\.(?:node|a|so))\b/gm)].map((m) => m[1]), ['notifyperm.node']);
  run('ninja', ['-C', build]);
  // The bundle built alone is the module: it answers through the framework's stand-in.
  const r = result(spawnSync(process.execPath, ['-e', `
    const { check } = require(${JSON.stringify(path.join(build, 'notifyperm.node'))});
    const keep = setInterval(() => {}, 1000);
    check().then((a) => { clearInterval(keep); console.log(JSON.stringify(a)); });`],
  { encoding: 'utf8', env: { ...process.env, NOTIFYPERM_FAKE_STATUS: '2' }, timeout: 60000 }));
  assert.equal(r, 'authorized');
});
