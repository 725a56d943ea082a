'use strict';
// The device value readers: pure functions over TPP answers and the Web RCS store.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');

const page = loadPage();
test.after(() => page.close());

// Calls a page function with JSON arguments; the result comes back through JSON so that it
// compares with plain Node values (Maps are turned into [key, value] lists first).
function call(name, ...args) {
  const text = page.run(`(() => {
    const r = ${name}(...${JSON.stringify(args)});
    return JSON.stringify(r instanceof Map ? [...r] : r, (k, v) => (v === undefined ? '<undefined>' : v));
  })()`);
  return text === undefined ? undefined : JSON.parse(text);
}

function table(name, cases) {
  for (const [args, expected, note] of cases) {
    assert.deepStrictEqual(call(name, ...args), expected, `${name}(${JSON.stringify(args)}) ${note || ''}`);
  }
}

test('livePP and liveTrue follow the store conventions', () => {
  table('livePP', [
    [[{ pp: { a: 1 }, b: 2 }], { a: 1 }],
    [[{ pp: null, b: 2 }], { pp: null, b: 2 }, 'null pp is not a section'],
    [[{ pp: 3, b: 2 }], { pp: 3, b: 2 }],
    [[[1, 2]], [1, 2], 'an array counts as an object'],
    [['text'], {}],
    [[null], {}],
    [[], {}],
  ]);
  table('liveTrue', [
    [[true], true], [[1], true], [['TRUE'], true], [['Enabled'], true], [['on'], true], [['1'], true],
    [[false], false], [[0], false], [[null], false], [[], false], [['yes'], false], [[' true'], false],
    [[2], false], [['off'], false], [['true '], false], [['disabled'], false],
  ]);
});

test('liveCollection keeps only object rows of a list or of its first list member', () => {
  table('liveCollection', [
    [[[{ id: 1 }, null, 3, 'x', { id: 2 }]], [{ id: 1 }, { id: 2 }]],
    [[{ content: [{ id: 1 }], items: [{ id: 2 }] }], [{ id: 1 }]],
    [[{ content: 'no', items: { a: 1 }, data: [{ id: 3 }] }], [{ id: 3 }], 'first member that is an array'],
    [[{ rows: [{ id: 1 }] }], []],
    [['text'], []],
    [[null], []],
  ]);
});

test('liveOrderedItems follows itemKeys, else the own key order, and drops missing items', () => {
  table('liveOrderedItems', [
    [[{ items: { a: { n: 1 }, b: { n: 2 } }, itemKeys: ['b', 'a', 'b'] }],
      [['b', { n: 2 }], ['a', { n: 1 }], ['b', { n: 2 }]], 'repeats kept'],
    [[{ items: { a: { n: 1 }, b: null, c: 5 }, itemKeys: ['a', 'b', 'c', 'zz'] }], [['a', { n: 1 }]]],
    [[{ items: { OUT_2: { n: 2 }, 10: { n: 10 }, 2: { n: 0 } } }],
      [['2', { n: 0 }], ['10', { n: 10 }], ['OUT_2', { n: 2 }]], 'integer-like keys first'],
    [[{ items: { 1: { n: 1 } }, itemKeys: [1] }], [['1', { n: 1 }]], 'keys become text'],
    [[{ items: {}, itemKeys: ['constructor', '__proto__', 'toString'] }], [], 'never the prototype'],
    [[{ items: [{ n: 1 }] }], [['0', { n: 1 }]]],
    [[{ itemKeys: ['a'] }], []],
    [[{ items: 'x' }], []],
    [[null], []],
  ]);
});

