'use strict';
// The device simulator (tarnwick-sim) and a host bridge for the page that talks to it the way the native
// host does: live_premier_request over HTTP with one cookie jar (the device store answered in compact form
// through the compaction helper when it is built), live_premier_socket_connect / _disconnect over a
// WebSocket with the Origin and Cookie headers, keep-alive "0x9" every 2.5 s, and the event
// live-premier-socket. Used by tests/page/live-sim.test.js and bench/live/latency.bench.js.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');

const ROOT = path.join(__dirname, '..', '..');

function builtTool(envName, relative) {
  if (envName && process.env[envName]) return fs.existsSync(process.env[envName]) ? process.env[envName] : null;
  const candidates = ['build', ...fs.readdirSync(ROOT).filter((d) => d.startsWith('build-'))]
    .map((d) => path.join(ROOT, d, relative)).filter((f) => fs.existsSync(f))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return candidates[0] || null;
}

const SIMULATOR = builtTool('TARNWICK_SIM', path.join('tools', 'simulator', 'tarnwick-sim'));
const COMPACTOR = builtTool('TARNWICK_COMPACT_STORE', path.join('tests', 'compaction', 'compact_store'));

// Starts the simulator on a free 127.0.0.1 port; it ends on stop() or after lifetimeMs at the latest.
async function startSimulator({ device, login, lifetimeMs = 120000 } = {}) {
  if (!SIMULATOR) throw new Error('tarnwick-sim is not built (set TARNWICK_SIM or build tools/simulator)');
  const args = ['--host', '127.0.0.1', '--port', '0'];
  if (device) args.push('--device', device);
  const env = { ...process.env };
  delete env.TARNWICK_SIM_LOGIN;
  if (login) env.TARNWICK_SIM_LOGIN = login;
  const child = spawn(SIMULATOR, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });
  const deadline = setTimeout(() => child.kill('SIGKILL'), lifetimeMs);
  deadline.unref();
  const port = await new Promise((resolve, reject) => {
    let waited = 0;
    const look = () => {
      const m = /on http:\/\/127\.0\.0\.1:(\d+)/.exec(log);
      if (m) return resolve(Number(m[1]));
      if (child.exitCode !== null || waited > 10000) return reject(new Error(`tarnwick-sim did not start:\n${log}`));
      waited += 20;
      return setTimeout(look, 20);
    };
    look();
  });
  const origin = `http://127.0.0.1:${port}`;
  let session = '';
  return {
    port,
    origin,
    // A control request, logged in first when the simulator requires a login.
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
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      });
    },
  };
}

function compactStore(text) {
  if (!COMPACTOR) return Promise.resolve(text);
  return new Promise((resolve, reject) => {
    const child = spawn(COMPACTOR, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(Buffer.concat(out).toString('utf8'))
      : reject(new Error(`compact_store failed: ${Buffer.concat(err)}`))));
    child.stdin.end(text);
  });
}

// Installs window.__TARNWICK_HOST__ (call it from loadPage's beforeParse). Returns a handle whose
// shutdown() closes the sockets it opened.
function installSimHost(window) {
  const listeners = [];
  const sockets = new Map();
  const cookies = new Map();
  const cookieHeader = () => [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  const keepCookies = (response) => {
    const list = typeof response.headers.getSetCookie === 'function' ? response.headers.getSetCookie() : [];
    for (const line of list) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      if (eq > 0) cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
  };
  const emit = (payload) => { for (const l of listeners.slice()) l({ event: 'live-premier-socket', payload }); };
  const stop = (id) => {
    const s = sockets.get(id);
    if (!s) return;
    sockets.delete(id);
    clearInterval(s.keepAlive);
    s.ws.terminate();
  };
  const host = {
    requests: [],
    cookies,
    shutdown() { for (const id of [...sockets.keys()]) stop(id); },
  };
  window.__TARNWICK_HOST__ = {
    core: {
      async invoke(command, args) {
        if (command === 'live_premier_request') {
          const { url, method } = args.request;
          host.requests.push({ method, path: new URL(url).pathname });
          let response;
          try {
            response = await fetch(url, { method, redirect: 'manual', headers: cookies.size ? { Cookie: cookieHeader() } : {} });
          } catch (err) {
            throw 'LivePremier did not respond before the request timed out.';
          }
          keepCookies(response);
          const body = await response.text();
          const store = new URL(url).pathname === '/api/stores/device';
          return { status: response.status, body: store ? await compactStore(body) : body };
        }
        if (command === 'live_premier_socket_connect') {
          for (const id of [...sockets.keys()]) stop(id);
          const id = args.socketId;
          const headers = cookies.size ? { Cookie: cookieHeader() } : {};
          const ws = new WebSocket(args.url, { origin: args.url.replace(/^ws/, 'http'), headers });
          const record = { ws, keepAlive: null };
          sockets.set(id, record);
          return new Promise((resolve, reject) => {
            ws.on('open', () => {
              record.keepAlive = setInterval(() => ws.send('0x9'), 2500);
              emit({ socketId: id, kind: 'open', data: null, message: null });
              resolve(null);
            });
            ws.on('message', (data) => emit({ socketId: id, kind: 'message', data: data.toString('utf8'), message: null }));
            ws.on('close', () => {
              clearInterval(record.keepAlive);
              if (sockets.get(id) !== record) return;
              sockets.delete(id);
              emit({ socketId: id, kind: 'close', data: null, message: 'The LivePremier socket disconnected.' });
            });
            ws.on('error', () => reject('Tarnwick could not open the LivePremier socket.'));
          });
        }
        if (command === 'live_premier_socket_disconnect') {
          stop(args.socketId);
          return null;
        }
        throw `Unknown command ${command}.`;
      },
    },
    event: {
      async listen(name, handler) {
        listeners.push(handler);
        return () => {};
      },
    },
  };
  return host;
}

module.exports = { SIMULATOR, COMPACTOR, startSimulator, installSimHost, compactStore };
