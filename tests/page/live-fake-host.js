'use strict';
// A small in-memory LivePremier device behind the fake host (fake-host.js, under the real host bridge),
// plus a page loader that installs it together with the fake clock. Answers come back as promise jobs, so a
// clock.tick(0) lets a whole read run; tests hold answers with host.hold when they need a read in flight.
const { loadPage } = require('./harness');
const { installFakeClock } = require('./fake-clock');

const TPP = '/api/tpp/v1';

// Two screens on one VPU, each with one layer fed by an input; the store names their outputs.
function makeDevice() {
  const storeOutput = (n, screen) => ({
    status: { pp: { isAvailable: true, capability: 1 } },
    control: { pp: { label: `Out ${n}` } },
    mapping: { pp: { isValid: true } },
    canvas: { status: { pp: { usedInScreenAux: `S${screen}`, capability: 1 } } },
  });
  const storeLayers = () => ({ items: { L1: { status: { pp: { isMixerModeEnabled: false } } } }, itemKeys: ['L1'] });
  return {
    system: { type: 'AQL RS1' },
    inputs: [
      { id: 1, isEnabled: true, capacity: 1, label: 'Camera 1' },
      { id: 2, isEnabled: true, capacity: 1, label: 'Camera 2' },
    ],
    screens: [
      { id: 1, isEnabled: true, label: 'Main' },
      { id: 2, isEnabled: true, label: 'Side' },
    ],
    aux: [],
    layers: {
      1: [{ id: 1, capacity: 1, canUseMask: false }],
      2: [{ id: 1, capacity: 1, canUseMask: false }],
    },
    presets: {
      program: { '1/1': { sourceType: 'input', sourceId: 1 }, '2/1': { sourceType: 'input', sourceId: 2 } },
      preview: { '1/1': { sourceType: 'input', sourceId: 2 }, '2/1': { sourceType: 'input', sourceId: 1 } },
    },
    store: {
      device: {
        hardwareSummary: { vpuCount: 1, model: 'AQL RS1', inputCardCount: 1, outputCardCount: 1, label: 'Sim' },
        screenList: {
          items: {
            S1: { status: { pp: { outputCount: 1 } }, layerList: storeLayers() },
            S2: { status: { pp: { outputCount: 1 } }, layerList: storeLayers() },
          },
          itemKeys: ['S1', 'S2'],
        },
        outputList: { items: { 1: storeOutput(1, 1), 2: storeOutput(2, 2) }, itemKeys: ['1', '2'] },
      },
    },
    credentials: null, // { user, pass }: every read then needs a login first
    loggedIn: false,
    failNext: new Map(), // path -> { status, body } answered once
  };
}

function answerOf(device, method, url) {
  const u = new URL(url);
  const path = u.pathname;
  const json = (status, value) => ({ status, body: value === undefined ? '' : JSON.stringify(value) });
  if (device.failNext.has(path)) {
    const once = device.failNext.get(path);
    device.failNext.delete(path);
    return once;
  }
  if (path === '/auth/login' && method === 'POST') {
    const ok = device.credentials && u.searchParams.get('identifier') === device.credentials.user
      && u.searchParams.get('password') === device.credentials.pass;
    device.loggedIn = !!ok;
    return ok ? json(200) : json(401, { error: 'Invalid credentials' });
  }
  if (method !== 'GET') return json(405, { error: 'read-only' });
  if (device.credentials && !device.loggedIn) return json(401, { error: 'Login required' });
  if (path === '/api/stores/device') return json(200, device.store);
  if (path === `${TPP}/system`) return json(200, device.system);
  if (path === `${TPP}/inputs`) return json(200, device.inputs);
  if (path === `${TPP}/screens`) return json(200, device.screens);
  if (path === `${TPP}/auxiliary-screens`) return json(200, device.aux);
  let m = new RegExp(`^${TPP}/screens/(\\d+)/layers$`).exec(path);
  if (m) return json(200, device.layers[m[1]] || []);
  m = new RegExp(`^${TPP}/screens/(\\d+)/layers/(\\d+)/presets/(program|preview)$`).exec(path);
  if (m) return json(200, (device.presets[m[3]] || {})[`${m[1]}/${m[2]}`] || { status: 'none' });
  return json(404, { error: 'Not found' });
}

