'use strict';
// Change-to-read latency of the running application (native host, WebKitGTK page) against the simulator.
//
// Starts tarnwick-sim (large device), noting when each line of its request log arrives (one line per
// finished request), starts the application on an X display (DISPLAY, default :14, with a window manager
// running), types the simulator's address into the Connection view and presses Enter. Then, N times,
// changes a layer through the simulator's control request and notes when the application's read for it
// has its first and its last request answered. The page's own remainder (import, apply, one animation
// frame and render) comes on top; latency.bench.js measures it.
//
//   DISPLAY=:14 node bench/live/app-latency.bench.js [changes=50] [--change mixing|source] [--screen X,Y,W,H|matrix]
//
// --screen also times each change until that rectangle of the screen (root window pixels; pick one inside
// the capacity matrix) first shows a difference: the change to the applied redraw, as the user sees it.
// --screen matrix takes the 240 x 240 pixels of the window (1380 x 900) that show the changed layer's
// screen in VPU 1. A change the screen never shows (within 3 s) is counted apart.
//
// --change mixing (default) flips the layer's mixer mode, which the cached compact device store holds;
// --change source flips its program source, which the compact store does not hold, so the read fetches
// the device store again.
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { ROOT, builtTool, startSimulator } = require('../../tests/page/sim-process');
const { percentile } = require('../stats');

const CHANGES = Number(process.argv[2]) || 50;
const option = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null);
const CHANGE = option('--change') || 'mixing';
const SCREEN = option('--screen');

// The screen watcher (screen_watch.py) answers each "watch" with "armed" and then with its result.
function startWatcher(rect, env) {
  const child = spawn('python3', [path.join(__dirname, 'screen_watch.py'), ...rect.split(',')],
    { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const l of parts) (waiters.length ? waiters.shift()(l) : lines.push(l));
  });
  const next = () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiters.push(resolve)));
  return {
    async watch(timeoutMs) {
      child.stdin.write(`watch ${timeoutMs}\n`);
      if ((await next()) !== 'armed') throw new Error('screen watcher failed');
      return next;
    },
    stop() { child.kill('SIGTERM'); },
  };
}
const DEVICE = path.join(ROOT, 'tools', 'simulator', 'devices', 'large.json');
const QUIET_MS = 80;