test('liveStoreFormat reads sizes and rates from a section', () => {
  table('liveStoreFormat', [
    [[{ pp: { sizeH: 1920, sizeV: 1080, rate: 59940 } }], { width: 1920, height: 1080, rate: 59.94 }, 'millihertz'],
    [[{ width: '3840', height: 2160 }], { width: 3840, height: 2160, rate: 60 }, 'no rate reads 60'],
    [[{ sizeH: 0, width: 1280, sizeV: 720, frameRate: 50 }], { width: 1280, height: 720, rate: 50 }],
    [[{ sizeH: 1919.5, sizeV: 1080.4, rate: 1000 }], { width: 1920, height: 1080, rate: 1000 }, 'exactly 1000 is hertz'],
    [[{ sizeH: 1920, sizeV: 1080, rate: 32002.5 }], { width: 1920, height: 1080, rate: 32.003 }, 'a decimal half rounds up'],
    [[{ sizeH: 127, sizeV: 1080 }], null],
    [[{ sizeH: 1920, sizeV: 1080, rate: -5 }], null],
    [[{ sizeH: 'wide', sizeV: 1080 }], null],
    [[null], null],
  ]);
});

test('livePresetSource names the source a preset shows', () => {
  table('livePresetSource', [
    [[{ sourceType: 'INPUT', sourceId: '3' }], { type: 'input', id: 3 }],
    [[{ sourceType: 'screen', sourceId: 2, status: 'ON' }], { type: 'screen', id: 2 }],
    [[{ sourceType: 'timer', sourceId: 1 }], { type: 'clock', id: 1 }],
    [[{ sourceType: 'Clock' }], { type: 'clock' }],
    [[{ sourceType: 'color', sourceId: null }], { type: 'color' }],
    [[{ sourceType: 'image', sourceId: 0 }], { type: 'image', id: 0 }],
    [[{ sourceType: 'input', sourceId: 3, status: 'Off' }], null],
    [[{ sourceType: 'input', sourceId: 3, status: 'disabled' }], null],
    [[{ sourceType: 'input', sourceId: 3, status: 'NONE' }], null],
    [[{ sourceType: 'video', sourceId: 3 }], null],
    [[{ sourceId: 3 }], null],
    [['input'], null],
    [[null], null],
  ]);
});

test('liveStoreMap and liveStoreInputs key store items by their trailing number', () => {
  table('liveStoreMap', [
    [[{ items: { SCREEN_1: { a: 1 }, SCREEN_12: { a: 12 }, NATIVE: { a: 0 }, X1: { a: 'later' } },
      itemKeys: ['SCREEN_1', 'SCREEN_12', 'NATIVE', 'X1'] }],
    [[1, { a: 'later' }], [12, { a: 12 }]], 'a later pair with the same number replaces the earlier'],
  ]);
  const device = {
    inputList: {
      items: {
        IN_1: { control: { pp: { label: 'Camera' } }, status: { pp: { sizeH: 1920, sizeV: 1080, rate: 50000 } } },
        IN_2: { control: { label: 0 }, status: {}, format: { status: { pp: { width: 3840, height: 2160 } } } },
        IN_3: { status: { sizeH: 10, sizeV: 10 } },
        IN_X: { control: { label: 'no number' } },
      },
    },
  };
  table('liveStoreInputs', [
    [[device], [
      [1, { label: 'Camera', format: { width: 1920, height: 1080, rate: 50 } }],
      [2, { label: '', format: { width: 3840, height: 2160, rate: 60 } }],
      [3, { label: '', format: null }],
    ]],
    [[{}], []],
    [[null], []],
  ]);
});

function outputItem(canvas, status = {}, mapping = { pp: { isValid: true } }, extra = {}) {
  return { mapping, status: { pp: status }, control: { pp: { label: extra.label } }, canvas: { status: { pp: canvas } }, ...extra.item };
}

