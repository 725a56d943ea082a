'use strict';
// Connect, Disconnect, the remembered settings, the read cycle and the connection status, driven through a
// fake host bridge (tests/page/live-fake-host.js) and fake timers.
const test = require('node:test');
const assert = require('node:assert');
const { openLivePage, TPP } = require('./live-fake-host');

const CONFIG_KEY = 'zovudir.livepremier.runtime.v1';
const ORIGIN = 'http://127.0.0.1:3000';

// Values built in the page's realm, compared as plain data.
function data(t, expr) {
  return JSON.parse(t.run(`JSON.stringify(${expr})`));
}

function text(el) {
  return el ? el.textContent : null;
}

function notes(t, id) {
  return [...t.$(id).children].map((el) => ({ text: el.textContent, cls: el.className }));
}

// Replaces the import's problems and warnings while keeping its real state and statistics.
function overrideImport(t, problems, warnings) {
  t.page.window.__testImport = { problems, warnings };
  t.run(`(() => {
    const real = buildLiveState;
    window.buildLiveState = (snapshot) => {
      const built = real(snapshot);
      built.problems = window.__testImport.problems.slice();
      built.warnings = window.__testImport.warnings.slice();
      return built;
    };
  })()`);
}

// Counts calls of page functions that the redraw path goes through.
function countCalls(t, names) {
  const counts = Object.fromEntries(names.map((n) => [n, 0]));
  for (const name of names) {
    const real = t.run(name);
    t.page.window[name] = (...args) => { counts[name] += 1; return real(...args); };
  }
  return counts;
}

test('a clean first read shows the busy status, applies, then goes live when the socket opens', async () => {
  const t = openLivePage();
  let openSocket = null;
  t.host.socketConnect = (args) => new Promise((resolve) => {
    openSocket = () => { t.host.open(args.socketId); resolve(null); };
  });
  t.run('connectLivePremier()');
  // The visible read draws its status before any answer arrives.
  assert.strictEqual(text(t.$('lp-status')), 'Reading LivePremier REST resources…');
  assert.strictEqual(t.$('lp-status').className, 'live-status busy');
  assert.strictEqual(t.$('lp-connect').disabled, true);
  assert.strictEqual(text(t.$('pip-live')), 'reading');

  await t.clock.tick(20);
  const link = t.link();
  assert.strictEqual(link.status, 'ready');
  assert.strictEqual(link.busy, false);
  assert.strictEqual(link.message, 'Connected read-only · program bus · live sync and auto-apply active.');
  assert.strictEqual(t.run('appView'), 'capacity');
  assert.strictEqual(t.$('capacity-screen').hidden, false);
  assert.strictEqual(t.$('connection-screen').hidden, true);
  assert.strictEqual(t.$('lp-connect').disabled, false);
  assert.strictEqual(text(t.$('pip-live')), 'syncing');
  assert.strictEqual(t.$('pip-live').className, 'count-pip live-pip ready');
  assert.deepStrictEqual(data(t, 'state.screens.map((s) => s.tag)'), ['S1', 'S2']);
  assert.deepStrictEqual(
    [...t.$('lp-summary').querySelectorAll('.live-stat')].map((el) => [el.querySelector('span').textContent, el.querySelector('b').textContent]),
    [['Inputs', '2'], ['Outputs', '2'], ['Screens', '2'], ['Aux', '0']],
  );
  assert.strictEqual(t.$('lp-summary').hidden, false);
  assert.strictEqual(text(t.$('capacity-connection')),
    `AQL RS1 · 1 VPU · 2 inputs · 2 outputs · program bus · read-only · ${ORIGIN}`);

  openSocket();
  await t.clock.tick(0);
  assert.strictEqual(text(t.$('pip-live')), 'live');
  assert.strictEqual(t.link().message, `Connected read-only to ${ORIGIN} · Web RCS live socket ready.`);
  t.close();
});