// The page's own fetch for the browser variant, answering from the same device.
function fetchFor(device) {
  return (url, init) => {
    const answer = answerOf(device, (init && init.method) || 'GET', String(url));
    return Promise.resolve({ status: answer.status, ok: answer.status >= 200 && answer.status <= 299, text: () => Promise.resolve(answer.body) });
  };
}

// Options: device (from makeDevice), native (install the host bridge; default true), storage (entries
// put in localStorage before the page boots), fetch (the page's own fetch, for the browser variant),
// WebSocket (a browser socket class, for the browser variant).
function openLivePage(options = {}) {
  const device = options.device || makeDevice();
  const native = options.native !== false;
  let clock = null;
  const host = {
    device,
    invocations: [], // { command, args, at }
    requests: [], // { method, path, at }
    bridge: null, // the fake host's handle (fake-host.js)
    holding: false,
    held: [],
    reject: null, // (method, path) -> text to reject a request with, or undefined
    latency: 0, // ms each request answer takes on the fake clock (held answers wait for release instead)
    socketConnect: null, // (args) -> promise; default: emits "open" and answers null
    refuseListen: null, // a sentence the host refuses the event subscription with
    hold() { this.holding = true; },
    // Delivers the held answers (computed when the requests arrived).
    release() {
      this.holding = false;
      const held = this.held.splice(0);
      for (const h of held) h();
    },
    emit(payload) {
      this.bridge.emit('live-premier-socket', payload);
    },
    // The page's subscriptions to the socket event.
    listening() { return this.bridge.listening('live-premier-socket'); },
    open(socketId) { this.emit({ socketId, kind: 'open', data: null, message: null }); },
    send(socketId, frame) {
      this.emit({ socketId, kind: 'message', data: typeof frame === 'string' ? frame : JSON.stringify(frame), message: null });
    },
    close(socketId, message = null) { this.emit({ socketId, kind: 'close', data: null, message }); },
    calls(command) { return this.invocations.filter((c) => c.command === command); },
    paths() { return this.requests.map((r) => r.path); },
  };

  function invoke(command, args) {
    host.invocations.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)), at: clock.now });
    if (command === 'live_premier_request') {
      const { url, method } = args.request;
      const path = new URL(url).pathname;
      host.requests.push({ method, path, at: clock.now });
      const refusal = host.reject ? host.reject(method, path) : undefined;
      const answer = refusal === undefined ? answerOf(device, method, url) : null;
      return new Promise((resolve, reject) => {
        const deliver = () => (refusal === undefined ? resolve(answer) : reject(refusal));
        if (host.holding) host.held.push(deliver);
        else if (host.latency) page.window.setTimeout(deliver, host.latency);
        else deliver();
      });
    }
    if (command === 'live_premier_socket_connect') {
      if (host.socketConnect) return host.socketConnect(args);
      host.open(args.socketId);
      return Promise.resolve(null);
    }
    if (command === 'live_premier_socket_disconnect') return Promise.resolve(null);
    return Promise.reject(`Unknown command ${command}.`);
  }

  const page = loadPage({
    url: options.url,
    beforeParse(window) {
      clock = installFakeClock(window);
      for (const [key, value] of Object.entries(options.storage || {})) window.localStorage.setItem(key, value);
      if (options.fetch) window.fetch = options.fetch;
      if (options.WebSocket) window.WebSocket = options.WebSocket;
    },
    host: native ? {
      invoke,
      listen(name) {
        if (name !== 'live-premier-socket') throw `Unknown event ${name}.`;
        if (host.refuseListen) throw host.refuseListen;
        return null;
      },
    } : null,
  });
  host.bridge = page.host;
  const $ = (id) => page.document.getElementById(id);
  return {
    page,
    clock,
    host,
    device,
    $,
    run: (code) => page.run(code),
    link: () => page.run('liveLink'),
    // Connects and lets the first read, the socket and the redraw frame finish.
    async connect() {
      page.run('connectLivePremier()');
      await clock.tick(20);
    },
    async setField(id, value, event = 'change') {
      const el = $(id);
      el.value = value;
      el.dispatchEvent(new page.window.Event(event, { bubbles: true }));
      await clock.tick(0);
    },
    close() { page.close(); },
  };
}

module.exports = { openLivePage, makeDevice, fetchFor, TPP };
