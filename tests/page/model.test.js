'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { planPage, plain, rack } = require('./layout-fixtures');

const { page, P } = planPage();
test.after(() => page.close());

const FMT_1080 = { preset: 'HDTV 1080p', w: 1920, h: 1080, rate: 60, customRate: false };
const FMT_2160 = { preset: 'UHDTV 2160p', w: 3840, h: 2160, rate: 60, customRate: false };
const FMT_4320 = { preset: 'UHDTV 4320p (8K)', w: 7680, h: 4320, rate: 60, customRate: false };

function freshOutput(id) {
  return {
    id,
    cap: 1,
    label: '',
    auxLabel: '',
    role: 'pgm',
    auxLayers: [],
    rotationEnabled: false,
    rotation: 'NONE',
    outputGroup: '1X1',
    fmt: FMT_1080,
  };
}

function range(from, to) {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

test('blankState has one VPU, eight fresh inputs and outputs with ids from 1000, fields in order', () => {
  const inputs = range(1000, 1007).map((id) => ({ id, cap: 1, label: '', fmt: FMT_1080 }));
  const outputs = range(1008, 1015).map(freshOutput);
  const expected = { vpus: 1, inSlots: 8, outSlots: 8, inputs, outputs, screens: [], nextId: 1016 };
  // Comparing JSON text checks the field order as well: the live sync fingerprints states by it.
  assert.strictEqual(JSON.stringify(P.blankState()), JSON.stringify(expected));
  assert.strictEqual(JSON.stringify(P.state), JSON.stringify(expected));
  assert.strictEqual(JSON.stringify(P.blankState()), JSON.stringify(P.blankState()));
});

test('a state survives a JSON round trip unchanged and clone makes an independent deep copy', () => {
  const st = rack(P, 2);
  st.screens.push({
    id: st.nextId++,
    tag: 'S3',
    label: 'Main',
    colorIdx: 2,
    outs: [st.outputs[0].id],
    regions: [{ id: 1, key: 1 }],
    outRegion: { [st.outputs[0].id]: 1 },
    layers: [{ src: { type: 'input', id: st.inputs[0].id }, mode: 'mix', cutFill: false, region: 'all', capacity: 1 }],
  });
  const text = JSON.stringify(st);
  const copy = P.clone(st);
  assert.strictEqual(JSON.stringify(copy), text);
  assert.strictEqual(JSON.stringify(JSON.parse(text)), text);
  copy.screens[0].layers[0].mode = 'split';
  copy.outputs[0].fmt.w = 1;
  assert.strictEqual(JSON.stringify(st), text);
});

test('resizeSlots appends fresh slots, removes the last ones and never lowers nextId', () => {
  const st = P.blankState();
  st.inSlots = 16;
  st.outSlots = 16;
  P.resizeSlots(st);
  assert.deepStrictEqual(plain(st.inputs.map((x) => x.id)), [...range(1000, 1007), ...range(1016, 1023)]);
  assert.deepStrictEqual(plain(st.outputs.map((x) => x.id)), [...range(1008, 1015), ...range(1024, 1031)]);
  assert.strictEqual(st.nextId, 1032);
  assert.deepStrictEqual(plain(st.outputs[15]), freshOutput(1031));

  st.inSlots = 8;
  st.outSlots = 8;
  P.resizeSlots(st);
  assert.deepStrictEqual(plain(st.inputs.map((x) => x.id)), range(1000, 1007));
  assert.deepStrictEqual(plain(st.outputs.map((x) => x.id)), range(1008, 1015));
  assert.strictEqual(st.nextId, 1032);

  for (const bad of ['16', undefined, NaN]) {
    const b = P.blankState();
    b.inSlots = bad;
    b.outSlots = bad;
    P.resizeSlots(b);
    assert.deepStrictEqual(
      plain([b.inputs.length, b.outputs.length, b.nextId]),
      [8, 8, 1016],
      `slot count ${bad}`,
    );
  }
});

test('fresh records never share their objects', () => {
  const a = P.newOutput(1);
  const b = P.newOutput(2);
  assert.notStrictEqual(a.fmt, b.fmt);
  assert.notStrictEqual(a.auxLayers, b.auxLayers);
  assert.notStrictEqual(P.newInput(1).fmt, P.newInput(1).fmt);
  assert.notStrictEqual(P.fmtOfCap(2), P.fmtOfCap(2));
});

test('capOfFmt: the raster sets the floor, the pixel rate raises it, all limits inclusive', () => {
  const cases = [
    [1920, 1080, 60, 1],
    [1920, 1080, 64, 1], // exactly the Cap 1 pixel rate
    [1920, 1080, 100, 2],
    [1920, 1080, 120, 2],
    [2048, 1080, 60, 1], // largest Cap 1 raster at 60 Hz
    [2048, 1080, 61, 2],
    [2049, 1080, 1, 2], // one pixel over the Cap 1 raster, whatever the rate
    [1280, 720, 144, 1],
    [3840, 2160, 30, 2], // a low rate never lowers the raster class
    [3840, 2160, 100, 4],
    [4096, 2160, 60, 2], // exactly the Cap 2 limit
    [4096, 2160, 60.01, 4],
    [7680, 4320, 60, 4],
    [8192, 4320, 60, 4], // exactly the Cap 4 limit
    [8192, 4320, 60.01, null],
    [7680, 4320, 100, null],
    [8193, 4320, 1, null], // raster beyond the envelope
    [1920, 1080, 59.94, 1],
    [1920, 1080, 0, null],
    [1920, -1080, 60, null],
    [undefined, 1080, 60, null],
    ['1920', 1080, 60, null],
  ];
  for (const [w, h, rate, cap] of cases) {
    assert.strictEqual(P.capOfFmt({ preset: 'custom', w, h, rate, customRate: false }), cap, `${w}×${h}@${rate}`);
  }
  assert.strictEqual(P.capOfFmt(null), null);
  assert.strictEqual(P.capOfFmt(undefined), null);
});

test('fmtOfCap gives the 60 Hz default of a class, 1080p for anything but the numbers 2 and 4', () => {
  const cases = [
    [4, FMT_4320],
    [2, FMT_2160],
    [1, FMT_1080],
    [undefined, FMT_1080],
    [3, FMT_1080],
    ['2', FMT_1080],
    ['4', FMT_1080],
  ];
  for (const [c, fmt] of cases) assert.strictEqual(JSON.stringify(P.fmtOfCap(c)), JSON.stringify(fmt), `cap ${c}`);
  for (const c of [1, 2, 4]) assert.strictEqual(P.capOfFmt(P.fmtOfCap(c)), c);
});

test('fmtOf stores a default format in a record without one and keeps an existing one', () => {
  const cases = [
    [{ cap: 2 }, FMT_2160],
    [{ cap: 4 }, FMT_4320],
    [{ cap: 0 }, FMT_1080],
    [{}, FMT_1080],
  ];
  for (const [ent, fmt] of cases) {
    const got = P.fmtOf(ent);
    assert.deepStrictEqual(plain(got), fmt);
    assert.strictEqual(ent.fmt, got);
  }
  const own = { preset: 'custom', w: 1000, h: 500, rate: 50, customRate: true };
  assert.strictEqual(P.fmtOf({ cap: 4, fmt: own }), own);
});

test('fmtLabel writes numbers in their shortest decimal form', () => {
  assert.strictEqual(P.fmtLabel({ w: 1920, h: 1080, rate: 59.94 }), '1920×1080 @ 59.94 Hz');
  assert.strictEqual(P.fmtLabel(P.fmtOfCap(4)), '7680×4320 @ 60 Hz');
});

test('the format tables', () => {
  assert.deepStrictEqual(plain(P.RATES), [24, 25, 30, 50, 59.94, 60, 100, 120]);
  const f = plain(P.FORMATS);
  assert.strictEqual(f.length, 11);
  assert.deepStrictEqual(f[0], { name: 'HDTV 720p', w: 1280, h: 720 });
  assert.deepStrictEqual(f[10], { name: 'UHDTV 4320p (8K)', w: 7680, h: 4320 });
  // Every preset's class at 60 Hz, in table order.
  assert.deepStrictEqual(
    f.map((x) => P.capOfFmt({ w: x.w, h: x.h, rate: 60 })),
    [1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 4],
  );
});

test('grid constants, colours and the Aux orange', () => {
  assert.deepStrictEqual(
    [P.GRID, P.HU, P.ROWSH, P.CELL, P.PADL, P.PADT, P.PADB, P.PADR, P.MAX_SCREENS, P.SLOT_MAX, P.AUX_MAX_CAP, P.CARD_SIZE],
    [8, 2, 16, 44, 80, 62, 96, 30, 8, 64, 8, 4],
  );
  assert.deepStrictEqual([P.PIX_1, P.PIX_2, P.PIX_4], [2211840, 8847360, 35389440]);
  assert.deepStrictEqual([P.DEF_SLOTS(1), P.DEF_SLOTS(4)], [8, 32]);
  assert.deepStrictEqual(plain(P.ACCENTS), [
    '#3B82F6', '#06B6D4', '#EC4899', '#22C55E', '#8B5CF6', '#E11D48', '#6366F1', '#14B8A6',
  ]);
  assert.ok(!P.ACCENTS.map((c) => c.toUpperCase()).includes('#EA580C'));
});

test('screen tags: native S tags are kept, anything else takes its position', () => {
  const tags = [
    [' s12 ', 'S12'],
    ['S3', 'S3'],
    ['S03', 'S03'],
    ['Main', 'S2'],
    ['S', 'S2'],
    ['S 3', 'S2'],
    ['S3a', 'S2'],
    ['', 'S2'],
    [undefined, 'S2'],
    [7, 'S2'],
  ];
  for (const [tag, want] of tags) {
    const st = { screens: [{ id: 1, tag: 'S9' }, { id: 2, tag }] };
    assert.strictEqual(P.screenTagAt(st, 1), want, `tag ${JSON.stringify(tag)}`);
  }
  assert.strictEqual(P.screenTagAt({ screens: [] }, 4), 'S5');
  assert.strictEqual(P.screenTagAt(null, 0), 'S1');
});

test('display names: trimmed label, else tag or position; "?" for an unknown id; ids compared strictly', () => {
  const st = P.blankState();
  st.inputs[2].label = '  Camera  ';
  st.outputs[1].label = '   ';
  st.screens = [
    { id: 7, tag: 'S3', label: '', outs: [], layers: [] },
    { id: 8, label: '  ', outs: [], layers: [] },
    { id: 9, tag: 'S1', label: ' Wall ', outs: [], layers: [] },
  ];
  const cases = [
    ['inputName', 1002, 'Camera'],
    ['inputName', 1003, 'In 4'],
    ['inputName', '1003', '?'],
    ['outputName', 1009, 'Out 2'],
    ['outputName', 1015, 'Out 8'],
    ['outputName', 99, '?'],
    ['screenName', 7, 'S3'],
    ['screenName', 8, 'S2'],
    ['screenName', 9, 'Wall'],
    ['screenName', '7', '?'],
    ['screenName', 1, '?'],
  ];
  for (const [fn, id, want] of cases) assert.strictEqual(P[fn](st, id), want, `${fn}(${JSON.stringify(id)})`);
  assert.deepStrictEqual(
    [P.inputNameAt(0), P.outputNameAt(11), P.fallbackScreenTagAt(2)],
    ['In 1', 'Out 12', 'S3'],
  );
  assert.strictEqual(P.screenNameAt(0), 'S1');
});

test('lookups return the first record of an id, or null', () => {
  const st = P.blankState();
  st.screens = [{ id: 5, label: 'a' }, { id: 5, label: 'b' }];
  assert.strictEqual(P.inputById(st, 1000), st.inputs[0]);
  assert.strictEqual(P.outputById(st, 1015), st.outputs[7]);
  assert.strictEqual(P.outputById(st, 1000), null);
  assert.strictEqual(P.screenById(st, 5).label, 'a');
  assert.strictEqual(P.screenById(st, '5'), null);
});

test('fx rounds to the half-cell grid with halves going up; fxh shows half-rows as cell rows', () => {
  const cases = [
    [3, '3'],
    [0, '0'],
    [4, '4'],
    [0.5, '0.5'],
    [3.5, '3.5'],
    [2.25, '2.5'],
    [2.75, '3'],
    [0.75, '1'],
    [0.2, '0'],
    [10.5, '10.5'],
  ];
  for (const [n, want] of cases) assert.strictEqual(P.fx(n), want, `fx(${n})`);
  assert.deepStrictEqual([P.fxh(3), P.fxh(16), P.fxh(0), P.hcells(3)], ['1.5', '8', '0', 1.5]);
});

test('esc escapes markup characters but not the apostrophe', () => {
  assert.strictEqual(P.esc(`<b a="1">Tom & Jerry's</b>`), '&lt;b a=&quot;1&quot;&gt;Tom &amp; Jerry\'s&lt;/b&gt;');
  assert.strictEqual(P.esc(12), '12');
  assert.strictEqual(P.esc('&amp;'), '&amp;amp;');
});

test('tint writes rgba without blanks', () => {
  assert.strictEqual(P.tint('#3B82F6', 0.24), 'rgba(59,130,246,0.24)');
  assert.strictEqual(P.tint('#14b8a6', 1), 'rgba(20,184,166,1)');
});

test('$ finds the first matching element, or null', () => {
  assert.strictEqual(P.$('#tip'), page.document.getElementById('tip'));
  assert.strictEqual(P.$('#no-such-element'), null);
});