test('liveStoreOutputs makes one record per active output and reads its destination', () => {
  const device = {
    outputList: {
      itemKeys: ['OUT_1', 'OUT_2', 'OUT_3', 'OUT_4', 'OUT_5', 'OUT_6'],
      items: {
        OUT_1: outputItem({ usedInScreenAux: 'a2', usedInRegion: 3, capability: 2, canRotate: 'on', rotation: '90_DEGREE', group: '2x1' },
          { sizeH: 1920, sizeV: 1080, rate: 60000 }, undefined, { label: 'Left' }),
        OUT_2: outputItem({ usedInScreenAux: ' S3 ' }, { capability: 4, isAvailable: 1, isRotationEnabled: 'true', group: '1X2' }, {}),
        OUT_3: outputItem({ usedInScreenAux: 'S 3', capability: 3 }, {}, { isValid: 'yes' }),
        OUT_4: outputItem({ usedInScreenAux: 'S3' }, { isAvailable: false }, { pp: { isValid: false } }),
        OUT_5: outputItem({ usedInScreenAux: 'B4' }, {}, undefined,
          { item: { format: { status: { width: 1280, height: 720, rate: 50 } } } }),
        OUT_6: { mapping: { isValid: true } },
      },
    },
  };
  const warnings = [];
  const got = JSON.parse(page.run(`(() => {
    const w = ${JSON.stringify(warnings)};
    const r = liveStoreOutputs(${JSON.stringify(device)}, w);
    return JSON.stringify({ r, w });
  })()`));
  assert.deepStrictEqual(got.w, []);
  const base = { available: false, region: '', capacity: null, rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1', format: null, label: '' };
  assert.deepStrictEqual(got.r, [
    { id: null, label: 'Left', format: { width: 1920, height: 1080, rate: 60 }, available: false,
      destination: { type: 'aux', id: 2 }, region: '3', capacity: 2, rotationEnabled: true, rotation: '90_DEGREE', outputGroup: '2x1' },
    { ...base, id: null, available: true, destination: { type: 'screen', id: 3 }, capacity: 4, rotationEnabled: true, outputGroup: '1X2' },
    { ...base, id: null, destination: null },
    { ...base, id: null, destination: null, format: { width: 1280, height: 720, rate: 50 } },
    { ...base, id: null, destination: null },
  ]);
});

test('liveStoreOutputs warns only when a non-empty list has no active output', () => {
  const run = (device) => JSON.parse(page.run(`(() => {
    const w = [];
    const r = liveStoreOutputs(${JSON.stringify(device)}, w);
    return JSON.stringify({ n: r.length, w });
  })()`));
  const warning = 'The simulator did not mark any physical output mapping as active; physical output formats are unavailable.';
  assert.deepStrictEqual(run({ outputList: { items: { 1: { mapping: { isValid: false } } } } }), { n: 0, w: [warning] });
  assert.deepStrictEqual(run({ outputList: { items: {} } }), { n: 0, w: [] });
  assert.deepStrictEqual(run({}), { n: 0, w: [] });
  // The key "1" reads as the number 1.
  assert.strictEqual(call('liveStoreOutputs', { outputList: { items: { 7: { status: { isAvailable: true } } } } }, [])[0].id, 7);
});

test('liveFormat keeps device formats a capacity class can carry, else falls back', () => {
  const hd = { preset: 'HDTV 1080p', w: 1920, h: 1080, rate: 60, customRate: false };
  const uhd = { preset: 'UHDTV 2160p', w: 3840, h: 2160, rate: 60, customRate: false };
  const eightK = { preset: 'UHDTV 4320p (8K)', w: 7680, h: 4320, rate: 60, customRate: false };
  table('liveFormat', [
    [[{ width: 1920, height: 1080, rate: 59.94 }, 1], { preset: 'HDTV 1080p', w: 1920, h: 1080, rate: 59.94, customRate: false }],
    [[{ width: 1920, height: 1080, rate: 120 }, 1], { preset: 'HDTV 1080p', w: 1920, h: 1080, rate: 120, customRate: false }],
    [[{ w: 1600, h: 900, rate: 59.9404 }, 1], { preset: 'custom', w: 1600, h: 900, rate: 59.94, customRate: false }],
    [[{ w: 1600, h: 900, rate: 48 }, 1], { preset: 'custom', w: 1600, h: 900, rate: 48, customRate: true }],
    [[{ w: 1600, h: 900, rate: 32.0025 }, 1], { preset: 'custom', w: 1600, h: 900, rate: 32.003, customRate: true },
      'a decimal half rounds up'],
    [[{ width: 0, w: 7680, height: 1080, h: 5, rate: 30 }, 1], { preset: 'LED 7680×1080', w: 7680, h: 1080, rate: 30, customRate: false }],
    [[{ width: 7680, height: 4320, rate: 120 }, 2], uhd, 'no class: the fallback capacity'],
    [[{ width: 1920, height: 1080, rate: 22 }, 4], eightK],
    [[{ width: 8193, height: 1080, rate: 60 }, '2'], uhd, 'the fallback reads as a number'],
    [[{ width: 1920, height: 4321, rate: 60 }, 3], hd],
    [[{ width: 1920, height: 1080 }, 2], uhd, 'no rate is no format'],
    [[null, undefined], hd],
    [['1080p', 4], eightK],
  ]);
});

test('liveModelVpus reads the VPU count from the model name', () => {
  const cases = [
    ['AQL RS1', 1], ['Aquilon RS-Alpha', 1], ['RSalpha 2', 1], ['AQL RS2', 2], ['rs3', 2], ['AQL RS4', 3],
    ['RS 5', 3], ['type RS-6', 4], ['AQL RS10', null], ['RS6 extra', null], ['', null], [null, null],
  ];
  for (const [type, want] of cases) assert.strictEqual(call('liveModelVpus', { type }), want, String(type));
  assert.strictEqual(call('liveModelVpus', 'AQL RS1'), null, 'a text answer has no type');
  assert.strictEqual(call('liveModelVpus', null), null);
});

test('liveHardwareSummary takes the store summary, then the device list, then the model table', () => {
  const card = (type, ok = true) => ({ pp: { type, isAvailable: true, isPlugged: ok, isEnabled: true } });
  const deviceList = {
    items: {
      D1: { pp: { dev: 'NLC_DBG' }, hardware: { cardList: { items: { PROC_1: card('PROC') } } } },
      D2: { pp: { dev: 'AQL_RS4' }, hardware: { cardList: { items: {
        PROC_1: card('PROC'), PROC_2: card('PROC'), PROC_3: card('PROC', 'true'), IN_1: card('IN'), PROC_4: card('PROC'),
      } } } },
    },
  };
  const system = { type: 'AQL RS2' };
  table('liveHardwareSummary', [
    [[{ hardwareSummary: { vpuCount: 7, model: 'X' } }, system], { model: 'AQL RS2', vpuCount: 4, source: 'hardware' }],
    [[{ hardwareSummary: { vpuCount: '3', model: 'X' } }, null], { model: 'X', vpuCount: 3, source: 'hardware' }],
    [[{ hardwareSummary: { vpuCount: -1 } }, null], { model: 'LivePremier', vpuCount: 0, source: 'hardware' }],
    [[{ hardwareSummary: { vpuCount: null }, system: { deviceList } }, null],
      { model: 'AQL_RS4', vpuCount: 3, source: 'hardware' }, 'null falls through to the device list'],
    [[{ hardwareSummary: { vpuCount: 2.5 }, system: { deviceList } }, system], { model: 'AQL RS2', vpuCount: 3, source: 'hardware' }],
    [[{ system: { deviceList: { items: { D1: { pp: { dev: 'NLC_DBG' } } } } } }, null],
      { model: 'NLC_DBG', vpuCount: 0, source: 'hardware' }, 'only debug devices: the first one'],
    [[{}, system], { model: 'AQL RS2', vpuCount: 2, source: 'model' }],
    [[{}, { type: 'Unknown' }], { model: 'Unknown', vpuCount: null, source: 'unknown' }],
    [[{}, 'plain text'], { model: 'LivePremier', vpuCount: null, source: 'unknown' }],
  ]);
});