test('an import with problems is not applied and lists its problems first, marked bad', async (t0) => {
  const cases = [
    { problems: ['P1'], message: 'Snapshot read, but 1 item cannot be represented safely. Nothing was applied.' },
    { problems: ['P1', 'P2', 'P3'], message: 'Snapshot read, but 3 items cannot be represented safely. Nothing was applied.' },
  ];
  for (const c of cases) {
    await t0.test(`${c.problems.length} problem(s)`, async () => {
      const t = openLivePage();
      overrideImport(t, c.problems, ['W1']);
      const before = t.run('JSON.stringify(state)');
      await t.connect();
      assert.strictEqual(t.link().status, 'error');
      assert.strictEqual(t.link().message, c.message);
      assert.strictEqual(t.run('appView'), 'connect');
      assert.strictEqual(t.run('JSON.stringify(state)'), before);
      assert.strictEqual(text(t.$('pip-live')), 'error');
      assert.strictEqual(t.$('lp-status').className, 'live-status error');
      const expected = c.problems.map((p) => ({ text: p, cls: 'live-warning bad' }))
        .concat([{ text: 'W1', cls: 'live-warning' }]);
      assert.deepStrictEqual(notes(t, 'lp-warnings'), expected);
      assert.deepStrictEqual(notes(t, 'capacity-warnings'), expected);
      // The socket still opens for a read that found problems.
      assert.strictEqual(t.host.calls('live_premier_socket_connect').length, 1);
      t.close();
    });
  }
});

test('at most ten notes are listed, then a count of the rest', async (t0) => {
  const cases = [
    { count: 10, hint: null },
    { count: 11, hint: '+ 1 more note' },
    { count: 12, hint: '+ 2 more notes' },
  ];
  for (const c of cases) {
    await t0.test(`${c.count} notes`, async () => {
      const t = openLivePage();
      const warnings = Array.from({ length: c.count }, (_, i) => (i === 0 ? '<b>Out & "1"</b>' : `Warning ${i + 1}`));
      overrideImport(t, [], warnings);
      await t.connect();
      for (const id of ['lp-warnings', 'capacity-warnings']) {
        const shown = notes(t, id);
        assert.strictEqual(shown.filter((n) => n.cls === 'live-warning').length, 10);
        assert.strictEqual(shown[0].text, '<b>Out & "1"</b>', 'device texts are escaped, not parsed');
        const hint = shown.find((n) => n.cls === 'hint');
        assert.strictEqual(hint ? hint.text : null, c.hint);
      }
      t.close();
    });
  }
});

test('a read that gives the applied state again draws nothing', async () => {
  const t = openLivePage();
  await t.connect();
  const message = t.link().message;
  const calls = countCalls(t, ['render', 'renderLivePremier']);
  const readAt = t.link().lastReadAt;
  await t.clock.tick(50);
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(40);
  assert.ok(t.link().lastReadAt > readAt, 'a new read ran');
  assert.deepStrictEqual(calls, { render: 0, renderLivePremier: 0 });
  assert.strictEqual(t.link().message, message);
  assert.strictEqual(t.link().status, 'ready');
  assert.deepStrictEqual(t.clock.pending('frame'), []);

  // A changed device is applied and redrawn once, on the next frame.
  t.device.inputs[0].label = 'Camera One';
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(40);
  assert.strictEqual(calls.render, 1);
  assert.strictEqual(t.run('state.inputs[0].label'), 'Camera One');
  t.close();
});

