'use strict';
// The page's live socket (host and browser variants), change messages, the device-store patch, the
// refresh scope and the scheduler, with a fake host bridge and fake timers.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');
const { openLivePage, makeDevice, fetchFor, TPP } = require('./live-fake-host');

const ORIGIN = 'http://127.0.0.1:3000';
const S2_STATUS = ['screenList', 'items', 'S2', 'layerList', 'items', 'L1', 'status'];

function data(t, expr) {
  return JSON.parse(t.run(`JSON.stringify(${expr})`));
}

function change(path, extra = { value: 1 }) {
  return { channel: 'DEVICE', data: { path, ...extra } };
}

// Reads are told apart by their /system request, which every read sends once.
function readsOf(t) {
  return t.host.requests.filter((r) => r.path === `${TPP}/system`);
}

test('socket URL and event path', () => {
  const t = openLivePage();
  const urls = [
    ['http://127.0.0.1:3000', 'ws://127.0.0.1:3000'],
    ['HTTPS://device.example', 'wss://device.example'],
    ['https://device.example:8443', 'wss://device.example:8443'],
  ];
  for (const [origin, url] of urls) assert.strictEqual(t.run(`liveSocketUrl(${JSON.stringify(origin)})`), url);
  const paths = [
    [{ path: ['screenList', 'items', 'S2'] }, ['screenList', 'items', 'S2']],
    [{ path: ['inputList', 3, '', null] }, ['inputList', '3', 'null']],
    [{ path: 'screenList/items/S2' }, []],
    [{}, []],
    [null, []],
  ];
  for (const [d, expected] of paths) assert.deepStrictEqual(data(t, `liveEventPath(${JSON.stringify(d)})`), expected);
  t.close();
});

test('refresh scope of a request', () => {
  const t = openLivePage();
  const prev = '{ screens: [], auxiliaryScreens: [] }';
  const scope = (request, previous = prev) => data(t, `(() => {
    const s = liveRefreshScope(${JSON.stringify(request)}, ${previous});
    return { full: s.full, screens: [...s.screenIds], aux: [...s.auxIds] };
  })()`);
  const cases = [
    { name: 'no previous snapshot', request: { full: false, paths: ['screenList/items/S2'] }, previous: 'null', want: { full: true, screens: [], aux: [] } },
    { name: 'full request', request: { full: true, paths: ['screenList/items/S2'] }, want: { full: true, screens: [], aux: [] } },
    { name: 'no paths', request: { full: false, paths: [] }, want: { full: true, screens: [], aux: [] } },
    { name: 'screen layer and input control', request: { full: false, paths: [S2_STATUS.join('/'), 'inputList/items/IN_3/control'] }, want: { full: false, screens: [2], aux: [] } },
    { name: 'screen without items', request: { full: false, paths: ['screenList/S12/control'] }, want: { full: false, screens: [12], aux: [] } },
    { name: 'letter case and a number as key', request: { full: false, paths: ['SCREENLIST/ITEMS/4'] }, want: { full: false, screens: [4], aux: [] } },
    { name: 'Aux lists are not screens', request: { full: false, paths: ['auxiliaryScreenList/items/A3/layerList', 'auxiliaryList/items/A1'] }, want: { full: false, screens: [], aux: [3, 1] } },
    { name: 'a screen named after an Aux screen in one path is the screen', request: { full: false, paths: ['auxiliaryList/items/A1/screenList/items/S2'] }, want: { full: false, screens: [2], aux: [] } },
    { name: 'store-root prefix', request: { full: false, paths: ['device/screenList/items/S1/status'] }, want: { full: false, screens: [1], aux: [] } },
    { name: 'outputs only', request: { full: false, paths: ['outputList/items/7/canvas'] }, want: { full: false, screens: [], aux: [] } },
    { name: 'device list makes it full', request: { full: false, paths: [S2_STATUS.join('/'), 'system/deviceList/items/X'] }, want: { full: true, screens: [2], aux: [] } },
    { name: 'path without a path', request: { full: false, paths: ['*'] }, want: { full: true, screens: [], aux: [] } },
    { name: 'screen list itself', request: { full: false, paths: ['screenList/items'] }, want: { full: true, screens: [], aux: [] } },
    { name: 'item key without trailing digits', request: { full: false, paths: ['screenList/items/S2x/status'] }, want: { full: true, screens: [], aux: [] } },
    { name: 'inputList only as a whole segment', request: { full: false, paths: ['inputListing/3'] }, want: { full: true, screens: [], aux: [] } },
  ];
  for (const c of cases) assert.deepStrictEqual(scope(c.request, c.previous), c.want, c.name);
  t.close();
});

