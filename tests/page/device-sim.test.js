'use strict';
// The page's device reader and import against the real device simulator (tarnwick-sim), once through
// the page's own fetch and once through a host bridge that forwards like the native request bridge
// (and compacts the device store with the native compaction when its helper program is built).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage } = require('./harness');

const { SIMULATOR: SIM, COMPACTOR: COMPACT, ROOT, startSimulator, compactStore } = require('./sim-process');

const DEVICES = path.join(ROOT, 'tools', 'simulator', 'devices');

if (!SIM) console.log('# device-sim: SKIPPED, no built tarnwick-sim (set TARNWICK_SIM or build tools/simulator)');
if (SIM && !COMPACT) console.log('# device-sim: no compact_store helper built; the host bridge passes the full store through');

// Each simulator here ends with its test, or after 60 s at the latest.
const LIFETIME_MS = 60000;

// The page with either its own fetch (node's) or a host bridge that forwards to the simulator and,
// like the native bridge, keeps the cookies the device sets. Every request through the page is
// recorded with its start and end in one sequence.
function openPage(port, transport) {
  const log = [];
  const jar = new Map();
  let seq = 0;
  const send = async (url, method) => {
    const entry = { method, path: new URL(url).pathname, start: seq++, end: null };
    log.push(entry);
    const headers = { Accept: 'application/json', 'Cache-Control': 'no-cache' };
    if (jar.size) headers.Cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    try {
      const response = await fetch(url, { method, headers, redirect: 'manual' });
      for (const cookie of response.headers.getSetCookie()) {
        const [pair] = cookie.split(';');
        const eq = pair.indexOf('=');
        if (eq > 0) jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
      }
      return response;
    } finally {
      entry.end = seq++;
    }
  };
  const page = loadPage({
    host: transport === 'host' ? {
      async invoke(name, args) {
        assert.strictEqual(name, 'live_premier_request');
        const { url, method } = args.request;
        const response = await send(url, method.toUpperCase());
        let body = await response.text();
        if (new URL(url).pathname === '/api/stores/device' && COMPACT) body = await compactStore(body);
        return { status: response.status, body };
      },
    } : null,
    beforeParse(window) {
      if (transport !== 'host') {
        window.fetch = async (url, init) => {
          const entry = { method: init.method, path: new URL(url).pathname, start: seq++, end: null };
          log.push(entry);
          try { return await fetch(url, init); } finally { entry.end = seq++; }
        };
      }
    },
  });
  page.document.getElementById('lp-address').value = `127.0.0.1:${port}`;
  page.log = log;
  return page;
}

async function readAndBuild(page, user = '', password = '') {
  const text = await page.run(`readLivePremierRuntime('program', ${JSON.stringify(user)}, ${JSON.stringify(password)},
    { full: true, paths: [], revision: 0 }, null).then((s) => JSON.stringify({ snapshot: s, built: buildLiveState(s) }))`);
  const { snapshot, built } = JSON.parse(text);
  const { fetchedAt, endpoint, ...rest } = snapshot;
  assert.ok(!Number.isNaN(Date.parse(fetchedAt)));
  return { snapshot: rest, built, endpoint };
}

// name, device file, whether the import is clean
const DEVICE_CASES = [
  ['default', null, true],
  ['large', path.join(DEVICES, 'large.json'), true],
  ['problems', path.join(DEVICES, 'problems.json'), false],
];

for (const [name, file, clean] of DEVICE_CASES) {
  const missing = !SIM ? 'no built tarnwick-sim' : file && !fs.existsSync(file) ? `no device file ${file}` : false;
  test(`the ${name} device reads the same through fetch and through the host bridge, and imports ${clean ? 'cleanly' : 'with problems'}`,
    { skip: missing, timeout: 120000 }, async () => {
      const sim = await startSimulator({ device: file, lifetimeMs: LIFETIME_MS });
      try {
        const viaFetch = openPage(sim.port, 'fetch');
        const viaHost = openPage(sim.port, 'host');
        const a = await readAndBuild(viaFetch);
        const b = await readAndBuild(viaHost);
        // The full store carries the device list; the compact one only its summary.
        assert.strictEqual(viaFetch.run("'system' in liveDeviceCache.value"), true);
        if (COMPACT) assert.strictEqual(viaHost.run("'system' in liveDeviceCache.value"), false);
        viaFetch.close();
        viaHost.close();
        assert.strictEqual(a.endpoint, `http://127.0.0.1:${sim.port}`);
        if (clean) assert.deepStrictEqual(a.snapshot.warnings, []);
        assert.deepStrictEqual(a.snapshot.sources, { tppRest: true, webRcsDeviceStore: true });
        assert.ok(a.snapshot.screens.length > 0 && a.snapshot.outputs.length > 0 && a.snapshot.inputs.length > 0);
        assert.deepStrictEqual(b.snapshot, a.snapshot);
        assert.strictEqual(a.built.problems.length === 0, clean, a.built.problems.join('\n'));
        assert.deepStrictEqual(b.built, a.built);
        assert.strictEqual(a.built.state.vpus, a.snapshot.hardware.vpuCount);
      } finally {
        await sim.stop();
      }
    });
}

