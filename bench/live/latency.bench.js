'use strict';
// Change-to-redraw latency of the live sync against the device simulator.
//
// Starts tarnwick-sim on a free 127.0.0.1 port with a device file (default: the large device), loads the
// real page (assembled from web/) into jsdom with real timers and a host bridge that forwards
// live_premier_request to the simulator over HTTP and live_premier_socket_connect to its live socket, as the
// native host does (tests/page/live-sim-bridge.js; the simulator process is tests/page/sim-process.js's).
// Then, N times: change a layer through the simulator's control request and time from sending that request
// until render() has drawn a planner state with the change applied, with the time split into its phases.
//
//   node bench/live/latency.bench.js [changes=50] [--change source|mixing] [--device FILE]
//
// --change source (default) flips a layer's program source: the device store does not hold layer sources
// in its compact form, so the socket change cannot be patched into the cached store and the read fetches
// the store again. --change mixing flips a layer's mixer mode, which the compact store holds: the read
// then works from the patched cache.
//
// The native bridge's own cost per request is measured by its own benchmark.
const path = require('node:path');
const { loadPage } = require('../../tests/page/harness');
const { installSimHost } = require('../../tests/page/live-sim-bridge');
const { ROOT, COMPACTOR, startSimulator, compactStore } = require('../../tests/page/sim-process');
const { percentile } = require('../stats');