test('three change messages 10 ms apart give one read 100 ms after the first, for screen 2 only', async () => {
  const t = openLivePage();
  await t.connect();
  assert.strictEqual(t.link().socket.readyState, 1);
  await t.clock.tick(1000);
  t.host.requests.length = 0;
  const start = t.clock.now;
  for (let i = 0; i < 3; i++) {
    t.host.send(1, change(S2_STATUS, { value: { pp: { isMixerModeEnabled: false } } }));
    await t.clock.tick(10);
  }
  assert.strictEqual(t.host.requests.length, 0);
  await t.clock.tick(69);
  assert.strictEqual(t.host.requests.length, 0, 'nothing before the window closes');
  await t.clock.tick(1);
  const reads = readsOf(t);
  assert.strictEqual(reads.length, 1);
  assert.strictEqual(reads[0].at - start, 100);
  const paths = t.host.paths();
  assert.ok(paths.includes(`${TPP}/screens/2/layers`));
  assert.ok(!paths.includes(`${TPP}/screens/1/layers`), 'screen 1 keeps its layers');
  assert.ok(!paths.includes('/api/stores/device'), 'the patched store is still fresh');
  assert.strictEqual(t.link().eventRevision, 3);
  await t.clock.tick(1000);
  assert.strictEqual(readsOf(t).length, 1 + 2, 'an unchanged partial read is re-read twice to settle, then stops');
  t.close();
});

test('change messages that cannot alter the planner are dropped but count as life', async (t0) => {
  const cases = [
    { name: 'keep-alive answer', frame: '0xA' },
    { name: 'not JSON', frame: '{"channel":' },
    { name: 'another channel', frame: JSON.stringify({ channel: 'TELEMETRY', data: { path: S2_STATUS } }) },
    { name: 'telemetry path', frame: JSON.stringify(change(['logs', 'counter'])) },
    { name: 'a JSON array', frame: '[1,2]' },
  ];
  for (const c of cases) {
    await t0.test(c.name, async () => {
      const t = openLivePage();
      await t.connect();
      await t.clock.tick(1000);
      t.run('liveLink.socketSeenAt = 1');
      t.host.send(1, c.frame);
      assert.strictEqual(t.link().socketSeenAt, t.clock.now);
      assert.strictEqual(t.link().eventRevision, 0);
      assert.strictEqual(t.link().timer, null);
      assert.strictEqual(t.link().pendingPaths.size, 0);
      t.close();
    });
  }
});