test('a silent read that finds the applied state again after an error takes the error off the screen', async (t0) => {
  const cases = [
    { name: 'failed read', cause: (t) => t.device.failNext.set(`${TPP}/inputs`, { status: 500, body: '' }), undo: () => {} },
    { name: 'import with problems', cause: (t) => overrideImport(t, ['P1'], []), undo: (t) => { t.page.window.__testImport.problems = []; } },
    {
      name: 'refused layout',
      cause: (t) => t.run(`(() => {
        window.__realBuild = buildLiveState;
        window.buildLiveState = (snapshot) => { const b = window.__realBuild(snapshot); b.state.vpus = 0; return b; };
      })()`),
      undo: (t) => t.run('window.buildLiveState = window.__realBuild'),
    },
  ];
  for (const c of cases) {
    await t0.test(c.name, async () => {
      const t = openLivePage();
      await t.connect();
      const applied = t.run('JSON.stringify(state)');
      c.cause(t);
      t.run('scheduleLiveRefresh(true)');
      await t.clock.tick(40);
      assert.strictEqual(text(t.$('pip-live')), 'error');
      c.undo(t);
      const calls = countCalls(t, ['render']);
      t.run('scheduleLiveRefresh(true)');
      await t.clock.tick(40);
      assert.strictEqual(t.run('JSON.stringify(state)'), applied);
      assert.strictEqual(calls.render, 0, 'the unchanged state is not redrawn');
      assert.strictEqual(t.link().status, 'ready');
      assert.strictEqual(text(t.$('pip-live')), 'live');
      assert.strictEqual(t.$('lp-status').className, 'live-status ready');
      assert.strictEqual(text(t.$('lp-status')), 'Connected read-only · program bus · live sync and auto-apply active.');
      assert.strictEqual(t.$('capacity-warnings').querySelectorAll('.bad').length, 0);
      t.close();
    });
  }
});

test('queued redraws run once per animation frame and keep the vertical scroll position', async () => {
  const t = openLivePage();
  await t.connect();
  const w = t.page.window;
  let scrollY = 640;
  Object.defineProperty(w, 'scrollY', { configurable: true, get: () => scrollY });
  Object.defineProperty(w, 'scrollX', { configurable: true, get: () => 0 });
  const scrolls = [];
  w.scrollTo = (x, y) => { scrolls.push([x, y]); scrollY = y; };
  let renders = 0;
  const realRender = t.run('render');
  // A full redraw rebuilds the page, which moves the scroll position.
  w.render = () => { renders += 1; realRender(); scrollY = 0; };
  t.run('queueLiveRender(); queueLiveRender(); queueLiveRender()');
  assert.strictEqual(renders, 0, 'not before the frame');
  await t.clock.tick(20);
  assert.strictEqual(renders, 1);
  assert.deepStrictEqual(scrolls, [[0, 640]]);
  assert.strictEqual(t.link().renderFrame, null);
  t.close();
});

test('Connect while a silent read runs overtakes it', async () => {
  const t = openLivePage();
  await t.connect();
  t.host.hold();
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(0);
  assert.strictEqual(t.link().busy, true);
  assert.strictEqual(t.link().visibleBusy, false, 'a read with a snapshot held is silent');
  assert.strictEqual(t.$('lp-connect').disabled, false);

  // The held answers still name "Camera 1"; the device now says otherwise.
  t.device.inputs[0].label = 'Renamed';
  const heldCount = t.host.held.length;
  t.host.holding = false;
  t.run('connectLivePremier()');
  assert.strictEqual(t.link().visibleBusy, true);
  assert.strictEqual(text(t.$('lp-status')), 'Reading LivePremier REST resources…');
  assert.strictEqual(t.run('appView'), 'connect');
  await t.clock.tick(20);
  const snapshot = t.link().snapshot;
  assert.strictEqual(t.run('state.inputs[0].label'), 'Renamed');

  // The overtaken read ends afterwards and changes nothing.
  assert.ok(heldCount > 0);
  t.host.release();
  await t.clock.tick(20);
  assert.strictEqual(t.link().snapshot, snapshot);
  assert.strictEqual(t.run('state.inputs[0].label'), 'Renamed');
  assert.strictEqual(t.link().status, 'ready');
  assert.strictEqual(t.link().busy, false);
  t.close();
});

test('a failure of an overtaken read leaves the newer connection alone', async () => {
  const t = openLivePage();
  t.device.credentials = { user: 'ops', pass: 'pw' };
  t.$('lp-username').value = 'ops';
  t.$('lp-password').value = 'pw';
  await t.connect();
  const key = t.link().authKey;
  assert.strictEqual(key, `${ORIGIN}\nops`);
  t.host.hold();
  t.device.failNext.set(`${TPP}/inputs`, { status: 401, body: '' });
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(0);
  // A bus change overtakes the read; its 401 then arrives.
  await t.setField('lp-target', 'preview');
  t.host.release();
  await t.clock.tick(20);
  assert.strictEqual(t.link().authKey, key);
  assert.notStrictEqual(t.link().status, 'error');
  t.close();
});

