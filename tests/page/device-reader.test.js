'use strict';
// The device reader: origin, the two transports (host request bridge, the page's own fetch), the REST
// error texts, the store cache and one snapshot read, against a small fake device.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');

const HTTP = Symbol('http');
// A non-JSON or non-2xx answer of the fake device.
function http(status, text = '') {
  return { [HTTP]: true, status, text };
}

// routes: "/path" or "POST /path" (query ignored) -> JSON body, http(...), or a function of the URL.
// Every request is logged with its start and end in one sequence, so tests can see what overlapped.
function fakeDevice(routes) {
  const log = [];
  let seq = 0;
  async function respond(method, url) {
    const u = new URL(url);
    const entry = { method, url, path: u.pathname, query: u.search, start: seq++, end: null };
    log.push(entry);
    await new Promise((resolve) => setTimeout(resolve, 2));
    let answer = routes[`${method} ${u.pathname}`];
    if (answer === undefined && method === 'GET') answer = routes[u.pathname];
    if (typeof answer === 'function') answer = answer(u);
    if (answer === undefined) answer = http(404, 'Not found');
    entry.end = seq++;
    if (answer[HTTP]) return { status: answer.status, body: answer.text };
    return { status: 200, body: JSON.stringify(answer) };
  }
  return { log, respond };
}

// transport "host": the host (fake-host.js, under the real bridge) forwards to the fake; "fetch":
// window.fetch does.
function openPage(device, transport, address = '127.0.0.1:3000') {
  const calls = [];
  const page = loadPage({
    host: transport === 'host' ? {
      invoke(name, args) {
        calls.push({ name, args });
        if (name !== 'live_premier_request') throw `unknown command ${name}`;
        return device.respond(args.request.method, args.request.url);
      },
    } : null,
    beforeParse(window) {
      if (transport !== 'host') {
        window.fetch = async (url, init) => {
          calls.push({ url, init: JSON.parse(JSON.stringify(init)) });
          const r = await device.respond(init.method, url);
          return { status: r.status, ok: r.status >= 200 && r.status < 300, text: async () => r.body };
        };
      }
    },
  });
  page.setAddress = (text) => { page.document.getElementById('lp-address').value = text; };
  page.setAddress(address);
  page.calls = calls;
  return page;
}

// Runs an async page expression; gives { value } (through JSON) or { error } (the message, or the
// rejection itself when it is plain text).
async function settle(page, expr) {
  const out = await page.run(`(async () => {
    try { return JSON.stringify({ value: await (${expr}) }); }
    catch (e) { return JSON.stringify(typeof e === 'string' ? { text: e } : { error: e && e.message }); }
  })()`);
  return JSON.parse(out);
}

const read = (page, args = "'program', '', '', { full: true, paths: [], revision: 0 }, null") =>
  settle(page, `readLivePremierRuntime(${args})`);