test('a change message naming any planner resource schedules a refresh; others are dropped', async () => {
  // Each path names exactly one of the resource texts, anywhere in the path, in any letter case.
  const cases = [
    ['device', 'inputList', 'items', 'IN_1'],
    ['device', 'outputList'],
    ['device', 'screenList'],
    ['device', 'auxiliaryList'],
    ['device', 'auxiliaryScreenList'],
    ['device', 'presetBank', 'items', 'P1'],
    ['device', 'x', 'layerList'],
    ['device', 'x', 'canUseMask'],
    ['device', '$layer', 'L1'],
    ['device', 'x', 'SourceId'],
    ['device', 'x', 'mapping', 'pp'],
    ['device', 'canvas'],
    ['device', 'x', 'FORMAT'],
    ['device', 'system', 'deviceList', 'items', 'DEVICE_1'],
    ['device', 'hardware', 'cardList', 'items', 'OUT_1'],
  ].map((path) => ({ path, kept: true }));
  cases.push(...[
    ['device', 'system', 'pp', 'bootTime'],
    ['device', 'deviceList', 'items', 'DEVICE_1'],
    ['device', 'hardware', 'pp'],
    ['device', 'cardList'],
    ['device', 'logs', 'pp', 'count'],
  ].map((path) => ({ path, kept: false })));
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  for (const c of cases) {
    const before = t.link().eventRevision;
    t.host.send(1, change(c.path));
    const name = c.path.join('/');
    assert.strictEqual(t.link().eventRevision, before + (c.kept ? 1 : 0), name);
    assert.deepStrictEqual([...t.link().pendingPaths], c.kept ? [name] : [], name);
    assert.strictEqual(t.link().timer !== null, c.kept, name);
    // Let the refresh run, so each case starts with nothing pending.
    await t.clock.tick(1000);
  }
  t.close();
});

test('a DEVICE message without a path is recorded as * and makes the next read full', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  t.host.requests.length = 0;
  t.host.send(1, { channel: 'DEVICE', data: { value: 3 } });
  assert.deepStrictEqual([...t.link().pendingPaths], ['*']);
  assert.strictEqual(t.run('liveDeviceCache.value'), null, 'an unplaceable change empties the store cache');
  await t.clock.tick(100);
  const paths = t.host.paths();
  assert.ok(paths.includes(`${TPP}/screens/1/layers`) && paths.includes(`${TPP}/screens/2/layers`));
  assert.ok(paths.includes('/api/stores/device'));
  t.close();
});

test('patching the cached device store', async (t0) => {
  const cases = [
    { name: 'value', data: { path: ['screenList', 'items', 'S2', 'status', 'pp', 'outputCount'], value: 3 }, ok: true, read: 'c.screenList.items.S2.status.pp.outputCount', want: 3 },
    { name: 'newValue, store-root prefix', data: { path: ['device', 'screenList', 'items', 'S1', 'control'], newValue: { label: 'X' } }, ok: true, read: 'c.screenList.items.S1.control', want: { label: 'X' } },
    { name: 'value wins over nothing; null value', data: { path: ['outputList', 'items', '1', 'canvas'], value: null }, ok: true, read: "c.outputList.items['1'].canvas", want: null },
    { name: 'DELETE in capitals', data: { path: ['outputList', 'items', '2'], operation: 'DELETE' }, ok: true, read: "Object.keys(c.outputList.items)", want: ['1'] },
    { name: 'removal wins over a value', data: { path: ['outputList', 'items', '2'], op: 'remove', value: 1 }, ok: true, read: "Object.keys(c.outputList.items)", want: ['1'] },
    { name: 'type unset', data: { path: ['screenList', 'items', 'S1', 'status'], type: 'Unset' }, ok: true, read: "'status' in c.screenList.items.S1", want: false },
    { name: 'missing intermediate', data: { path: ['screenList', 'items', 'S9', 'status'], value: 1 }, ok: false },
    { name: 'no known root', data: { path: ['logs', 'counter'], value: 1 }, ok: false },
    { name: 'neither value nor removal', data: { path: ['screenList', 'items', 'S1'], operation: 'touch' }, ok: false },
    { name: 'root matched without case, walked as written', data: { path: ['SCREENLIST', 'items', 'S1', 'x'], value: 1 }, ok: false },
    { name: 'prototype key on the way', data: { path: ['screenList', '__proto__', 'polluted'], value: 1 }, ok: false },
    { name: 'prototype key last', data: { path: ['screenList', '__proto__'], value: { polluted: 1 } }, ok: false },
    { name: 'inherited member on the way', data: { path: ['screenList', 'items', 'constructor', 'x'], value: 1 }, ok: false },
  ];
  for (const c of cases) {
    await t0.test(c.name, async () => {
      const t = openLivePage();
      await t.connect();
      await t.clock.tick(1000);
      const at = t.run('liveDeviceCache.at');
      t.page.window.__patch = c.data;
      assert.strictEqual(t.run('patchLiveDeviceCache(window.__patch)'), c.ok);
      if (c.ok) {
        assert.deepStrictEqual(data(t, `(() => { const c = liveDeviceCache.value; return ${c.read}; })()`), c.want);
        assert.ok(t.run('liveDeviceCache.at') >= at);
        // The patch is a copy: changing the message afterwards leaves the store alone.
        if (c.data.newValue && typeof c.data.newValue === 'object') {
          c.data.newValue.label = 'changed';
          assert.deepStrictEqual(data(t, `(() => { const c = liveDeviceCache.value; return ${c.read}; })()`), c.want);
        }
      }
      assert.strictEqual(t.run('({}).polluted'), undefined);
      t.close();
    });
  }
});

