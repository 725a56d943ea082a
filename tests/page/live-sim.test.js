'use strict';
// The live sync against the real device simulator: Connect imports its device, and changes made through
// the simulator's control requests reach the planner state over the live socket. Real timers; every wait
// is bounded.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { loadPage } = require('./harness');
const { SIMULATOR, startSimulator, installSimHost } = require('./live-sim-bridge');

const DEVICES = path.join(__dirname, '..', '..', 'tools', 'simulator', 'devices');
const skip = SIMULATOR ? false : 'tarnwick-sim is not built (set TARNWICK_SIM or build tools/simulator)';
if (skip) console.log(`# live-sim: SKIPPED, ${skip}`);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function openConnected(t, sim, { username = '', password = '' } = {}) {
  let host = null;
  const page = loadPage({ beforeParse: (w) => { host = installSimHost(w); } });
  t.after(() => { host.shutdown(); page.close(); });
  const run = (code) => page.run(code);
  page.document.getElementById('lp-address').value = `127.0.0.1:${sim.port}`;
  page.document.getElementById('lp-username').value = username;
  page.document.getElementById('lp-password').value = password;
  run('connectLivePremier()');
  await until(() => !run('liveLink.busy') && run('liveLink.status') !== 'busy', 'the first read');
  return { page, host, run };
}

test('Connect shows the simulator device and follows its changes', { skip }, async (t) => {
  const sim = await startSimulator({ device: path.join(DEVICES, 'default.json') });
  t.after(() => sim.stop());
  const { run, page } = await openConnected(t, sim);
  assert.strictEqual(run('liveLink.status'), 'ready', run('liveLink.message'));
  assert.strictEqual(run('appView'), 'capacity');
  await until(() => run('!!liveLink.socket && liveLink.socket.readyState === 1'), 'the live socket');
  assert.strictEqual(page.document.getElementById('pip-live').textContent, 'live');
  assert.ok(run('state.screens.length') > 0);

  // A layer's mixer mode, carried by the device store, is patched in and read back.
  const mode = () => run('state.screens[0].layers[0].mode');
  const before = mode();
  await sim.control('/screens/1/layers/1', { mixing: before !== 'mix' });
  await until(() => mode() !== before, 'the mixer mode change');
  assert.strictEqual(mode(), before === 'mix' ? 'split' : 'mix');

  // A layer's source, read over REST, follows too.
  const source = () => JSON.stringify(run('state.screens[0].layers[0].src'));
  const firstSource = source();
  const inputs = await (await fetch(`${sim.origin}/api/tpp/v1/inputs`)).json();
  const rows = Array.isArray(inputs) ? inputs : inputs.items || inputs.content || inputs.data;
  const current = run('state.screens[0].layers[0].src');
  const currentNative = current && current.type === 'input'
    ? run(`state.inputs.findIndex((i) => i.id === ${current.id})`) : -1;
  const other = rows.find((r, k) => k !== currentNative && Number(r.capacity) === 1 && r.isEnabled !== false);
  await sim.control('/screens/1/layers/1', { program: { sourceType: 'input', sourceId: Number(other.id) } });
  await until(() => source() !== firstSource, 'the source change');
  assert.strictEqual(run('liveLink.status'), 'ready');
});

test('a device change that cannot be laid out is listed, and the shown state stays', { skip }, async (t) => {
  const sim = await startSimulator({ device: path.join(DEVICES, 'default.json') });
  t.after(() => sim.stop());
  const { run } = await openConnected(t, sim);
  await until(() => run('!!liveLink.socket && liveLink.socket.readyState === 1'), 'the live socket');
  const shown = run('JSON.stringify(state)');
  await sim.control('/device', { name: 'problems' });
  await until(() => run('liveLink.status') === 'error', 'the refused import');
  assert.match(run('liveLink.message'), /^Snapshot read, but \d+ items? cannot be represented safely\. Nothing was applied\.$/);
  assert.strictEqual(run('JSON.stringify(state)'), shown);
  assert.ok(run('document.querySelectorAll("#capacity-warnings .live-warning.bad").length') > 0);
});

test('a login is sent once and its session cookie carries the reads and the socket', { skip }, async (t) => {
  const sim = await startSimulator({ device: path.join(DEVICES, 'default.json'), login: 'operator:open sesame' });
  t.after(() => sim.stop());
  await t.test('wrong password', async (tt) => {
    const { run } = await openConnected(tt, sim, { username: 'operator', password: 'pw-77x' });
    assert.strictEqual(run('liveLink.status'), 'error');
    assert.match(run('liveLink.message'), /^LivePremier returned HTTP 401 for \/auth\/login/);
    assert.ok(!run('liveLink.message').includes('pw-77x'), 'the query with the password never shows');
    assert.strictEqual(run('liveLink.authKey'), '');
  });
  await t.test('right password', async (tt) => {
    const { run, host } = await openConnected(tt, sim, { username: ' operator ', password: 'open sesame' });
    assert.strictEqual(run('liveLink.status'), 'ready', run('liveLink.message'));
    await until(() => run('!!liveLink.socket && liveLink.socket.readyState === 1'), 'the live socket');
    const before = run('state.screens[0].layers[0].mode');
    await sim.control('/screens/1/layers/1', { mixing: before !== 'mix' });
    await until(() => run('state.screens[0].layers[0].mode') !== before, 'the change over the logged-in socket');
    assert.strictEqual(host.requests.filter((r) => r.path === '/auth/login').length, 1);
  });
});