test('liveEndpoint turns the address field into a device origin', () => {
  const page = openPage(fakeDevice({}), 'fetch');
  const placeholder = page.document.getElementById('lp-address').getAttribute('placeholder');
  const example = / or (\S+)$/.exec(placeholder)[1];
  const invalid = `Enter a valid LivePremier address, such as 127.0.0.1:3000 or ${example}.`;
  const scheme = 'The LivePremier address must use HTTP or HTTPS.';
  const cases = [
    ['', 'http://127.0.0.1:3000'],
    ['   ', 'http://127.0.0.1:3000'],
    ['LOCALHOST', 'http://localhost:3000'],
    ['127.0.0.1', 'http://127.0.0.1:3000'],
    ['127.0.0.1:80', 'http://127.0.0.1'],
    ['127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['localhost/path', 'http://localhost', 'not bare: the scheme default port'],
    ['  192.168.1.50  ', 'http://192.168.1.50'],
    ['10.1.2.3:3000', 'http://10.1.2.3:3000'],
    ['HTTPS://Device.Example:443/x?y#z', 'https://device.example'],
    ['http://localhost', 'http://localhost'],
    ['https://10.0.0.2:8443', 'https://10.0.0.2:8443'],
    ['ws://127.0.0.1:3000', { error: scheme }],
    ['ftp://device', { error: scheme }],
    ['device:abc', { error: invalid }],
    ['http://', { error: invalid }],
  ];
  for (const [address, want, note] of cases) {
    page.setAddress(address);
    let got;
    try { got = page.run('liveEndpoint()'); } catch (e) { got = { error: e.message }; }
    assert.deepStrictEqual(got, want, `${JSON.stringify(address)} ${note || ''}`);
  }
  page.close();
});

test('hasNativeLiveBridge needs the host bridge, or a host global with an invoke function', () => {
  const cases = [
    [undefined, false],
    [{}, false],
    [{ core: {} }, false],
    [{ core: { invoke: 'no' } }, false],
    [{ core: { invoke() {} } }, true],
  ];
  for (const [host, want] of cases) {
    const page = loadPage({ beforeParse(w) { if (host) w.__TARNWICK_HOST__ = host; } });
    assert.strictEqual(page.run('hasNativeLiveBridge()'), want, JSON.stringify(host));
    assert.strictEqual(page.run('nativeLiveRequest("http://127.0.0.1:3000/api/") instanceof Promise'), true);
    page.close();
  }
  const bridged = loadPage({ host: {} });
  assert.strictEqual(bridged.run('hasNativeLiveBridge()'), true, 'the host bridge');
  bridged.close();
});

test('a request goes through the host command when the bridge is present, else through fetch', async () => {
  const device = fakeDevice({ '/api/tpp/v1/system': { type: 'AQL RS1' } });
  const host = openPage(device, 'host');
  assert.deepStrictEqual(await settle(host, "liveApi('/api/tpp/v1/system')"), { value: { type: 'AQL RS1' } });
  assert.deepStrictEqual(host.calls, [{
    name: 'live_premier_request',
    args: { request: { url: 'http://127.0.0.1:3000/api/tpp/v1/system', method: 'GET', headers: { Accept: 'application/json' } } },
  }]);
  host.close();

  const page = openPage(device, 'fetch', 'localhost:3000');
  assert.deepStrictEqual(await settle(page, "liveApi('/api/tpp/v1/system')"), { value: { type: 'AQL RS1' } });
  assert.deepStrictEqual(page.calls, [{
    url: 'http://localhost:3000/api/tpp/v1/system',
    init: { method: 'GET', credentials: 'include', cache: 'no-store', headers: { Accept: 'application/json' } },
  }]);
  page.close();
});

test('liveApi bodies and HTTP error texts, through both transports', async () => {
  const device = fakeDevice({
    '/api/a': http(200, ''),
    '/api/b': http(200, 'plain words'),
    '/api/c': http(204, '[1,2]'),
    '/api/busy': http(503, 'Service busy'),
    '/api/empty': http(500, ''),
    '/api/json': http(404, JSON.stringify({ error: '', message: 'No such screen' })),
    '/api/both': http(409, JSON.stringify({ error: 'Locked', message: 'ignored' })),
    '/api/bare': http(403, JSON.stringify({ detail: 'x' })),
    '/api/zero': http(400, '0'),
    '/api/redirect': http(302, ''),
    'POST /auth/login': http(401, 'Bad credentials'),
  });
  const cases = [
    ["liveApi('/api/a')", { value: null }],
    ["liveApi('/api/b')", { value: 'plain words' }],
    ["liveApi('/api/c')", { value: [1, 2] }],
    ["liveApi('/api/busy')", { error: 'LivePremier returned HTTP 503 for /api/busy — Service busy' }],
    ["liveApi('/api/empty')", { error: 'LivePremier returned HTTP 500 for /api/empty' }],
    ["liveApi('/api/json')", { error: 'LivePremier returned HTTP 404 for /api/json — No such screen' }],
    ["liveApi('/api/both')", { error: 'LivePremier returned HTTP 409 for /api/both — Locked' }],
    ["liveApi('/api/bare')", { error: 'LivePremier returned HTTP 403 for /api/bare' }],
    ["liveApi('/api/zero')", { error: 'LivePremier returned HTTP 400 for /api/zero' }, 'a falsy body gives no reason'],
    ["liveApi('/api/redirect')", { error: 'LivePremier returned HTTP 302 for /api/redirect' }],
    ["liveApi('/auth/login?identifier=op&password=s3cret', { method: 'POST' })",
      { error: 'LivePremier returned HTTP 401 for /auth/login — Bad credentials' }],
  ];
  for (const transport of ['host', 'fetch']) {
    const page = openPage(device, transport);
    for (const [expr, want, note] of cases) {
      assert.deepStrictEqual(await settle(page, expr), want, `${transport}: ${expr} ${note || ''}`);
    }
    page.setAddress('ws://127.0.0.1:3000');
    const before = device.log.length;
    assert.deepStrictEqual(await settle(page, "liveApi('/api/a')"), { error: 'The LivePremier address must use HTTP or HTTPS.' });
    assert.strictEqual(device.log.length, before, 'nothing is sent for a bad address');
    page.close();
  }
});

test('a host refusal passes through as its own plain-text sentence', async () => {
  const sentence = 'The application blocked a request outside its read-only boundary.';
  const page = loadPage({ host: { invoke() { throw sentence; } } });
  assert.deepStrictEqual(await settle(page, "liveApi('/api/x')"), { text: sentence });
  page.close();
});

// A small device: two enabled screens (ids 2 and 1) and a disabled one, one Aux screen whose
// preset lives only without /source, a store with labels, formats, outputs and layer status.
function smallDevice(overrides = {}) {
  const store = {
    device: {
      hardwareSummary: { vpuCount: 2, model: 'AQL_RS4' },
      inputList: {
        itemKeys: ['IN_1', 'IN_2'],
        items: {
          IN_1: { control: { pp: { label: 'Cam A' } }, status: { pp: { sizeH: 1920, sizeV: 1080, rate: 59940 } } },
          IN_2: { control: { pp: { label: 'Cam B' } }, status: { pp: {} } },
        },
      },
      outputList: {
        itemKeys: ['OUT_1', 'OUT_2', 'OUT_3'],
        items: {
          OUT_1: { mapping: { pp: { isValid: true } }, control: { pp: { label: 'LED' } },
            canvas: { status: { pp: { usedInScreenAux: 'S1', usedInRegion: 1, capability: 1 } } } },
          OUT_2: { mapping: { pp: { isValid: false } }, status: { pp: { isAvailable: true } },
            canvas: { status: { pp: { usedInScreenAux: 'A1' } } } },
          OUT_3: { mapping: { pp: { isValid: false } } },
        },
      },
      screenList: {
        items: {
          SCREEN_1: {
            control: { pp: { label: 'Store One' } },
            status: { pp: { outputCount: 2, mixingMode: 'MIX', regionValidity: [1, 2] } },
            layerList: { items: {
              NATIVE: { status: { pp: { isMixerModeEnabled: true } } },
              LAYER_1: { status: { pp: { isMixerModeEnabled: 1, usedInRegions: [1, 2] } } },
            } },
          },
          SCREEN_2: { control: { pp: { label: 'Store Two' } }, status: { pp: {} } },
        },
      },
      auxiliaryList: { items: { AUX_1: { control: { pp: { label: 'Aux Store' } }, status: { pp: { outputCount: 0 } } } } },
    },
  };
  return {
    '/api/stores/device': store,
    '/api/tpp/v1/system': { type: 'AQL RS4' },
    '/api/tpp/v1/inputs': { content: [
      { id: 2, isEnabled: false, capacity: 'x', label: '' },
      { id: 1, isEnabled: true, capacity: 2, label: 'Row One' },
      { id: 5, capacity: -3 },
    ] },
    '/api/tpp/v1/screens': [{ id: 2, isEnabled: true, label: '' }, { id: 1, label: 'Front' }, { id: 3, isEnabled: false }],
    '/api/tpp/v1/screens/1/layers': [{ id: 1, capacity: 1, canUseMask: true }, { id: 2, capacity: 0 }],
    '/api/tpp/v1/screens/1/layers/1/presets/program': { sourceType: 'input', sourceId: 1 },
    '/api/tpp/v1/screens/2/layers': { items: [{ id: '1', capacity: '2' }] },
    '/api/tpp/v1/screens/2/layers/1/presets/program': { sourceType: 'screen', sourceId: 1, status: 'on' },
    '/api/tpp/v1/auxiliary-screens': { data: [{ id: 1, isEnabled: true }, { id: 4, isEnabled: false }] },
    '/api/tpp/v1/auxiliary-screens/1/layers': [{ id: 1, capacity: 1 }],
    '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program': { sourceType: 'timer' },
    ...overrides,
  };
}

const SMALL_SNAPSHOT = {
  ok: true,
  endpoint: 'http://127.0.0.1:3000',
  target: 'program',
  system: { type: 'AQL RS4' },
  hardware: { model: 'AQL RS4', vpuCount: 2, source: 'hardware' },
  inputs: [
    { id: 2, enabled: false, capacity: 1, label: 'Cam B', format: null },
    { id: 1, enabled: true, capacity: 2, label: 'Row One', format: { width: 1920, height: 1080, rate: 59.94 } },
    { id: 5, enabled: true, capacity: 1, label: '', format: null },
  ],
  outputs: [
    { id: null, label: 'LED', format: null, available: false, destination: { type: 'screen', id: 1 }, region: '1',
      capacity: 1, rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1' },
    { id: null, label: '', format: null, available: true, destination: { type: 'aux', id: 1 }, region: '',
      capacity: null, rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1' },
  ],
  screens: [
    { id: 1, enabled: true, label: 'Front', outputCount: 2, mixingMode: 'MIX', regions: ['1', '2'], layers: [
      { id: 1, capacity: 1, cutFill: true, source: { type: 'input', id: 1 }, mixing: true, regions: ['1', '2'] },
    ] },
    { id: 2, enabled: true, label: 'Store Two', outputCount: 0, mixingMode: '', regions: [], layers: [
      { id: 1, capacity: 2, cutFill: false, source: { type: 'screen', id: 1 }, mixing: false, regions: null },
    ] },
  ],
  auxiliaryScreens: [
    { id: 1, enabled: true, label: 'Aux Store', outputCount: 1, layers: [{ id: 1, capacity: 1, source: { type: 'clock' } }] },
  ],
  warnings: [],
  sources: { tppRest: true, webRcsDeviceStore: true },
};

function withoutTime(snapshot) {
  const { fetchedAt, ...rest } = snapshot;
  assert.match(fetchedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  return rest;
}

test('one read assembles the snapshot, the same through both transports', async () => {
  for (const transport of ['host', 'fetch']) {
    const device = fakeDevice(smallDevice());
    const page = openPage(device, transport);
    const got = await read(page);
    assert.ok(got.value, JSON.stringify(got));
    assert.deepStrictEqual(Object.keys(got.value), ['ok', 'endpoint', 'target', 'fetchedAt', 'system', 'hardware',
      'inputs', 'outputs', 'screens', 'auxiliaryScreens', 'warnings', 'sources']);
    assert.deepStrictEqual(withoutTime(got.value), SMALL_SNAPSHOT, transport);
    page.close();
  }
});

test('the read sends its requests in the documented order and overlap', async () => {
  const device = fakeDevice(smallDevice());
  const page = openPage(device, 'host');
  assert.ok((await read(page)).value);
  const log = device.log;
  const at = (path) => {
    const e = log.find((x) => x.path === path);
    assert.ok(e, `requested ${path}`);
    return e;
  };
  const first = log.slice(0, 5).map((e) => e.path);
  assert.deepStrictEqual(first, ['/api/stores/device', '/api/tpp/v1/system', '/api/tpp/v1/inputs',
    '/api/tpp/v1/screens', '/api/tpp/v1/auxiliary-screens']);
  const firstEnd = Math.min(...log.slice(0, 5).map((e) => e.end));
  assert.ok(log.slice(0, 5).every((e) => e.start < firstEnd), 'the first five are in flight together');
  const layers1 = at('/api/tpp/v1/screens/1/layers');
  const layers2 = at('/api/tpp/v1/screens/2/layers');
  assert.ok(layers1.start < layers2.end && layers2.start < layers1.end, 'screens are read in parallel');
  const lastScreen = Math.max(...log.filter((e) => e.path.startsWith('/api/tpp/v1/screens/')).map((e) => e.end));
  const auxLayers = at('/api/tpp/v1/auxiliary-screens/1/layers');
  assert.ok(auxLayers.start > lastScreen, 'Aux screens start after every screen is done');
  assert.deepStrictEqual(log.map((e) => e.path).slice(5).sort(), [
    '/api/tpp/v1/auxiliary-screens/1/layers',
    '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program',
    '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program/source',
    '/api/tpp/v1/screens/1/layers',
    '/api/tpp/v1/screens/1/layers/1/presets/program',
    '/api/tpp/v1/screens/2/layers',
    '/api/tpp/v1/screens/2/layers/1/presets/program',
  ], 'no preset for the capacity-0 layer, nothing for disabled screens');
  assert.ok(at('/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program').start
    > at('/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program/source').end, 'the fallback follows the failed /source');
  assert.ok(log.every((e) => e.method === 'GET' && e.query === ''));
  page.close();
});

test('the preset bus is the one asked for, and the Aux /source answer wins when it is there', async () => {
  const device = fakeDevice(smallDevice({
    '/api/tpp/v1/screens/1/layers/1/presets/preview': { sourceType: 'color' },
    '/api/tpp/v1/screens/2/layers/1/presets/preview': { status: 'none', sourceType: 'input', sourceId: 1 },
    '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/preview/source': { sourceType: 'input', sourceId: 1 },
  }));
  const page = openPage(device, 'fetch');
  const got = await read(page, "'preview', '', '', { full: true, paths: [] }, null");
  assert.strictEqual(got.value.target, 'preview');
  assert.deepStrictEqual(got.value.screens.map((s) => s.layers[0].source), [{ type: 'color' }, null]);
  assert.deepStrictEqual(got.value.auxiliaryScreens[0].layers[0].source, { type: 'input', id: 1 });
  assert.ok(!device.log.some((e) => e.path === '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/preview'));
  page.close();
});

test('the login is sent once per origin and user name, and never shown', async () => {
  const device = fakeDevice(smallDevice({ 'POST /auth/login': http(204, '') }));
  const page = openPage(device, 'host');
  const logins = () => device.log.filter((e) => e.path === '/auth/login');

  assert.deepStrictEqual(await read(page, "'program', 'op', '', {}, null"),
    { error: 'Enter both username and password, or leave both blank.' });
  assert.deepStrictEqual(await read(page, "'program', '', 'pw', {}, null"),
    { error: 'Enter both username and password, or leave both blank.' });
  assert.strictEqual(device.log.length, 0, 'nothing is sent');

  assert.ok((await read(page, "'program', 'op erator', 'p&w=1 ü', { full: true }, null")).value);
  assert.strictEqual(logins().length, 1);
  const login = logins()[0];
  assert.strictEqual(login.method, 'POST');
  assert.strictEqual(login.query, '?identifier=op+erator&password=p%26w%3D1+%C3%BC');
  assert.ok(device.log.slice(1).every((e) => e.start > login.end), 'the reads wait for the login');
  assert.strictEqual(page.run('liveLink.authKey'), 'http://127.0.0.1:3000\nop erator');

  assert.ok((await read(page, "'program', 'op erator', 'changed', { full: true }, null")).value);
  assert.strictEqual(logins().length, 1, 'a changed password alone sends no new login');
  page.setAddress('localhost:3000');
  assert.ok((await read(page, "'program', 'op erator', 'p', { full: true }, null")).value);
  assert.strictEqual(logins().length, 2, 'a new origin logs in again');
  assert.ok((await read(page, "'program', '', '', { full: true }, null")).value);
  assert.strictEqual(logins().length, 2, 'no credentials, no login');
  page.close();
});

test('a refused login fails the read with the HTTP text and keeps the old key', async () => {
  const device = fakeDevice(smallDevice({ 'POST /auth/login': http(401, JSON.stringify({ message: 'Denied' })) }));
  const page = openPage(device, 'fetch');
  const got = await read(page, "'program', 'op', 'secret', {}, null");
  assert.deepStrictEqual(got, { error: 'LivePremier returned HTTP 401 for /auth/login — Denied' });
  assert.ok(!got.error.includes('secret'));
  assert.strictEqual(page.run('liveLink.authKey'), '');
  assert.strictEqual(device.log.length, 1, 'no read after a failed login');
  page.close();
});

test('a store failure becomes a warning and the read goes on without store data', async () => {
  const cases = [
    ['host', { '/api/stores/device': { system: {} } },
      'Physical output enrichment unavailable: The Web RCS device snapshot had an unfamiliar shape.'],
    ['fetch', { '/api/stores/device': { device: null } },
      'Physical output enrichment unavailable: The Web RCS device snapshot had an unfamiliar shape.'],
    ['fetch', { '/api/stores/device': http(500, 'store down') },
      'Physical output enrichment unavailable: LivePremier returned HTTP 500 for /api/stores/device — store down'],
  ];
  for (const [transport, overrides, warning] of cases) {
    const device = fakeDevice(smallDevice(overrides));
    const page = openPage(device, transport);
    const got = (await read(page)).value;
    assert.deepStrictEqual(got.warnings, [warning]);
    assert.deepStrictEqual(got.outputs, []);
    assert.deepStrictEqual(got.sources, { tppRest: true, webRcsDeviceStore: false });
    assert.deepStrictEqual(got.hardware, { model: 'AQL RS4', vpuCount: 3, source: 'model' }, 'the model table decides');
    assert.deepStrictEqual(got.inputs.map((i) => [i.label, i.format]), [['', null], ['Row One', null], ['', null]]);
    assert.deepStrictEqual(got.screens.map((s) => [s.label, s.outputCount, s.layers[0].mixing, s.layers[0].regions]),
      [['Front', 0, false, null], ['', 0, false, null]]);
    assert.strictEqual(got.auxiliaryScreens[0].label, '');
    page.close();
  }
});

test('a store failure reported by the host as plain text shows in its own words', async () => {
  const sentence = 'LivePremier returned unreadable device data.';
  const device = fakeDevice(smallDevice());
  const page = loadPage({
    host: {
      invoke(name, args) {
        if (args.request.url.endsWith('/api/stores/device')) throw sentence;
        return device.respond(args.request.method, args.request.url);
      },
    },
  });
  const got = (await read(page)).value;
  assert.deepStrictEqual(got.warnings, [`Physical output enrichment unavailable: ${sentence}`]);
  page.close();
});

test('a failed TPP, layer or preset request fails the read', async () => {
  const cases = [
    [{ '/api/tpp/v1/inputs': http(503, 'later') }, 'LivePremier returned HTTP 503 for /api/tpp/v1/inputs — later'],
    [{ '/api/tpp/v1/screens/2/layers': http(404) }, 'LivePremier returned HTTP 404 for /api/tpp/v1/screens/2/layers'],
    [{ '/api/tpp/v1/screens/1/layers/1/presets/program': http(500) },
      'LivePremier returned HTTP 500 for /api/tpp/v1/screens/1/layers/1/presets/program'],
    [{ '/api/tpp/v1/auxiliary-screens/1/layers/1/presets/program': http(500, 'x') },
      'LivePremier returned HTTP 500 for /api/tpp/v1/auxiliary-screens/1/layers/1/presets/program — x'],
  ];
  for (const [overrides, error] of cases) {
    const page = openPage(fakeDevice(smallDevice(overrides)), 'fetch');
    assert.deepStrictEqual(await read(page), { error });
    page.close();
  }
});

test('the store answer serves reads from the same origin for 5000 ms', async () => {
  const device = fakeDevice(smallDevice());
  const page = openPage(device, 'host');
  const storeReads = () => device.log.filter((e) => e.path === '/api/stores/device').length;
  assert.ok((await read(page)).value);
  assert.ok((await read(page)).value);
  assert.strictEqual(storeReads(), 1, 'two reads within 5000 ms');
  assert.strictEqual(page.run('liveDeviceCache.endpoint'), 'http://127.0.0.1:3000');

  page.run('liveDeviceCache.at = Date.now() - 4900');
  assert.ok((await read(page)).value);
  assert.strictEqual(storeReads(), 1);
  page.run('liveDeviceCache.at = Date.now() - 5000');
  assert.ok((await read(page)).value);
  assert.strictEqual(storeReads(), 2, 'a read after 5000 ms');

  page.setAddress('localhost:3000');
  assert.ok((await read(page)).value);
  assert.strictEqual(storeReads(), 3, 'another origin');
  assert.strictEqual(page.run('liveDeviceCache.endpoint'), 'http://localhost:3000');

  // The cache hands out its own object; the read works on a copy taken when the store arrived.
  assert.strictEqual(await page.run('liveDeviceStore().then((d) => d === liveDeviceCache.value)'), true);
  page.close();
});

test('a read builds from the store as it was read, while the cached store keeps changing', async () => {
  const base = smallDevice();
  let patched = false;
  const device = fakeDevice({
    ...base,
    // While the layer list is in flight, a socket change renames a store screen in the cache.
    '/api/tpp/v1/screens/2/layers': () => {
      if (!patched) {
        patched = true;
        page.run("liveDeviceCache.value.screenList.items.SCREEN_2.control.pp.label = 'Patched'");
      }
      return base['/api/tpp/v1/screens/2/layers'];
    },
  });
  const page = openPage(device, 'host');
  const got = (await read(page)).value;
  assert.ok(patched);
  assert.strictEqual(got.screens[1].label, 'Store Two');
  assert.strictEqual(page.run('liveDeviceCache.value.screenList.items.SCREEN_2.control.pp.label'), 'Patched');
  page.close();
});

test('a scoped read re-reads only the screens in scope and refreshes store data for all', async () => {
  const device = fakeDevice(smallDevice());
  const page = openPage(device, 'host');
  const first = (await read(page)).value;
  const previous = JSON.parse(JSON.stringify(first));
  // The previous layers carry a marker; kept layers must be copies of them.
  previous.screens[0].layers[0].capacity = 4;
  previous.screens[1].layers[0].capacity = 4;
  previous.auxiliaryScreens[0].layers[0].capacity = 2;
  page.run(`liveDeviceCache.value.screenList.items.SCREEN_1.layerList.items.LAYER_1.status.pp = { isMixerModeEnabled: false, usedInRegions: [2] }`);

  const cases = [
    [['/device/screenList/items/SCREEN_2/layerList'], [4, 2], 2, ['/api/tpp/v1/screens/2/layers']],
    [['auxiliaryList/items/AUX_1/status'], [4, 4], 1, ['/api/tpp/v1/auxiliary-screens/1/layers']],
    [['device/inputList/items/IN_1', 'outputList'], [4, 4], 2, []],
    [['system/deviceList'], [1, 2], 1, ['/api/tpp/v1/auxiliary-screens/1/layers', '/api/tpp/v1/screens/1/layers',
      '/api/tpp/v1/screens/2/layers']],
  ];
  for (const [paths, screenCaps, auxCap, layerReads] of cases) {
    const mark = device.log.length;
    const refresh = JSON.stringify({ full: false, paths, revision: 1 });
    const got = (await read(page, `'program', '', '', ${refresh}, ${JSON.stringify(previous)}`)).value;
    assert.deepStrictEqual(got.screens.map((s) => s.layers[0].capacity), screenCaps, paths.join());
    assert.strictEqual(got.auxiliaryScreens[0].layers[0].capacity, auxCap, paths.join());
    assert.deepStrictEqual(device.log.slice(mark).map((e) => e.path).filter((p) => p.endsWith('/layers')).sort(), layerReads);
    // Store enrichment is applied again to kept and re-read layers alike.
    assert.deepStrictEqual([got.screens[0].layers[0].mixing, got.screens[0].layers[0].regions], [false, ['2']], paths.join());
  }
  assert.deepStrictEqual(previous.screens[0].layers[0].regions, ['1', '2'], 'the previous snapshot is untouched');

  // A screen that is new since the previous snapshot is read even out of scope.
  const onlyScreen2 = { ...previous, screens: [previous.screens[1]] };
  const mark = device.log.length;
  await read(page, `'program', '', '', ${JSON.stringify({ full: false, paths: ['outputList'] })}, ${JSON.stringify(onlyScreen2)}`);
  assert.deepStrictEqual(device.log.slice(mark).map((e) => e.path).filter((p) => p.endsWith('/layers')),
    ['/api/tpp/v1/screens/1/layers']);
  page.close();
});
