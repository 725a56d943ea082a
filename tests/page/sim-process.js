'use strict';
// The device simulator (tarnwick-sim) and the compaction helper (compact_store) as child processes, for
// the page tests and the live benches: where the built programs are, starting the simulator on a free
// 127.0.0.1 port, its request log, its control requests, stopping it, and compacting a device store.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..');

// A built program: the file named by $envName when that is set (null when the file is missing), else the
// one in build/, else the newest one in the personal build directories (build-*/), else null.
function builtTool(envName, relative) {
  if (envName && process.env[envName]) return fs.existsSync(process.env[envName]) ? process.env[envName] : null;
  // scripts/test builds into $BUILD_DIR (build/ unless set).
  const main = path.resolve(ROOT, process.env.BUILD_DIR || 'build', relative);
  if (fs.existsSync(main)) return main;
  const found = fs.readdirSync(ROOT).filter((d) => d.startsWith('build-'))
    .map((d) => path.join(ROOT, d, relative)).filter((f) => fs.existsSync(f))
    .sort((x, y) => fs.statSync(y).mtimeMs - fs.statSync(x).mtimeMs);
  return found[0] || null;
}

const SIMULATOR = builtTool('TARNWICK_SIM', path.join('tools', 'simulator', 'tarnwick-sim'));
const COMPACTOR = builtTool('TARNWICK_COMPACT_STORE', path.join('tests', 'compaction', 'compact_store'));
const SIMULATOR_MISSING = 'tarnwick-sim is not built (set TARNWICK_SIM or build tools/simulator)';

const START_TIMEOUT_MS = 10000;
const COMPACT_TIMEOUT_MS = 30000;
// One line of the simulator's request log: "METHOD path status", written when the request has finished.
const REQUEST_LINE = /^([A-Z]+) (\/\S*) (\d{3})$/;
const START_LINE = /on http:\/\/127\.0\.0\.1:(\d+)/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the simulator on a free 127.0.0.1 port, with `device` (a device file; its default device when
// not given). `login` ("USER:PASSWORD") makes every request but the login need the session cookie; it
// goes through TARNWICK_SIM_LOGIN so that it stays off the process list, and an inherited
// TARNWICK_SIM_LOGIN is dropped otherwise. The process ends on stop() or, should that never come, is
// killed after lifetimeMs. onRequest({ method, path, status, at }) is called for each request log line
// as it arrives, `at` being performance.now() on its arrival.
async function startSimulator({ device, login, lifetimeMs = 120000, onRequest } = {}) {
  if (!SIMULATOR) throw new Error(SIMULATOR_MISSING);
  const args = ['--host', '127.0.0.1', '--port', '0'];
  if (device) args.push('--device', device);
  const env = { ...process.env };
  delete env.TARNWICK_SIM_LOGIN;
  if (login) env.TARNWICK_SIM_LOGIN = login;
  const child = spawn(SIMULATOR, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  let failure = null;
  child.on('error', (err) => { failure = err; });
  const lines = [];
  let buffered = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const at = performance.now();
    buffered += chunk;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    for (const line of parts) {
      lines.push(line);
      const m = onRequest && REQUEST_LINE.exec(line);
      if (m) onRequest({ method: m[1], path: m[2], status: Number(m[3]), at });
    }
  });
  const deadline = setTimeout(() => child.kill('SIGKILL'), lifetimeMs);
  deadline.unref();
  const output = () => lines.join('\n') + (buffered ? `\n${buffered}` : '');
  let port = null;
  for (let waited = 0; port === null; waited += 20) {
    const m = lines.map((l) => START_LINE.exec(l)).find(Boolean);
    if (m) {
      port = Number(m[1]);
    } else if (failure || ended() || waited >= START_TIMEOUT_MS) {
      clearTimeout(deadline);
      if (!ended()) child.kill('SIGKILL');
      const why = failure ? `could not be run: ${failure.message}`
        : child.exitCode !== null ? `exited with code ${child.exitCode} before listening`
          : child.signalCode !== null ? `ended by ${child.signalCode} before listening`
            : `did not start within ${START_TIMEOUT_MS} ms`;
      throw new Error(`tarnwick-sim (${SIMULATOR}) ${why}:\n${output()}`);
    } else {
      await sleep(20);
    }
  }
  const origin = `http://127.0.0.1:${port}`;
  const requests = () => lines.filter((l) => REQUEST_LINE.test(l));
  let session = '';
  return {
    port,
    origin,
    // The request log so far, one "METHOD path status" line per finished request.
    requests,
    // The request log once it has at least `count` lines, or after about 2 s.
    async waitForRequests(count) {
      for (let i = 0; i < 200 && requests().length < count; i++) await sleep(10);
      return requests();
    },
    // A control request (POST /sim/...), logged in first when the simulator requires a login.
    async control(pathBelowSim, body) {
      if (login && !session) {
        const [user, ...rest] = login.split(':');
        const query = new URLSearchParams([['identifier', user], ['password', rest.join(':')]]).toString();
        const res = await fetch(`${origin}/auth/login?${query}`, { method: 'POST' });
        session = (res.headers.getSetCookie()[0] || '').split(';')[0];
      }
      const headers = { 'Content-Type': 'application/json' };
      if (session) headers.Cookie = session;
      const res = await fetch(`${origin}/sim${pathBelowSim}`, { method: 'POST', body: JSON.stringify(body), headers });
      if (!res.ok) throw new Error(`control request ${pathBelowSim} failed: HTTP ${res.status} ${await res.text()}`);
      return res.json();
    },
    stop() {
      clearTimeout(deadline);
      return new Promise((resolve) => {
        if (ended()) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      });
    },
  };
}

// The device store text in the compact form the native host answers with; unchanged when compact_store
// is not built.
function compactStore(text) {
  if (!COMPACTOR) return Promise.resolve(text);
  return new Promise((resolve, reject) => {
    const child = spawn(COMPACTOR, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    const limit = setTimeout(() => child.kill('SIGKILL'), COMPACT_TIMEOUT_MS);
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    // A helper that dies early closes its input; its exit status tells why.
    child.stdin.on('error', () => {});
    child.on('error', (e) => { clearTimeout(limit); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      if (code === 0) resolve(Buffer.concat(out).toString('utf8'));
      else reject(new Error(`compact_store failed (${signal || `code ${code}`}): ${Buffer.concat(err)}`));
    });
    child.stdin.end(text);
  });
}

module.exports = { ROOT, builtTool, SIMULATOR, COMPACTOR, SIMULATOR_MISSING, startSimulator, compactStore };