test('a message whose change cannot be applied empties the cache; one that can keeps it fresh', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(4000);
  t.host.send(1, change(['outputList', 'items', '2'], { operation: 'DELETE' }));
  assert.deepStrictEqual(data(t, 'Object.keys(liveDeviceCache.value.outputList.items)'), ['1']);
  assert.strictEqual(t.run('liveDeviceCache.at'), t.clock.now, 'renewed, so the scoped read reuses it');
  t.host.send(1, change(['screenList', 'items', 'S7', 'status', 'x'], { value: 1 }));
  assert.strictEqual(t.run('liveDeviceCache.value'), null);
  t.close();
});

test('a change message during a read marks it dirty and the next read starts when it ends', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  t.host.hold();
  t.run('scheduleLiveRefresh(true)');
  await t.clock.tick(0);
  assert.strictEqual(t.link().busy, true);
  t.host.send(1, change(S2_STATUS));
  assert.strictEqual(t.link().dirty, true);
  assert.strictEqual(t.link().timer, null, 'no timer while a read runs');
  t.host.requests.length = 0;
  await t.clock.tick(500);
  t.host.release();
  const releasedAt = t.clock.now;
  await t.clock.tick(0);
  const reads = readsOf(t);
  assert.strictEqual(reads.length, 1, 'the follow-up read started');
  assert.strictEqual(reads[0].at, releasedAt, 'at once, without the 100 ms window');
  assert.ok(t.host.paths().includes(`${TPP}/screens/2/layers`));
  t.close();
});

test('a full refresh asked for during a read is kept: the follow-up read is full', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  t.host.hold();
  t.host.send(1, change(S2_STATUS));
  await t.clock.tick(100);
  assert.strictEqual(t.link().busy, true, 'the partial read for screen 2 runs');
  // What the reconcile asks for while that read runs, and a further change of screen 2 that alone
  // would make the follow-up read partial.
  t.run('scheduleLiveRefresh(true, true)');
  t.host.send(1, change(S2_STATUS));
  t.host.requests.length = 0;
  t.host.release();
  await t.clock.tick(0);
  const reads = readsOf(t);
  assert.strictEqual(reads.length, 1, 'the follow-up read started');
  const followUp = t.host.requests.slice(t.host.requests.indexOf(reads[0])).map((r) => r.path);
  assert.ok(followUp.includes(`${TPP}/screens/1/layers`) && followUp.includes(`${TPP}/screens/2/layers`), 'it reads every screen');
  assert.strictEqual(t.link().pendingFull, false);
  t.close();
});