test('Disconnect draws the blank state, empties the password and keeps the user name', async () => {
  const t = openLivePage();
  t.device.credentials = { user: 'ops', pass: 'pw' };
  t.$('lp-username').value = 'ops';
  t.$('lp-password').value = 'pw';
  await t.connect();
  assert.strictEqual(t.run('state.screens.length'), 2);
  const calls = countCalls(t, ['render']);
  t.run('disconnectLivePremier()');
  assert.strictEqual(calls.render, 1, 'redrawn at once');
  assert.strictEqual(t.run('JSON.stringify(state)'), t.run('JSON.stringify(blankState())'));
  assert.deepStrictEqual(data(t, '[state.vpus, state.inputs.length, state.outputs.length]'), [1, 8, 8]);
  assert.strictEqual(t.$('lp-password').value, '');
  assert.strictEqual(t.$('lp-username').value, 'ops');
  const link = t.link();
  assert.strictEqual(link.status, 'idle');
  assert.strictEqual(link.auto, false);
  assert.strictEqual(link.snapshot, null);
  assert.strictEqual(link.authKey, '');
  assert.strictEqual(link.message, 'Enter a simulator or Zovudir address, then connect.');
  assert.strictEqual(text(t.$('lp-status')), 'Enter a simulator or Zovudir address, then connect.');
  assert.strictEqual(text(t.$('pip-live')), 'offline');
  assert.strictEqual(t.$('lp-summary').hidden, true);
  assert.strictEqual(t.$('lp-warnings').children.length, 0);
  assert.strictEqual(t.run('appView'), 'connect');
  assert.deepStrictEqual(data(t, '[liveDeviceCache.value, liveDeviceCache.at, liveDeviceCache.endpoint]'), [null, 0, '']);
  t.close();
});

test('remembered settings: bus and address with defaults', async (t0) => {
  const cases = [
    { name: 'nothing stored', stored: undefined, target: 'program', address: '127.0.0.1:3000' },
    { name: 'PREVIEW in capitals and an empty address', stored: '{"target":"PREVIEW","address":""}', target: 'program', address: '127.0.0.1:3000' },
    { name: 'preview and an address', stored: '{"target":"preview","address":"10.0.0.7:3000"}', target: 'preview', address: '10.0.0.7:3000' },
    { name: 'text that is not JSON', stored: '{target: preview', target: 'program', address: '127.0.0.1:3000' },
    { name: 'JSON null', stored: 'null', target: 'program', address: '127.0.0.1:3000' },
  ];
  for (const c of cases) {
    await t0.test(c.name, () => {
      const t = openLivePage({ storage: c.stored === undefined ? {} : { [CONFIG_KEY]: c.stored } });
      assert.deepStrictEqual(data(t, 'readLiveConfig()'), { target: c.target, address: c.address });
      t.run('initLiveFields()');
      assert.strictEqual(t.$('lp-target').value, c.target);
      assert.strictEqual(t.$('lp-address').value, c.address);
      t.close();
    });
  }
});

test('the transport line names the host or the browser', () => {
  const native = openLivePage();
  native.run('initLiveFields()');
  assert.strictEqual(text(native.$('lp-origin')), 'Tarnwick · REST + WebSocket');
  native.close();
  const browser = openLivePage({ native: false });
  browser.run('initLiveFields()');
  assert.strictEqual(text(browser.$('lp-origin')), 'Browser · same-origin REST required');
  browser.close();
});

