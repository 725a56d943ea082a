'use strict';
// The device simulator (tarnwick-sim) and a host for the page (the fake host of fake-host.js, under the
// real host bridge) that talks to it the way the native host does: live_premier_request over HTTP with one cookie jar (the device store answered in compact form
// through the compaction helper when it is built), live_premier_socket_connect / _disconnect over a
// WebSocket with the Origin and Cookie headers, keep-alive "0x9" every 2.5 s, and the event
// live-premier-socket. Used by tests/page/live-sim.test.js and bench/live/. Starting and stopping the
// simulator and the compaction are sim-process.js's; they are passed on from here too.
const WebSocket = require('ws');
const { installFakeHost } = require('./fake-host');
const { SIMULATOR, COMPACTOR, startSimulator, compactStore } = require('./sim-process');

// Installs the host (call it from loadPage's beforeParse). Returns a handle whose shutdown() closes the
// sockets it opened and leaves every later answer unsent.
function installSimHost(window) {
  let bridge = null;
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
  const emit = (payload) => bridge.emit('live-premier-socket', payload);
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
    closed: false,
    shutdown() {
      host.closed = true;
      for (const id of [...sockets.keys()]) stop(id);
    },
  };
  // After shutdown the host answers nothing, not even requests already under way: the page is
  // being closed, and a late answer would run its code against a closed document.
  const never = () => new Promise(() => {});
  const answer = async (command, args) => {
    if (host.closed) return never();
    try {
      const value = await answerNow(command, args);
      return host.closed ? never() : value;
    } catch (err) {
      if (host.closed) return never();
      throw err;
    }
  };
  async function answerNow(command, args) {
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
  }
  bridge = installFakeHost(window, { invoke: answer });
  return host;
}

module.exports = { SIMULATOR, COMPACTOR, startSimulator, installSimHost, compactStore };