test('each accepted change restarts the settling: a change during the settle re-reads gets its own', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  t.host.requests.length = 0;
  const start = t.clock.now;
  t.host.send(1, change(S2_STATUS));
  // The read at 100 ms and its first settle re-read at 280 ms find nothing new.
  await t.clock.tick(300);
  assert.deepStrictEqual(readsOf(t).map((r) => r.at - start), [100, 280]);
  t.host.send(1, change(['screenList', 'items', 'S1', 'layerList', 'items', 'L1', 'status'], { value: 1 }));
  await t.clock.tick(2000);
  // The armed re-read at 460 takes the new path along; the new change then gets two re-reads of its own.
  assert.deepStrictEqual(readsOf(t).map((r) => r.at - start), [100, 280, 460, 640, 820]);
  const third = t.host.requests.filter((r) => r.at - start === 460).map((r) => r.path);
  assert.ok(third.includes(`${TPP}/screens/1/layers`) && third.includes(`${TPP}/screens/2/layers`));
  assert.deepStrictEqual(data(t, '[liveLink.appliedEventRevision, liveLink.settleAttempts]'), [2, 0]);
  t.close();
});

test('a socket that opens soon after a read gets no catch-up read; a later one gets a full read', async (t0) => {
  const cases = [
    { openAfter: 80, fullRead: false },
    { openAfter: 100, fullRead: false },
    { openAfter: 300, fullRead: true },
  ];
  for (const c of cases) {
    await t0.test(`${c.openAfter} ms`, async () => {
      const t = openLivePage();
      let open = null;
      t.host.socketConnect = (args) => { open = () => t.host.open(args.socketId); return new Promise(() => {}); };
      t.run('connectLivePremier()');
      await t.clock.tick(0);
      assert.strictEqual(t.link().status, 'ready');
      await t.clock.tick(c.openAfter);
      t.host.requests.length = 0;
      open();
      assert.strictEqual(t.run('liveDeviceCache.value === null'), c.fullRead);
      await t.clock.tick(0);
      const paths = t.host.paths();
      assert.strictEqual(readsOf(t).length, c.fullRead ? 1 : 0);
      if (c.fullRead) assert.ok(paths.includes('/api/stores/device') && paths.includes(`${TPP}/screens/1/layers`));
      assert.strictEqual(t.link().status, 'ready');
      assert.strictEqual(t.link().heartbeat, 'native');
      assert.notStrictEqual(t.link().reconcile, null);
      t.close();
    });
  }
});

test('the reconcile reads everything every 5 s until Disconnect', async () => {
  const t = openLivePage();
  await t.connect();
  t.host.requests.length = 0;
  await t.clock.tick(4970);
  assert.strictEqual(readsOf(t).length, 0);
  await t.clock.tick(20);
  assert.strictEqual(readsOf(t).length, 1);
  assert.ok(t.host.paths().includes('/api/stores/device'), 'the cache is emptied for it');
  await t.clock.tick(5000);
  assert.strictEqual(readsOf(t).length, 2);
  t.run('disconnectLivePremier()');
  assert.strictEqual(t.link().reconcile, null);
  await t.clock.tick(20000);
  assert.strictEqual(readsOf(t).length, 2);
  t.close();
});

test('after Disconnect the host close of the old socket changes nothing and arms no reconnect', async () => {
  const t = openLivePage();
  await t.connect();
  t.run('disconnectLivePremier()');
  assert.deepStrictEqual(t.host.calls('live_premier_socket_disconnect').map((c) => c.args), [{ socketId: 1 }]);
  t.host.close(1, 'The LivePremier socket disconnected.');
  assert.strictEqual(t.link().status, 'idle');
  assert.strictEqual(t.link().reconnect, null);
  assert.deepStrictEqual(t.clock.pending('timeout'), []);
  await t.clock.tick(10000);
  assert.strictEqual(t.host.calls('live_premier_socket_connect').length, 1);
  t.close();
});