test('the password is never stored, shown or kept; only the login request carries it', async () => {
  const secret = 'pässwörd Secret+7';
  const t = openLivePage();
  t.device.credentials = { user: 'ops admin', pass: secret };
  await t.setField('lp-address', ' 127.0.0.1:3000 ');
  t.$('lp-username').value = ' ops admin ';
  t.$('lp-password').value = secret;
  await t.connect();
  assert.strictEqual(t.link().status, 'ready');
  // A settings change, a reconcile and a Disconnect all write or redraw.
  await t.setField('lp-target', 'preview');
  await t.clock.tick(5100);
  t.run('disconnectLivePremier()');

  const w = t.page.window;
  assert.strictEqual(w.localStorage.getItem(CONFIG_KEY), '{"target":"preview","address":"127.0.0.1:3000"}');
  const stored = [];
  for (const store of [w.localStorage, w.sessionStorage]) {
    for (let i = 0; i < store.length; i++) stored.push(store.key(i), store.getItem(store.key(i)));
  }
  const linkText = JSON.stringify(t.link(), (k, v) => (v instanceof w.Set ? [...v] : v));
  const places = { stored: stored.join('\n'), cookie: w.document.cookie, markup: w.document.documentElement.outerHTML, link: linkText };
  const encoded = new URLSearchParams([['p', secret]]).toString().slice(2);
  for (const [where, content] of Object.entries(places)) {
    assert.ok(!content.includes(secret) && !content.includes(encoded), `password found in ${where}`);
  }
  const carrying = t.host.invocations.filter((c) => {
    const args = JSON.stringify(c.args);
    return args.includes(encoded) || args.includes(secret);
  });
  assert.ok(carrying.length >= 1);
  for (const c of carrying) {
    assert.strictEqual(c.command, 'live_premier_request');
    assert.strictEqual(c.args.request.method, 'POST');
    assert.strictEqual(new URL(c.args.request.url).pathname, '/auth/login');
  }
  t.close();
});

test('a read failing with HTTP 401 or 403 forgets the login; other failures keep it', async (t0) => {
  const cases = [
    { status: 401, forgets: true },
    { status: 403, forgets: true },
    { status: 500, forgets: false },
  ];
  for (const c of cases) {
    await t0.test(`HTTP ${c.status}`, async () => {
      const t = openLivePage();
      t.device.credentials = { user: 'ops', pass: 'pw' };
      t.$('lp-username').value = 'ops';
      t.$('lp-password').value = 'pw';
      await t.connect();
      const logins = () => t.host.paths().filter((p) => p === '/auth/login').length;
      assert.strictEqual(logins(), 1);
      t.device.failNext.set(`${TPP}/inputs`, { status: c.status, body: '' });
      t.run('scheduleLiveRefresh(true)');
      await t.clock.tick(20);
      assert.strictEqual(t.link().status, 'error');
      assert.strictEqual(t.link().message, `LivePremier returned HTTP ${c.status} for ${TPP}/inputs`);
      assert.strictEqual(t.link().authKey, c.forgets ? '' : `${ORIGIN}\nops`);
      t.run('scheduleLiveRefresh(true)');
      await t.clock.tick(20);
      assert.strictEqual(logins(), c.forgets ? 2 : 1);
      assert.strictEqual(t.link().status, 'ready');
      t.close();
    });
  }
});

test('failure texts of a first read', async (t0) => {
  const HOST_TIMEOUT = 'LivePremier did not respond before the request timed out.';
  const cases = [
    { name: 'host sentence', reject: HOST_TIMEOUT, message: HOST_TIMEOUT },
    { name: 'host network failure', reject: 'Network error while contacting LivePremier', message: `LivePremier is not responding at ${ORIGIN}. Start the simulator or check the device address.` },
    { name: 'empty failure', reject: '', message: 'LivePremier connection failed.' },
    {
      name: 'browser fetch type error',
      native: false,
      fetch: () => Promise.reject(new TypeError('Failed to fetch')),
      message: 'This browser cannot read LivePremier REST across origins. Open Tarnwick for a direct one-runtime connection.',
    },
    { name: 'unusable address', address: 'ws://127.0.0.1:3000', message: 'The LivePremier address must use HTTP or HTTPS.' },
  ];
  for (const c of cases) {
    await t0.test(c.name, async () => {
      const t = openLivePage({ native: c.native, fetch: c.fetch });
      if (c.reject !== undefined) t.host.reject = () => c.reject;
      if (c.address) t.$('lp-address').value = c.address;
      await t.connect();
      assert.strictEqual(t.link().status, 'error');
      assert.strictEqual(t.link().message, c.message);
      assert.strictEqual(text(t.$('lp-status')), c.message);
      assert.strictEqual(text(t.$('pip-live')), 'error');
      assert.strictEqual(t.$('lp-connect').disabled, false);
      assert.strictEqual(t.link().busy, false);
      assert.strictEqual(t.run('appView'), 'connect');
      t.close();
    });
  }
});

