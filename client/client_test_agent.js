'use strict';
// The client as an app of one user runs it, for client_test.js: started as that user (so
// the helper sees the user's real credentials), it takes one JSON command a line on
// standard input and answers one JSON line on standard output.
//
//   { id, method, args }         a Client method (hello, status, start, stop, request,
//                                startAttached); startAttached answers { tunnel, pid }
//   { id, method: 'close', tunnel, args }   close() of that tunnel
//   { id, method: 'hold', args: [n] }       n bare connections that send "{" and wait
//   { id, method: 'release' }               ends them
// Answers: { id, ok: true, value } or { id, ok: false, error: { class, name, code, message,
// op } }; a tunnel's end, as it happens: { event: 'end', tunnel, end }. Dates are sent as
// { $date: text }.
//
//   node client_test_agent.js CLIENT_MODULE SOCKET
const net = require('node:net');
const readline = require('node:readline');

const [modulePath, socketPath] = process.argv.slice(2);
const lib = require(modulePath);
const client = new lib.Client({ socketPath });
const tunnels = new Map();
let held = [];

function encode(v) {
  if (v instanceof Date) return { $date: Number.isNaN(v.getTime()) ? 'invalid' : v.toISOString() };
  if (v instanceof Error) return { class: v.constructor.name, message: v.message, code: v.code };
  if (Array.isArray(v)) return v.map(encode);
  if (v && typeof v === 'object') {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, encode(x)]));
  }
  return v;
}

function send(msg) {
  process.stdout.write(JSON.stringify(msg) + '\n');
}

function hold(n) {
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve, reject) => {
    const s = net.createConnection({ path: socketPath }, () => {
      s.write('{');
      resolve();
    });
    s.on('error', reject);
    held.push(s);
  })));
}

async function run(cmd) {
  switch (cmd.method) {
    case 'startAttached': {
      const t = await client.startAttached(...cmd.args);
      const tunnel = tunnels.size + 1;
      tunnels.set(tunnel, t);
      t.on('end', (end) => send({ event: 'end', tunnel, end: encode(end) }));
      return { tunnel, pid: t.pid };
    }
    case 'close':
      return tunnels.get(cmd.tunnel).close(...(cmd.args || []));
    case 'hold':
      await hold(...cmd.args);
      return held.length;
    case 'release':
      for (const s of held) s.destroy();
      held = [];
      return 0;
    default:
      return client[cmd.method](...(cmd.args || []));
  }
}

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const cmd = JSON.parse(line);
  try {
    send({ id: cmd.id, ok: true, value: encode(await run(cmd)) });
  } catch (e) {
    send({ id: cmd.id, ok: false,
           error: { class: e.constructor.name, name: e.name, code: e.code, message: e.message, op: e.op } });
  }
}).on('close', () => {
  // The test is done with this user: end its held connections, leave its tunnels to end
  // with the process.
  for (const s of held) s.destroy();
  process.exit(0);
});