function built(rel) {
  const found = builtTool(null, rel);
  if (!found) throw new Error(`${rel} not found in any build directory`);
  return found;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function main() {
  const display = process.env.DISPLAY || ':14';
  const env = { ...process.env, DISPLAY: display };
  const seen = [];
  const sim = await startSimulator({
    device: DEVICE,
    // Each change takes a few seconds at most; the simulator is killed should the bench never stop it.
    lifetimeMs: 120000 + CHANGES * 10000,
    onRequest({ method, path: requestPath, at }) {
      // The bench's own control requests are not the application's.
      if (!requestPath.startsWith('/sim/')) seen.push({ at, method, path: requestPath });
    },
  });
  const simPort = sim.port;
  let app = null;
  try {
    const simOrigin = sim.origin;
    app = spawn(built('src/main/tarnwick'), [], { env, stdio: 'ignore' });
    await sleep(3000);
    const xdo = (...args) => execFileSync('xdotool', args, { env });
    const win = xdo('search', '--sync', '--onlyvisible', '--name', '^Tarnwick$').toString().trim().split('\n')[0];
    xdo('windowactivate', '--sync', win);
    // The address field has the focus order's first place: Tab from the document start reaches it.
    // Keys go to the focused window (GTK ignores synthetic events sent to a named window).
    xdo('key', 'Tab');
    xdo('key', 'ctrl+a');
    xdo('type', '--delay', '15', `127.0.0.1:${simPort}`);
    xdo('key', 'Return');
    await waitFor(() => seen.some((r) => r.path.includes('/presets/')), 20000, 'the first read');
    await sleep(1500);

    const layers = await (await fetch(`${simOrigin}/api/tpp/v1/screens/1/layers`)).json();
    const listOf = (answer) => (Array.isArray(answer) ? answer : answer.content || answer.items || answer.data || []);
    const rows = listOf(layers);
    const layerId = Number((rows.find((l) => Number(l.capacity) === 1) || rows[0]).id);
    const preset = await (await fetch(`${simOrigin}/api/tpp/v1/screens/1/layers/${layerId}/presets/program`)).json();
    const inputs = await (await fetch(`${simOrigin}/api/tpp/v1/inputs`)).json();
    const inputRows = listOf(inputs);
    const current = Number(preset.sourceId);
    const other = inputRows.map((r) => Number(r.id)).find((id, k) => id !== current && Number(inputRows[k].capacity) === 1);
    const reads = [];
    if (SCREEN) execFileSync('xdotool', ['mousemove', '0', '0'], { env });
    let rect = SCREEN;
    if (SCREEN === 'matrix') {
      const geometry = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).toString().trim().split('\n')
        .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      rect = `${geometry.X + 157},${geometry.Y + 463},240,240`;
    }
    const watcher = SCREEN ? startWatcher(rect, env) : null;
    for (let i = 0; i < CHANGES; i++) {
      await sleep(300 + Math.floor(Math.random() * 300));
      const drawn = watcher ? await watcher.watch(3000) : null;
      const from = seen.length;
      const start = performance.now();
      const res = await fetch(`${simOrigin}/sim/screens/1/layers/${layerId}`, {
        method: 'POST',
        body: JSON.stringify(CHANGE === 'source' ? { program: { sourceType: 'input', sourceId: i % 2 ? current : other } }
          : { mixing: i % 2 === 1 }),
        headers: { 'Content-Type': 'application/json' },
      });
      if (!res.ok) throw new Error(`control request failed: HTTP ${res.status}`);
      await waitFor(() => seen.length > from, 5000, `the read of change ${i + 1}`);
      // The read is the burst of requests that follows; it ends after a quiet spell.
      let last = seen.length;
      for (;;) {
        await sleep(QUIET_MS);
        if (seen.length === last) break;
        last = seen.length;
      }
      const burst = seen.slice(from, last);
      // A change that meets the 5 s reconcile is read by a full read (all screens' layers) instead.
      const full = burst.some((r) => /\/screens\/(?!1\/)\d+\/layers$/.test(r.path));
      const screen = drawn ? Number(await drawn()) : NaN;
      reads.push({ first: burst[0].at - start, last: burst[burst.length - 1].at - start, requests: burst.length, full, screen });
    }
    if (watcher) watcher.stop();
    const fmt = (ms) => `${ms.toFixed(1)} ms`;
    const stats = (values) => {
      const sorted = values.slice().sort((a, b) => a - b);
      return `median ${fmt(percentile(sorted, 50))}, p95 ${fmt(percentile(sorted, 95))}, max ${fmt(sorted[sorted.length - 1])}`;
    };
    console.log(`application against ${path.basename(DEVICE)}, ${reads.length} changes of layer ${layerId}'s `
      + `${CHANGE === 'source' ? 'program source' : 'mixer mode'}`);
    console.log(`  change to first request of the read answered: ${stats(reads.map((r) => r.first))}`);
    console.log(`  change to last request of the read answered:  ${stats(reads.map((r) => r.last))}`);
    console.log(`  requests per read: ${stats(reads.map((r) => r.requests)).replace(/ ms/g, '')}`);
    if (SCREEN) {
      const shown = reads.filter((r) => Number.isFinite(r.screen));
      console.log(`  change to redraw on screen (${shown.length} of ${reads.length} seen): ${shown.length ? stats(shown.map((r) => r.screen)) : 'n/a'}`);
    }
    const scoped = reads.filter((r) => !r.full);
    if (scoped.length && scoped.length < reads.length) {
      console.log(`  scoped reads only (${scoped.length}): change to last answer ${stats(scoped.map((r) => r.last))}; `
        + `first to last answer ${stats(scoped.map((r) => r.last - r.first))}`);
    }
  } finally {
    if (app) app.kill('SIGTERM');
    await sim.stop();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