test('Enter in a connection field connects, also during a visible read; a disabled Connect does nothing', async () => {
  const t = openLivePage();
  t.host.hold();
  const enter = (id) => t.$(id).dispatchEvent(new t.page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  enter('lp-password');
  assert.strictEqual(t.link().auto, true);
  assert.strictEqual(t.link().visibleBusy, true);
  const generation = t.link().generation;
  t.$('lp-connect').click();
  assert.strictEqual(t.link().generation, generation, 'the disabled button is ignored');
  enter('lp-address');
  assert.strictEqual(t.link().generation, generation + 1);
  enter('lp-target');
  assert.strictEqual(t.link().generation, generation + 1, 'Enter on the bus selector does not connect');
  t.host.release();
  await t.clock.tick(20);
  assert.strictEqual(t.link().status, 'ready');
  t.close();
});

test('the change event that follows an Enter with a new address does not overtake the read it started', async () => {
  const t = openLivePage();
  const address = t.$('lp-address');
  address.value = 'localhost';
  address.dispatchEvent(new t.page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const generation = t.link().generation;
  // Browsers fire change on Enter, or at the blur afterwards.
  address.dispatchEvent(new t.page.window.Event('change', { bubbles: true }));
  assert.strictEqual(t.link().generation, generation);
  await t.clock.tick(20);
  assert.strictEqual(t.link().status, 'ready');
  address.dispatchEvent(new t.page.window.Event('change', { bubbles: true }));
  assert.strictEqual(t.link().status, 'ready');
  assert.notStrictEqual(t.link().snapshot, null);
  t.close();
});

test('settings changes: the address drops the socket, the bus keeps it and the reconcile reads the new bus', async (t0) => {
  await t0.test('address', async () => {
    const t = openLivePage();
    await t.connect();
    await t.setField('lp-address', '127.0.0.2:3000');
    const link = t.link();
    assert.strictEqual(link.status, 'idle');
    assert.strictEqual(link.message, 'Connection settings changed. Connect when ready.');
    assert.strictEqual(text(t.$('lp-status')), 'Connection settings changed. Connect when ready.');
    assert.strictEqual(link.snapshot, null);
    assert.strictEqual(link.socket, null);
    assert.strictEqual(link.reconcile, null);
    assert.strictEqual(link.auto, true);
    assert.deepStrictEqual(t.host.calls('live_premier_socket_disconnect').map((c) => c.args), [{ socketId: 1 }]);
    assert.strictEqual(t.page.window.localStorage.getItem(CONFIG_KEY), '{"target":"program","address":"127.0.0.2:3000"}');
    t.close();
  });
  await t0.test('bus', async () => {
    const t = openLivePage();
    await t.connect();
    const before = t.run('JSON.stringify(state)');
    await t.setField('lp-target', 'preview');
    assert.strictEqual(t.link().status, 'idle');
    assert.strictEqual(t.link().socket.id, 1);
    assert.notStrictEqual(t.link().reconcile, null);
    assert.strictEqual(t.run('JSON.stringify(state)'), before);
    t.host.requests.length = 0;
    await t.clock.tick(5000);
    assert.ok(t.host.paths().includes(`${TPP}/screens/1/layers/1/presets/preview`));
    assert.strictEqual(t.link().snapshot.target, 'preview');
    assert.strictEqual(t.link().message, 'Connected read-only · preview bus · live sync and auto-apply active.');
    // Preview swaps the layer sources, so the applied state changed.
    assert.notStrictEqual(t.run('JSON.stringify(state)'), before);
    t.close();
  });
  for (const [id, value] of [['lp-target', 'preview'], ['lp-address', '127.0.0.2:3000']]) {
    await t0.test(`${id} during the visible first read`, async () => {
      const t = openLivePage();
      t.host.hold();
      t.run('connectLivePremier()');
      assert.strictEqual(t.$('lp-connect').disabled, true);
      await t.setField(id, value);
      // The overtaken read is gone for good, so the busy look must go with it.
      t.host.release();
      await t.clock.tick(20000);
      assert.strictEqual(t.link().status, 'idle');
      assert.strictEqual(t.$('lp-connect').disabled, false);
      assert.strictEqual(text(t.$('pip-live')), 'offline');
      assert.strictEqual(t.$('lp-status').className, 'live-status idle');
      assert.strictEqual(text(t.$('lp-status')), 'Connection settings changed. Connect when ready.');
      assert.strictEqual(t.link().snapshot, null);
      t.close();
    });
  }
});

test('the connection line without a read, and with an unusable address', () => {
  const t = openLivePage();
  t.run('renderLivePremier()');
  assert.strictEqual(text(t.$('capacity-connection')), `program bus · read-only · ${ORIGIN}`);
  t.$('lp-target').value = 'preview';
  t.$('lp-address').value = 'https://Device.Example:443/path';
  t.run('renderLivePremier()');
  assert.strictEqual(text(t.$('capacity-connection')), 'preview bus · read-only · https://device.example');
  t.$('lp-address').value = 'host:port';
  t.run('renderLivePremier()');
  assert.strictEqual(text(t.$('capacity-connection')), '');
  t.close();
});

test('the connection line counts rotated outputs when there are any', async () => {
  const t = openLivePage();
  await t.connect();
  t.run(`liveLink.built.stats.rotatedOutputs = 1; liveLink.built.stats.rotationReservedPlugs = 1; renderLivePremier()`);
  assert.strictEqual(text(t.$('capacity-connection')),
    `AQL RS1 · 1 VPU · 2 inputs · 2 outputs · 1 rotated / 1 reserved · program bus · read-only · ${ORIGIN}`);
  t.close();
});

test('a clean import whose layout fails is refused and leaves the state', async () => {
  const t = openLivePage();
  await t.connect();
  const before = t.run('JSON.stringify(state)');
  t.run(`(() => {
    const real = buildLiveState;
    window.buildLiveState = (snapshot) => { const b = real(snapshot); b.state.vpus = 0; return b; };
  })()`);
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(40);
  assert.strictEqual(t.link().status, 'error');
  assert.strictEqual(t.link().message, 'The live snapshot changed to a layout the planner cannot represent safely.');
  assert.strictEqual(t.run('JSON.stringify(state)'), before);
  t.close();
});

// Reads are told apart by their /system request, which every read sends once.
function readsOf(t) {
  return t.host.requests.filter((r) => r.path === `${TPP}/system`);
}

const S2_LAYER = { channel: 'DEVICE', data: { path: ['screenList', 'items', 'S2', 'layerList', 'items', 'L1', 'status'], value: 1 } };
const S1_LAYER = { channel: 'DEVICE', data: { path: ['screenList', 'items', 'S1', 'layerList', 'items', 'L1', 'status'], value: 1 } };

test('a settle re-read starts 180 ms after the end of the read cycle that asked for it', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  // Every answer takes 30 ms, so a read cycle takes a while.
  t.host.latency = 30;
  const cycles = [];
  const real = t.run('fetchLivePremier');
  t.page.window.fetchLivePremier = async (request) => {
    const cycle = { start: t.clock.now, end: null };
    cycles.push(cycle);
    await real(request);
    cycle.end = t.clock.now;
  };
  const sentAt = t.clock.now;
  t.host.send(1, S2_LAYER);
  await t.clock.tick(3000);
  assert.strictEqual(cycles.length, 3, 'the read and its two settle re-reads');
  assert.strictEqual(cycles[0].start - sentAt, 100);
  assert.ok(cycles[0].end - cycles[0].start >= 60, 'each cycle takes more than one answer');
  assert.deepStrictEqual(cycles.slice(1).map((c, i) => c.start - cycles[i].end), [180, 180]);
  t.close();
});

test('a partial read overtaken by newer changes settles nothing; the newer changes get their own read and re-reads', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  t.host.requests.length = 0;
  t.host.hold();
  t.host.send(1, S2_LAYER);
  await t.clock.tick(100);
  assert.strictEqual(t.link().busy, true);
  t.host.send(1, S1_LAYER);
  t.host.release();
  await t.clock.tick(2000);
  // The overtaken read, the newer change's read at once, and two settle re-reads of the newer path.
  const reads = readsOf(t);
  assert.strictEqual(reads.length, 4);
  for (const read of reads.slice(2)) {
    const paths = t.host.requests.filter((r) => r.at === read.at).map((r) => r.path);
    assert.ok(paths.includes(`${TPP}/screens/1/layers`) && !paths.includes(`${TPP}/screens/2/layers`), 'the re-reads are the newer change\'s');
  }
  assert.deepStrictEqual(data(t, '[liveLink.eventRevision, liveLink.appliedEventRevision, liveLink.settleAttempts]'), [2, 2, 0]);
  t.close();
});