test('one read sends exactly the listed requests, in parallel where they may be', { skip: !SIM && 'no built tarnwick-sim', timeout: 60000 },
  async () => {
    const sim = await startSimulator({ lifetimeMs: LIFETIME_MS });
    try {
      // What the device holds, read directly (before the page's read, so the log can be split).
      const base = `http://127.0.0.1:${sim.port}/api/tpp/v1`;
      const get = async (p) => (await fetch(base + p)).json();
      const rows = (v) => (Array.isArray(v) ? v : v.content || v.items || v.data || []);
      const expected = ['GET /api/stores/device', 'GET /api/tpp/v1/system', 'GET /api/tpp/v1/inputs',
        'GET /api/tpp/v1/screens', 'GET /api/tpp/v1/auxiliary-screens'];
      let direct = 0;
      for (const kind of ['screens', 'auxiliary-screens']) {
        direct++;
        for (const s of rows(await get(`/${kind}`)).filter((r) => r.isEnabled !== false)) {
          expected.push(`GET /api/tpp/v1/${kind}/${s.id}/layers`);
          direct++;
          for (const l of rows(await get(`/${kind}/${s.id}/layers`)).filter((r) => Number(r.capacity) > 0)) {
            const preset = `GET /api/tpp/v1/${kind}/${s.id}/layers/${l.id}/presets/program`;
            if (kind === 'screens') {
              expected.push(preset);
            } else {
              direct++;
              const source = await fetch(`${base}/${kind}/${s.id}/layers/${l.id}/presets/program/source`);
              expected.push(preset + '/source');
              if (!source.ok) expected.push(preset);
            }
          }
        }
      }
      await sim.waitForRequests(direct);
      const before = sim.requests().length;
      assert.strictEqual(before, direct);

      const page = openPage(sim.port, 'host');
      await readAndBuild(page);
      const logged = (await sim.waitForRequests(before + expected.length)).slice(before);
      assert.deepStrictEqual(logged.map((l) => l.replace(/ \d{3}$/, '')).sort(), [...expected].sort());

      const log = page.log;
      const first = log.slice(0, 5);
      assert.deepStrictEqual(first.map((e) => e.path), expected.slice(0, 5).map((e) => e.slice(4)));
      const firstEnd = Math.min(...first.map((e) => e.end));
      assert.ok(first.every((e) => e.start < firstEnd), 'the store and the four lists are in flight together');
      const screenLayers = log.filter((e) => /^\/api\/tpp\/v1\/screens\/\d+\/layers$/.test(e.path));
      if (screenLayers.length > 1) {
        const end = Math.min(...screenLayers.map((e) => e.end));
        assert.ok(screenLayers.every((e) => e.start < end), 'the screens are read in parallel');
      }
      const screenEnd = Math.max(...log.filter((e) => e.path.startsWith('/api/tpp/v1/screens/')).map((e) => e.end));
      assert.ok(log.filter((e) => e.path.startsWith('/api/tpp/v1/auxiliary-screens/')).every((e) => e.start > screenEnd),
        'the Aux screens follow once every screen is done');
      page.close();

      // A second read within 5000 ms: no store request.
      const again = openPage(sim.port, 'host');
      await readAndBuild(again);
      await readAndBuild(again);
      assert.strictEqual(again.log.filter((e) => e.path === '/api/stores/device').length, 1);
      again.close();
    } finally {
      await sim.stop();
    }
  });

test('a device that requires a login is read after one login, whose password never shows',
  { skip: !SIM && 'no built tarnwick-sim', timeout: 60000 }, async () => {
    const user = 'op erator';
    const password = 'p&w=1 ü+';
    const sim = await startSimulator({ login: `${user}:${password}`, lifetimeMs: LIFETIME_MS });
    try {
      const page = openPage(sim.port, 'host');
      const attempt = (u, p) => page.run(`readLivePremierRuntime('program', ${JSON.stringify(u)}, ${JSON.stringify(p)},
        { full: true }, null).then(() => 'read', (e) => e.message)`);

      assert.match(await attempt('', ''), /^LivePremier returned HTTP 401 for \/api\/tpp\/v1\/[a-z-]+ — Log in first\.$/);
      const refused = await attempt(user, 'Zq7-not-it');
      assert.match(refused, /^LivePremier returned HTTP 401 for \/auth\/login( — .+)?$/);
      assert.ok(!refused.includes('Zq7'), refused);
      assert.strictEqual(page.run('liveLink.authKey'), '');

      const { built } = await readAndBuild(page, user, password);
      assert.deepStrictEqual(built.problems, []);
      assert.strictEqual(page.run('liveLink.authKey'), `http://127.0.0.1:${sim.port}\n${user}`);
      await readAndBuild(page, user, password);
      const logins = (await sim.waitForRequests(0)).filter((l) => l.startsWith('POST /auth/login'));
      assert.deepStrictEqual(logins, ['POST /auth/login 401', 'POST /auth/login 200'], 'one login for two reads');
      page.close();
    } finally {
      await sim.stop();
    }
  });