test('a lost host socket reports the host sentence and reconnects 1.5 s later with the next id', async () => {
  const t = openLivePage();
  await t.connect();
  t.host.close(1, 'The LivePremier socket stopped responding.');
  assert.strictEqual(t.link().status, 'error');
  assert.strictEqual(t.$('lp-status').textContent, 'The LivePremier socket stopped responding.');
  assert.strictEqual(t.$('pip-live').textContent, 'error');
  assert.strictEqual(t.link().socket, null);
  await t.clock.tick(1499);
  assert.strictEqual(t.host.calls('live_premier_socket_connect').length, 1);
  await t.clock.tick(1);
  const connects = t.host.calls('live_premier_socket_connect');
  assert.deepStrictEqual(connects.map((c) => c.args), [
    { url: 'ws://127.0.0.1:3000', socketId: 1 },
    { url: 'ws://127.0.0.1:3000', socketId: 2 },
  ]);
  assert.strictEqual(t.link().status, 'ready');
  assert.strictEqual(t.$('pip-live').textContent, 'live');
  // Events of the old id are ignored now.
  t.host.close(1, 'late');
  assert.strictEqual(t.link().socket.id, 2);
  t.close();
});

test('a refused host connect shows its sentence, or a fallback, and is retried', async (t0) => {
  const cases = [
    { rejection: 'Tarnwick could not open the LivePremier socket.', message: 'Tarnwick could not open the LivePremier socket.' },
    { rejection: '', message: 'The native LivePremier socket failed.' },
  ];
  for (const c of cases) {
    await t0.test(JSON.stringify(c.rejection), async () => {
      const t = openLivePage();
      let refuse = true;
      t.host.socketConnect = (args) => {
        if (refuse) return Promise.reject(c.rejection);
        t.host.open(args.socketId);
        return Promise.resolve(null);
      };
      await t.connect();
      assert.strictEqual(t.link().status, 'error');
      assert.strictEqual(t.link().message, c.message);
      refuse = false;
      await t.clock.tick(1500);
      assert.strictEqual(t.link().socket.id, 2);
      assert.strictEqual(t.link().status, 'ready');
      t.close();
    });
  }
});

test('the event listener is registered once, also for overlapping connects, and only one socket opens', async () => {
  const t = openLivePage();
  await t.connect();
  t.run('stopLiveSocket()');
  t.run('connectLiveSocket(); connectLiveSocket();');
  await t.clock.tick(0);
  assert.strictEqual(t.host.listening(), 1);
  assert.strictEqual(t.host.calls('live_premier_socket_connect').length, 2, 'the first connect plus one of the two');
  t.close();
});

test('when the host refuses the event subscription the host socket is not opened', async () => {
  const t = openLivePage();
  t.host.refuseListen = 'Tarnwick could not subscribe to live-premier-socket.';
  await t.connect();
  assert.strictEqual(t.link().status, 'ready', 'the read itself is fine');
  assert.strictEqual(t.link().socket, null);
  assert.strictEqual(t.host.calls('live_premier_socket_connect').length, 0);
  await assert.rejects(t.run('ensureNativeLiveSocketListener()'), (e) => e === 'Tarnwick could not subscribe to live-premier-socket.');
  t.close();
});

test('a host global without the event subscription opens no host socket', async () => {
  // Not the host's bridge, which always has it: a page opened under some other global of that name.
  const page = loadPage({ beforeParse(w) { w.__TARNWICK_HOST__ = { core: { invoke: () => Promise.reject('no') } }; } });
  await assert.rejects(page.run('ensureNativeLiveSocketListener()'), { message: 'The native LivePremier event bridge is unavailable.' });
  page.close();
});

// A stand-in for the browser's WebSocket: records what is sent and lets the test open, feed and close it.
function fakeWebSocketClass(sockets) {
  return class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.closed = false;
      sockets.push(this);
    }
    send(text) { this.sent.push(text); }
    close() {
      if (this.closed) return;
      this.closed = true;
      this.readyState = 3;
      // A real socket reports its close later, as an event.
      Promise.resolve().then(() => this.onclose && this.onclose({}));
    }
    serverOpen() { this.readyState = 1; if (this.onopen) this.onopen({}); }
    serverSend(data) { if (this.onmessage) this.onmessage({ data }); }
  };
}