function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const CHANGES = Number(process.argv[2]) || 50;
const CHANGE = argument('--change', 'source');
const DEVICE = argument('--device', path.join(ROOT, 'tools', 'simulator', 'devices', 'large.json'));
const CHANGE_TIMEOUT_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function main() {
  const sim = await startSimulator({ device: DEVICE, lifetimeMs: 600000 });
  const { origin, port } = sim;
  let page = null;
  let host = null;
  try {
    page = loadPage({ beforeParse: (window) => { host = installSimHost(window); } });
    const w = page.window;
    const run = (code) => page.run(code);

    // Marks along the way of one change: the first accepted change message, the start and end of the
    // read it brings, and the redraw that shows it.
    let waiting = null;
    const now = () => w.performance.now();
    const realMessage = run('handleLiveSocketMessage');
    w.handleLiveSocketMessage = (text) => {
      const before = run('liveLink.eventRevision');
      const result = realMessage(text);
      if (waiting && waiting.message === undefined && run('liveLink.eventRevision') > before) waiting.message = now();
      return result;
    };
    const realRead = run('fetchLivePremier');
    w.fetchLivePremier = async (...args) => {
      const mark = waiting && waiting.message !== undefined && waiting.readStart === undefined ? waiting : null;
      if (mark) mark.readStart = now();
      const result = await realRead(...args);
      if (mark) {
        mark.readEnd = now();
        mark.storeRead = mark.storeRead || false;
      }
      return result;
    };
    const realStore = run('liveApi');
    w.liveApi = (p, ...rest) => {
      if (waiting && p === '/api/stores/device') waiting.storeRead = true;
      return realStore(p, ...rest);
    };
    const realRender = run('render');
    w.render = (...args) => {
      const begin = now();
      const result = realRender(...args);
      if (waiting && run('liveLink.appliedFingerprint') !== waiting.fingerprint) {
        const done = waiting;
        waiting = null;
        done.renderStart = begin;
        done.drawn = now();
        done.resolve(done);
      }
      return result;
    };

    run(`document.getElementById('lp-address').value = '127.0.0.1:${port}'; connectLivePremier();`);
    await waitFor(() => run('liveLink.status === "ready" && !!liveLink.socket && liveLink.socket.readyState === 1'),
      15000, 'the live link');
    const screens = run('state.screens.length');
    const storeText = await (await fetch(`${origin}/api/stores/device`)).text();
    const store = storeText.length;
    const compactSize = (await compactStore(storeText)).length;

    const layerOf = await (await fetch(`${origin}/api/tpp/v1/screens/1/layers`)).json();
    const layers = Array.isArray(layerOf) ? layerOf : (layerOf.items || layerOf.content || layerOf.data || []);
    // A Cap 1 layer: flipping its source or its mixer mode keeps the large device's layout clean.
    const layerId = Number((layers.find((l) => Number(l.capacity) === 1) || layers[0]).id);
    const inputs = await (await fetch(`${origin}/api/tpp/v1/inputs`)).json();
    const inputRows = Array.isArray(inputs) ? inputs : (inputs.items || inputs.content || inputs.data || []);
    const preset = await (await fetch(`${origin}/api/tpp/v1/screens/1/layers/${layerId}/presets/program`)).json();
    const current = Number(preset.sourceId);
    const other = inputRows.map((r) => Number(r.id)).find((id, k) => id !== current && Number(inputRows[k].capacity) === 1);
    // Every change flips the layer's source, so each one alters the planner state.
    const sources = [other, current];

    const marks = [];
    for (let i = 0; i < CHANGES; i++) {
      // Spread the changes over the 5 s reconcile period and the socket's keep-alive ticks.
      await sleep(250 + Math.floor(Math.random() * 250));
      await waitFor(() => !run('liveLink.busy') && run('liveLink.timer') === null, 5000, 'an idle link');
      const applied = new Promise((resolve, reject) => {
        waiting = { fingerprint: run('liveLink.appliedFingerprint'), start: now(), resolve };
        setTimeout(() => reject(new Error(`change ${i + 1} was not drawn within ${CHANGE_TIMEOUT_MS} ms`)), CHANGE_TIMEOUT_MS);
      });
      const body = JSON.stringify(CHANGE === 'mixing' ? { mixing: i % 2 === 1 }
        : { program: { sourceType: 'input', sourceId: sources[i % 2] } });
      const res = await fetch(`${origin}/sim/screens/1/layers/${layerId}`, { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
      if (!res.ok) throw new Error(`control request failed: HTTP ${res.status} ${await res.text()}`);
      marks.push(await applied);
    }
    const fmt = (ms) => `${ms.toFixed(1)} ms`;
    const stats = (values) => {
      const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
      return sorted.length ? `median ${fmt(percentile(sorted, 50))}, p95 ${fmt(percentile(sorted, 95))}` : 'n/a';
    };
    const total = marks.map((m) => m.drawn - m.start);
    const sorted = total.slice().sort((a, b) => a - b);
    console.log(`change: layer ${layerId} of screen 1, ${CHANGE}; device ${path.basename(DEVICE)}: ${screens} screens, device store ${(store / 1e6).toFixed(2)} MB, `
      + `answered as ${(compactSize / 1e3).toFixed(0)} kB (${COMPACTOR ? 'compacted by compact_store' : 'uncompacted: compact_store is not built'})`);
    console.log(`changes ${total.length}: median ${fmt(percentile(sorted, 50))}, p95 ${fmt(percentile(sorted, 95))}, `
      + `min ${fmt(sorted[0])}, max ${fmt(sorted[sorted.length - 1])}`);
    console.log(`  control request to change message: ${stats(marks.map((m) => m.message - m.start))}`);
    console.log(`  change message to read start:      ${stats(marks.map((m) => m.readStart - m.message))}`);
    console.log(`  read (reader, import, apply):      ${stats(marks.map((m) => m.readEnd - m.readStart))}`
      + `; device store re-read in ${marks.filter((m) => m.storeRead).length} of ${marks.length}`);
    console.log(`  read end to redraw start (frame):  ${stats(marks.map((m) => m.renderStart - m.readEnd))}`);
    console.log(`  redraw (render in jsdom):          ${stats(marks.map((m) => m.drawn - m.renderStart))}`);
    console.log('goal: median within 150 ms, p95 within 250 ms');
  } finally {
    if (page) {
      page.run('disconnectLivePremier()');
      host.shutdown();
      page.close();
    }
    await sim.stop();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