test('a read overtaken by Connect or a settings change skips its final step', async (t0) => {
  // The overtaken read fails as soon as its first answers arrive; a change message during it asked for
  // a follow-up. Only the newer connection may end its own read or schedule reads.
  const cases = [
    { name: 'Connect', overtake: (t) => t.run('connectLivePremier()'), newerRead: true },
    { name: 'Disconnect, then Connect', overtake: (t) => t.run('disconnectLivePremier(); connectLivePremier()'), newerRead: true },
    { name: 'a bus change', overtake: (t) => t.setField('lp-target', 'preview'), newerRead: false },
    { name: 'an address change', overtake: (t) => t.setField('lp-address', 'localhost:3000'), newerRead: false },
  ];
  for (const c of cases) {
    await t0.test(c.name, async () => {
      const t = openLivePage();
      await t.connect();
      await t.clock.tick(1000);
      t.host.hold();
      t.host.reject = () => 'LivePremier did not respond before the request timed out.';
      t.run('scheduleLiveRefresh(true)');
      await t.clock.tick(0);
      const overtaken = t.host.held.length;
      assert.ok(overtaken > 0 && t.link().busy);
      t.host.reject = null;
      t.host.send(1, S2_LAYER);
      assert.strictEqual(t.link().dirty, true);
      await c.overtake(t);
      const requests = t.host.requests.length;
      // The overtaken read's answers arrive (the newer read's stay held).
      for (const deliver of t.host.held.splice(0, overtaken)) deliver();
      await t.clock.tick(50);
      assert.strictEqual(t.link().busy, c.newerRead);
      assert.strictEqual(t.link().visibleBusy, c.newerRead);
      assert.strictEqual(t.$('lp-connect').disabled, c.newerRead);
      assert.strictEqual(t.host.requests.length, requests, 'no read was started for the newer connection');
      assert.notStrictEqual(t.link().status, 'error');
      t.host.release();
      await t.clock.tick(50);
      assert.strictEqual(t.link().status, c.newerRead ? 'ready' : 'idle');
      t.close();
    });
  }
});

test('Connect is disabled only during a visible read, never during a silent one', async () => {
  const t = openLivePage();
  await t.connect();
  t.host.hold();
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(0);
  assert.strictEqual(t.link().busy, true);
  assert.strictEqual(t.link().visibleBusy, false);
  // The lost socket draws the status while the silent read runs.
  t.host.close(1, 'The LivePremier socket disconnected.');
  assert.strictEqual(t.$('lp-connect').disabled, false);
  assert.strictEqual(text(t.$('pip-live')), 'error');
  assert.strictEqual(t.$('lp-status').className, 'live-status error');
  t.host.release();
  await t.clock.tick(20);
  assert.strictEqual(t.$('lp-connect').disabled, false);
  t.close();
});