test('browser socket: keep-alive every 2.5 s, closed after more than 12 s of silence, reconnected 1.5 s later', async () => {
  const sockets = [];
  const device = makeDevice();
  const t = openLivePage({ native: false, device, fetch: fetchFor(device), WebSocket: fakeWebSocketClass(sockets) });
  await t.connect();
  assert.strictEqual(sockets.length, 1);
  assert.strictEqual(sockets[0].url, 'ws://127.0.0.1:3000');
  sockets[0].serverOpen();
  assert.strictEqual(t.$('pip-live').textContent, 'live');
  assert.strictEqual(typeof t.link().heartbeat, 'number');
  const openedAt = t.clock.now;
  // The last frame arrives at 5 s, so the closing tick (17.5 s) is not one of the 5 s reconcile reads,
  // which would reopen the socket themselves.
  await t.clock.tick(5000);
  sockets[0].serverSend('0xA');
  const lastFrameAt = t.clock.now;
  let closedAt = null;
  for (let i = 0; i < 200 && closedAt === null; i++) {
    await t.clock.tick(100);
    if (sockets[0].closed) closedAt = t.clock.now;
  }
  assert.deepStrictEqual(sockets[0].sent, Array(6).fill('0x9'), 'one keep-alive per tick at 2.5 to 15 s');
  const silence = closedAt - lastFrameAt;
  assert.ok(silence > 12000 && silence <= 14500, `closed after ${silence} ms of silence`);
  assert.strictEqual(closedAt - openedAt, 17500);
  assert.strictEqual(t.link().status, 'error');
  assert.strictEqual(t.link().message, `Live socket disconnected from ${ORIGIN}; reconnecting…`);
  assert.strictEqual(t.link().heartbeat, null);
  await t.clock.tick(1400);
  assert.strictEqual(sockets.length, 1);
  await t.clock.tick(100);
  assert.strictEqual(sockets.length, 2, 'reconnected 1.5 s after the close');
  t.close();
});

test('browser socket: a replaced socket is detached, so its late events change nothing', async () => {
  const sockets = [];
  const device = makeDevice();
  const t = openLivePage({ native: false, device, fetch: fetchFor(device), WebSocket: fakeWebSocketClass(sockets) });
  await t.connect();
  sockets[0].serverOpen();
  // A connecting or open socket to the same origin is kept.
  t.run('connectLiveSocket()');
  assert.strictEqual(sockets.length, 1);
  t.run('disconnectLivePremier()');
  assert.strictEqual(sockets[0].closed, true);
  assert.strictEqual(sockets[0].onclose, null);
  await t.clock.tick(5000);
  assert.strictEqual(sockets.length, 1, 'no reconnect');
  assert.strictEqual(t.link().status, 'idle');
  t.close();
});

test('a store answer overtaken by a change message serves its read only: the change\'s read fetches the store again', async () => {
  const t = openLivePage();
  await t.connect();
  await t.clock.tick(1000);
  const mode = () => t.run('state.screens[1].layers[0].mode');
  assert.strictEqual(mode(), 'split');
  // The reconcile's full read: the device answers the store, then a layer of screen 2 turns mixing
  // while the answer is still on its way.
  t.host.hold();
  t.run('invalidateLiveDeviceCache(); scheduleLiveRefresh(true, true)');
  await t.clock.tick(0);
  t.device.store.device.screenList.items.S2.layerList.items.L1.status.pp.isMixerModeEnabled = true;
  t.host.send(1, change([...S2_STATUS, 'pp', 'isMixerModeEnabled'], { value: true }));
  t.host.requests.length = 0;
  t.host.release();
  await t.clock.tick(1000);
  assert.ok(t.host.paths().includes('/api/stores/device'), 'the follow-up read fetched the store again');
  assert.strictEqual(mode(), 'mix', 'the change is shown long before the next reconcile');
  t.close();
});
