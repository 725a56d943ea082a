'use strict';
// The device import: snapshot -> planner state, warnings, problems and statistics.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');

const page = loadPage();
test.after(() => page.close());

function build(snapshot) {
  return JSON.parse(page.run(`JSON.stringify(buildLiveState(${JSON.stringify(snapshot)}))`));
}

// Placed screen tags of a state (through the page's own layout), optionally with the screens reversed.
function placedTags(st, reversed = false) {
  return JSON.parse(page.run(`(() => {
    const st = clone(${JSON.stringify(st)});
    if (${reversed}) st.screens.reverse();
    const layout = computeLayout(st);
    return JSON.stringify({ problems: layout.problems, tags: layout.placed.map((p) => p.tag) });
  })()`));
}

const SYNTH_1 = '1 planner output slot was synthesized because the device snapshot did not expose enough active physical mappings.';
const FALLBACK = 'One or more destination connector assignments were unavailable; only those unmatched destinations were assigned remaining connectors in device order.';

const input = (id, extra = {}) => ({ id, enabled: true, capacity: 1, label: '', format: null, ...extra });
const output = (dest, extra = {}) => ({
  capacity: 1, label: '', format: null, destination: dest, region: '', rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1', ...extra,
});
const toScreen = (id, region) => output({ type: 'screen', id }, region ? { region } : {});
const toAux = (id) => output({ type: 'aux', id });
const layer = (extra = {}) => ({ id: 1, capacity: 1, cutFill: false, source: null, mixing: false, regions: null, ...extra });
const screen = (id, layers = [layer()], extra = {}) => ({ id, enabled: true, label: '', outputCount: 1, regions: [], layers, ...extra });
const aux = (id, layers, extra = {}) => ({ id, enabled: true, label: '', outputCount: 1, layers, ...extra });
const snap = (parts = {}) => ({
  ok: true, warnings: [], system: { type: 'AQL RS1' }, hardware: { model: 'AQL RS1', vpuCount: 1, source: 'hardware' },
  inputs: [input(1)], outputs: [], screens: [], auxiliaryScreens: [], ...parts,
});

test('screens keep their native tags, whatever the order they are laid out in', () => {
  const built = build(snap({
    outputs: [toScreen(1), toScreen(3)],
    screens: [screen(1, [layer({ mixing: true })]), screen(3, [layer({ mixing: true })])],
  }));
  assert.deepStrictEqual(built.problems, []);
  assert.deepStrictEqual(built.warnings, []);
  assert.deepStrictEqual(built.state.screens.map((s) => s.tag), ['S1', 'S3']);
  assert.deepStrictEqual(placedTags(built.state), { problems: [], tags: ['S1', 'S3'] });
  assert.deepStrictEqual(placedTags(built.state, true), { problems: [], tags: ['S3', 'S1'] });
  assert.strictEqual(page.run(`screenName(${JSON.stringify(built.state)}, ${built.state.screens[1].id})`), 'S3');

  const tags = build(snap({
    screens: [screen(4, [], { tag: ' s12 ' }), screen(5, [], { tag: 'Main' }), screen('x', []), screen(0, []), screen(2.5, [])],
  })).state.screens.map((s) => s.tag);
  assert.deepStrictEqual(tags, ['S12', 'S5', 'S3', 'S4', 'S5'], 'given tag, native id, else the position');
});

test('one import builds the whole planner state with ids in creation order', () => {
  const longLabel = 'A very long input label that is cut';
  const snapshot = snap({
    warnings: ['Store note', '', 'Store note', null],
    hardware: { model: '', vpuCount: 2 },
    system: { type: 'AQL RS4' },
    inputs: [
      input(7, { capacity: 2, label: longLabel, format: { width: 3840, height: 2160, rate: 30 } }),
      input(3, { label: 'Cam', format: { width: 1920, height: 1080, rate: 59.94 } }),
      input(5, { enabled: false, label: 'Off' }),
      null,
    ],
    outputs: [
      toScreen(1, '1'),
      output({ type: 'aux', id: 9 }, { label: 'Aux plug', format: { width: 1920, height: 1080, rate: 50 } }),
      // Rotated Cap 2: reserves plug 3, which no fallback may take.
      output(null, { capacity: 2, label: 'Spare', rotationEnabled: true, rotation: '90_DEGREE', outputGroup: '1x1' }),
      output(null),
    ],
    screens: [
      screen(1, [
        layer({ source: { type: 'input', id: 3 }, mixing: true }),
        layer({ id: 2, capacity: 2, source: { type: 'input', id: 5 } }),
        layer({ id: 3, capacity: 3, source: { type: 'clock' }, cutFill: 'on' }),
      ], { label: 'Front' }),
      screen(2, [layer({ source: { type: 'screen', id: 1 }, mixing: true }), layer({ source: { type: 'screen', id: 8 } })]),
      screen(6, [], { enabled: false }),
    ],
    auxiliaryScreens: [aux(9, [layer({ source: { type: 'timer' } }), layer({ source: { type: 'clock' } })], { label: 'Aux Nine' })],
  });
  const frozen = JSON.stringify(snapshot);
  const built = build(snapshot);
  assert.strictEqual(JSON.stringify(snapshot), frozen, 'the snapshot is not changed');
  assert.deepStrictEqual(Object.keys(built), ['state', 'warnings', 'problems', 'stats']);
  const hd = (rate) => ({ preset: 'HDTV 1080p', w: 1920, h: 1080, rate, customRate: false });
  const pgm = { auxLabel: '', role: 'pgm', auxLayers: [], rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1' };
  assert.deepStrictEqual(built.state, {
    vpus: 2, inSlots: 2, outSlots: 4,
    inputs: [
      { id: 1000, cap: 1, fmt: hd(59.94), label: 'Cam' },
      { id: 1001, cap: 2, fmt: { preset: 'UHDTV 2160p', w: 3840, h: 2160, rate: 30, customRate: false }, label: longLabel.slice(0, 24) },
    ],
    outputs: [
      { id: 1004, cap: 1, fmt: hd(60), label: '', ...pgm },
      { id: 1005, cap: 1, fmt: hd(50), label: 'Aux plug', ...pgm, auxLabel: 'Aux Nine', role: 'aux',
        auxLayers: [{ src: { type: 'slot', cap: 1 }, capacity: 1 }, { src: { type: 'clock' }, capacity: 1 }] },
      { id: 1006, cap: 2, fmt: { preset: 'UHDTV 2160p', w: 3840, h: 2160, rate: 60, customRate: false }, label: 'Spare',
        ...pgm, rotationEnabled: true, rotation: '90_DEGREE', outputGroup: '1x1' },
      { id: 1007, cap: 1, fmt: hd(60), label: '', ...pgm },
    ],
    screens: [
      { id: 1002, tag: 'S1', label: 'Front', colorIdx: 0, outs: [1004], regions: [], outRegion: {}, layers: [
        { src: { type: 'input', id: 1000 }, mode: 'mix', cutFill: false, region: 'all', capacity: 1 },
        { src: { type: 'slot', cap: 2 }, mode: 'split', cutFill: false, region: 'all', capacity: 2 },
        { src: { type: 'slot', cap: 1 }, mode: 'split', cutFill: true, region: 'all', capacity: 1 },
      ] },
      { id: 1003, tag: 'S2', label: '', colorIdx: 1, outs: [1006], regions: [], outRegion: {}, layers: [
        { src: { type: 'screen', id: 1002 }, mode: 'split', cutFill: false, region: 'all', capacity: 1 },
        { src: { type: 'slot', cap: 1 }, mode: 'split', cutFill: false, region: 'all', capacity: 1 },
      ] },
    ],
    nextId: 1008,
  });
  assert.deepStrictEqual(built.warnings, ['Store note', FALLBACK]);
  assert.deepStrictEqual(built.problems, []);
  assert.deepStrictEqual(built.stats, {
    model: 'AQL RS4', vpus: 2, inputs: 2, outputs: 4, screens: 2, aux: 1, rotatedOutputs: 1, rotationReservedPlugs: 1, cutFillLayers: 1,
  });
});

test('the fallback plug search passes over plugs that a rotation reserves', () => {
  // Plug 1 is free of any destination, but the rotated Cap 2 output on plug 0 reserves it.
  const rotated = output({ type: 'screen', id: 1 }, { capacity: 2, rotationEnabled: true, rotation: '90_DEGREE', outputGroup: '1X1' });
  const cases = [
    { name: 'a screen', outputs: [rotated, output(null), output(null)], screens: [screen(1), screen(2)], aux: [], plugs: { S1: [0], S2: [2] } },
    {
      name: "an Aux screen's block of two plugs",
      outputs: [rotated, output(null), output(null), output(null)],
      screens: [screen(1)],
      aux: [aux(5, [layer({ capacity: 2 }), layer({ capacity: 2 })])],
      plugs: { S1: [0], A1: [2] },
    },
  ];
  for (const c of cases) {
    const built = build(snap({ outputs: c.outputs, screens: c.screens, auxiliaryScreens: c.aux }));
    const st = built.state;
    const plugOf = (id) => st.outputs.findIndex((o) => o.id === id);
    const plugs = Object.fromEntries(st.screens.map((sc) => [sc.tag, sc.outs.map(plugOf)]));
    st.outputs.forEach((o, i) => { if (o.role === 'aux') plugs.A1 = [i]; });
    assert.deepStrictEqual(plugs, c.plugs, c.name);
    assert.deepStrictEqual(built.problems, [], c.name);
    assert.deepStrictEqual(built.warnings, [FALLBACK], c.name);
  }
});

test('a layer source that names no imported input or screen is a slot source, also beside ones without an id', () => {
  // An input and a screen without an id are imported too, so a source without one must not find them.
  const cases = [
    { source: { type: 'input' }, slot: true },
    { source: { type: 'input', id: 'cam' }, slot: true },
    { source: { type: 'screen' }, slot: true },
    { source: { type: 'screen', id: 'main' }, slot: true },
    { source: { type: 'input', id: '3' }, want: (st) => ({ type: 'input', id: st.inputs[1].id }) },
    { source: { type: 'screen', id: 1 }, want: (st) => ({ type: 'screen', id: st.screens[1].id }) },
  ];
  for (const c of cases) {
    const name = JSON.stringify(c.source);
    const built = build(snap({
      inputs: [input(undefined, { label: 'No id', capacity: 2 }), input(3, { label: 'Cam 3' })],
      outputs: [toScreen(1), toScreen(2), toAux(7)],
      screens: [screen(undefined, []), screen(1, []), screen(2, [layer({ capacity: 2, source: c.source })])],
      auxiliaryScreens: [aux(7, [layer({ source: c.source })])],
    }));
    const st = built.state;
    assert.deepStrictEqual(st.inputs.map((i) => i.label), ['No id', 'Cam 3'], name);
    const screenSrc = st.screens[2].layers[0].src;
    const auxSrc = st.outputs.find((o) => o.role === 'aux').auxLayers[0].src;
    if (c.slot) {
      assert.deepStrictEqual([screenSrc, auxSrc], [{ type: 'slot', cap: 2 }, { type: 'slot', cap: 1 }], name);
    } else {
      assert.deepStrictEqual([screenSrc, auxSrc], [c.want(st), c.want(st)], name);
    }
  }
});

test('a layer with canUseMask and no mixing is a split Cut & Fill layer', () => {
  const built = build(snap({
    outputs: [toScreen(1)],
    screens: [screen(1, [{ id: 1, capacity: 1, canUseMask: true, mixing: false }])],
  }));
  assert.deepStrictEqual(built.state.screens[0].layers, [{ src: { type: 'slot', cap: 1 }, mode: 'split', cutFill: true, region: 'all', capacity: 1 }]);
  assert.strictEqual(built.stats.cutFillLayers, 1);
  const cases = [
    [{ cutFill: true }, true], [{ cutFill: false, canUseMask: 'enabled' }, true], [{ cutFill: 'yes' }, false],
    [{ cutFill: 0, canUseMask: 1 }, true], [{}, false],
  ];
  for (const [fields, want] of cases) {
    const one = build(snap({ outputs: [toScreen(1)], screens: [screen(1, [{ id: 1, capacity: 1, ...fields }])] }));
    assert.strictEqual(one.state.screens[0].layers[0].cutFill, want, JSON.stringify(fields));
  }
});

test('regions come from the screen, its outputs and its layers', () => {
  const mix2 = (regions) => layer({ capacity: 2, mixing: true, regions });
  const cases = [
    {
      note: 'four outputs over two regions; a layer in both stays "all"',
      outputs: ['1', '2', '1', '2'].map((r) => toScreen(1, r)),
      screen: screen(1, [mix2(['1', '2']), mix2(['1'])], { outputCount: 4, regions: ['1', '2'] }),
      regions: [1, 2], outRegion: [1, 2, 1, 2], layers: ['all', [1]],
    },
    {
      note: 'a dormant region: the layer only in region 2, the output in region 1',
      outputs: [toScreen(1, '1')],
      screen: screen(1, [mix2(['2'])], { regions: ['1', '2'] }),
      regions: [1, 2], outRegion: [1], layers: [[2]],
    },
    {
      note: 'one key is one implicit region; 07, 0 and 33 are no keys',
      outputs: [toScreen(1, '1'), toScreen(1, '07')],
      screen: screen(1, [mix2(['0', '33']), mix2(['1'])], { outputCount: 2, regions: ['1'] }),
      regions: [], outRegion: [], layers: ['all', 'all'],
    },
    {
      note: 'keys sorted by number; an output without a region gets the lowest; layer keys as numbers',
      outputs: [toScreen(1, ' 10 '), toScreen(1), toScreen(1, '3')],
      screen: screen(1, [mix2(['3', '10', '3']), mix2(['32']), layer({ regions: [] })], { outputCount: 3, regions: [32, '10'] }),
      regions: [3, 10, 32], outRegion: [10, 3, 3], layers: [[3, 10], [32], 'all'],
    },
  ];
  for (const c of cases) {
    const built = build(snap({ outputs: c.outputs, screens: [c.screen] }));
    assert.deepStrictEqual(built.problems, [], c.note);
    const s = built.state.screens[0];
    assert.deepStrictEqual(s.regions, c.regions.map((n) => ({ id: n, key: n })), c.note);
    assert.deepStrictEqual(s.outs.map((id) => s.outRegion[id]).filter((r) => r !== undefined), c.outRegion, c.note);
    assert.deepStrictEqual(s.layers.map((l) => (l.regions ? l.regions : l.region)), c.layers, c.note);
    for (const l of s.layers) assert.ok(!('regions' in l && 'region' in l), c.note);
    // A region list stands where region "all" stood: the state's JSON text depends on the field order.
    assert.deepStrictEqual(s.layers.map((l) => Object.keys(l).join()),
      s.layers.map((l) => (l.regions ? 'src,mode,cutFill,regions,capacity' : 'src,mode,cutFill,region,capacity')), c.note);
    assert.deepStrictEqual(Object.keys(s), ['id', 'tag', 'label', 'colorIdx', 'outs', 'regions', 'outRegion', 'layers'], 'no work fields left');
  }
});

test('an empty snapshot gives one filler input and one filler output', () => {
  const built = build({});
  assert.deepStrictEqual(built.state, {
    vpus: 1, inSlots: 1, outSlots: 1,
    inputs: [JSON.parse(page.run('JSON.stringify(newInput(1000))'))],
    outputs: [JSON.parse(page.run('JSON.stringify(newOutput(1001))'))],
    screens: [], nextId: 1002,
  });
  assert.deepStrictEqual(built.warnings, [SYNTH_1]);
  assert.deepStrictEqual(built.problems, []);
  assert.deepStrictEqual(built.stats, { model: 'LivePremier', vpus: 1, inputs: 1, outputs: 1, screens: 0, aux: 0,
    rotatedOutputs: 0, rotationReservedPlugs: 0, cutFillLayers: 0 });
  assert.deepStrictEqual(build(null).state, built.state);
});

test('screens without outputs take plugs from plug 0 on', () => {
  const built = build(snap({
    screens: [screen(1, [layer()], { outputCount: 2 }), screen(2, [layer()], { outputCount: 0 })],
  }));
  assert.deepStrictEqual(built.state.screens.map((s) => s.outs), [[1003, 1004], [1005]]);
  assert.strictEqual(built.state.outSlots, 3);
  assert.deepStrictEqual(built.warnings, [
    '3 planner output slots were synthesized because the device snapshot did not expose enough active physical mappings.', FALLBACK]);
  assert.deepStrictEqual(built.problems, []);
});

test('more than 64 inputs or 8 screens are problems; the first ones are imported', () => {
  const ids = Array.from({ length: 65 }, (_, i) => 65 - i); // 65 down to 1
  const built = build(snap({
    inputs: [...ids.map((id) => input(id, { label: `In ${id}` })), input(0, { enabled: false })],
    screens: Array.from({ length: 9 }, (_, i) => screen(i + 1, [])),
  }));
  assert.deepStrictEqual(built.problems.slice(0, 2), [
    '65 active/referenced inputs were returned; this planner supports 64 physical input slots.',
    '9 Program Screens were returned; this Zovudir planner supports 8.',
  ]);
  assert.strictEqual(built.state.inSlots, 64);
  assert.deepStrictEqual(built.state.inputs.map((i) => i.label), Array.from({ length: 64 }, (_, i) => `In ${i + 1}`));
  assert.deepStrictEqual(built.state.screens.map((s) => s.tag), ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8']);

  const equalIds = build(snap({ inputs: [input(2, { label: 'b' }), input(1, { label: 'a' }), input(2, { label: 'c' })] }));
  assert.deepStrictEqual(equalIds.state.inputs.map((i) => i.label), ['a', 'b', 'c'], 'equal ids keep their order');
});

test('layer sources map to imported inputs and screens only; a later duplicate input id wins', () => {
  const screens = [...Array.from({ length: 8 }, (_, i) => screen(i + 1, [])),
    screen(9, [])];
  screens[0].layers = [
    layer({ source: { type: 'input', id: 4 } }),
    layer({ source: { type: 'input', id: '4' }, capacity: 4 }),
    layer({ source: { type: 'screen', id: 9 } }),
    layer({ source: { type: 'screen', id: 2 }, mixing: true }),
    layer({ source: { type: 'image', id: 1 } }),
    layer({ source: { type: 'input', id: 99 }, capacity: 'x' }),
  ];
  const built = build(snap({ inputs: [input(4, { label: 'first' }), input(4, { label: 'second' })], screens }));
  const second = built.state.inputs[1].id;
  assert.deepStrictEqual(built.state.screens[0].layers.map((l) => [l.src, l.mode, l.capacity]), [
    [{ type: 'input', id: second }, 'split', 1],
    [{ type: 'input', id: second }, 'split', 4],
    [{ type: 'slot', cap: 1 }, 'split', 1],
    [{ type: 'screen', id: built.state.screens[1].id }, 'split', 1],
    [{ type: 'slot', cap: 1 }, 'split', 1],
    [{ type: 'slot', cap: 1 }, 'split', 1],
  ]);
});

test('a screen wanting more outputs than it is given takes free plugs, never reserved ones', () => {
  const built = build(snap({
    outputs: [toScreen(7), toScreen(1), toAux(5), output(null), toScreen(1)],
    screens: [screen(1, [layer()], { outputCount: 3 })],
  }));
  const outs = built.state.outputs.map((o) => o.id);
  assert.deepStrictEqual(built.state.screens[0].outs, [outs[1], outs[4], outs[3]]);
  assert.deepStrictEqual(built.warnings, [FALLBACK]);
  assert.deepStrictEqual(built.problems, []);

  const full = build(snap({
    outputs: Array.from({ length: 64 }, () => toScreen(2)),
    screens: [screen(1, [layer()])],
  }));
  assert.ok(full.problems.includes('Program Screen output assignment needs more than 64 output slots.'), full.problems.join('\n'));
});

test('an exact plug beyond the 64-output rack is a problem', () => {
  const outputs = [...Array.from({ length: 64 }, () => output(null)), toScreen(1, '1')];
  const built = build(snap({ outputs, screens: [screen(1, [layer()], { label: 'Wide' })] }));
  assert.strictEqual(built.state.outputs.length, 64);
  assert.strictEqual(built.problems[0], "Wide is assigned beyond the planner's 64-output limit.");
  assert.deepStrictEqual(built.state.screens[0].outs, [built.state.outputs[0].id], 'the fallback still gives it a plug');

  const unnamed = build(snap({ outputs, screens: [screen(3, []), screen(1, [])] }));
  assert.strictEqual(unnamed.problems[0], "Screen 2 is assigned beyond the planner's 64-output limit.");
});

test('Aux screens take a block of plugs within one card', () => {
  const cap = (n) => Array.from({ length: n }, (_, i) => layer({ id: i + 1 }));
  const cases = [
    {
      note: 'capacity 4 without a named plug: the first 2-plug block of a card',
      outputs: [toScreen(1), output(null), output(null), output(null), output(null), output(null)],
      aux: [aux(1, cap(4))],
      hosts: [1], problems: [], warnings: [FALLBACK],
    },
    {
      note: 'a 2-plug block never runs past its card',
      outputs: [toScreen(1), toScreen(1), toScreen(1), output(null), output(null), output(null)],
      screens: [screen(1, [layer()], { outputCount: 3 })],
      aux: [aux(1, cap(3))],
      hosts: [4], problems: [], warnings: [FALLBACK],
    },
    {
      note: 'the named host with a used neighbour gets both problems',
      outputs: [toAux(1), toScreen(1), output(null), output(null)],
      aux: [aux(1, cap(4), { label: 'Confidence monitor with a long name' })],
      hosts: [], warnings: [],
      problems: [
        'Confidence monitor with a long name is physically assigned to an output block already held by another destination.',
        'Confidence monitor with a long name cannot be placed in the 64-output planner rack.',
      ],
    },
    {
      note: 'a reserved neighbour also blocks the named host',
      outputs: [toAux(1), toAux(2), toScreen(1), output(null)],
      screens: [screen(1, [layer()], { outputCount: 1 })],
      aux: [aux(1, cap(3)), aux(2, cap(1))],
      hosts: [1], warnings: [],
      problems: ['Aux 1 is physically assigned to an output block already held by another destination.',
        'Aux 1 cannot be placed in the 64-output planner rack.'],
    },
    {
      note: 'Aux hosts outside the rack, and a rack with no room',
      outputs: [...Array.from({ length: 64 }, () => toScreen(9)), toAux(2)],
      aux: [aux(1, cap(1)), aux(2, cap(1))],
      screens: [],
      hosts: [], warnings: [],
      problems: ['Aux 1 cannot be placed in the 64-output planner rack.', 'Aux 2 needs an output slot outside the planner limit.'],
    },
  ];
  for (const c of cases) {
    const built = build(snap({ outputs: c.outputs, screens: c.screens || [screen(1, [layer()])], auxiliaryScreens: c.aux }));
    const hosts = built.state.outputs.map((o, i) => (o.role === 'aux' ? i : -1)).filter((i) => i >= 0);
    assert.deepStrictEqual(hosts, c.hosts, c.note);
    assert.deepStrictEqual(built.warnings, c.warnings, c.note);
    assert.deepStrictEqual(built.problems, c.problems, c.note);
  }
});

test('Aux layers: a clock stays a clock, at most 8 layers are kept, the label is cut', () => {
  const layers = Array.from({ length: 9 }, (_, i) => layer({ id: i + 1, source: i === 0 ? { type: 'clock' } : { type: 'input', id: 1 } }));
  const built = build(snap({
    outputs: [toAux(1), output(null), output(null), output(null)],
    auxiliaryScreens: [aux(1, layers, { label: 'An Aux screen label longer than 24' })],
  }));
  const host = built.state.outputs[0];
  assert.strictEqual(host.role, 'aux');
  assert.strictEqual(host.auxLabel, 'An Aux screen label long');
  assert.strictEqual(host.auxLayers.length, 8);
  assert.deepStrictEqual(host.auxLayers.slice(0, 2), [
    { src: { type: 'clock' }, capacity: 1 }, { src: { type: 'input', id: built.state.inputs[0].id }, capacity: 1 },
  ]);
  // The block is sized from all nine layers (5 plugs), although only eight are kept.
  assert.deepStrictEqual(built.state.outputs.map((o) => o.role), ['aux', 'pgm', 'pgm', 'pgm', 'pgm']);
  assert.deepStrictEqual(built.warnings, [SYNTH_1]);
  assert.deepStrictEqual(built.problems, []);
});

test('the VPU count is the hardware one, else the smallest clean count', () => {
  const heavy = (n) => Array.from({ length: n }, (_, i) => layer({ id: i + 1, capacity: 4, mixing: true }));
  // 24 half-rows on one link: 1 VPU cannot bridge it, 2 can.
  const base = { outputs: [toScreen(1), toScreen(2)], screens: [screen(1, heavy(3)), screen(2, [layer()])] };
  const cases = [
    [{ vpuCount: 0 }, 0, true],
    [{ vpuCount: '3' }, 3, false],
    [{ vpuCount: 9 }, 4, false],
    [{ vpuCount: 2.5 }, 2, false, 'not whole: the search'],
    [{ vpuCount: null }, 2, false],
    [{}, 2, false],
  ];
  for (const [hardware, vpus, problems, note] of cases) {
    const built = build(snap({ ...base, hardware }));
    assert.strictEqual(built.state.vpus, vpus, `${JSON.stringify(hardware)} ${note || ''}`);
    assert.strictEqual(built.problems.length > 0, problems, built.problems.join('\n'));
  }
  const tooBig = build(snap({ ...base, screens: [screen(1, heavy(17)), screen(2, [layer()])], hardware: { vpuCount: null } }));
  assert.strictEqual(tooBig.state.vpus, 4);
  // The problems are those of the last layout run, at 4 VPUs (4 × 16 half-rows placed).
  assert.deepStrictEqual(tooBig.problems, ['S1 placed 32 of 68 source rows, then its smart allocation bridge found no 1-link span '
    + 'for the remaining 36 rows (best offered 0; placement follows LivePremier screen order)']);
  assert.strictEqual(tooBig.stats.vpus, 4);
});

test('problems and warnings come in order, without repeats or empty entries', () => {
  const outputs = [...Array.from({ length: 64 }, () => output(null)), toScreen(1), toScreen(2)];
  const built = build(snap({
    warnings: ['w1', '', 'w1', 'w2'],
    outputs,
    screens: [screen(1, [], { label: 'Same' }), screen(2, [], { label: 'Same' })],
  }));
  assert.deepStrictEqual(built.warnings, ['w1', 'w2', FALLBACK]);
  assert.deepStrictEqual(built.problems, ["Same is assigned beyond the planner's 64-output limit."]);
});

// The snapshots the self-test imports: the imported state must size and lay out as it expects.
test('the self-test probe snapshots import into states that size and lay out as expected', () => {
  const probe = (snapshot) => JSON.parse(page.run(`(() => {
    const built = buildLiveState(${JSON.stringify(snapshot)});
    const layout = computeLayout(built.state);
    const s = built.state.screens[0];
    const d = screenDims(built.state, s);
    return JSON.stringify({ built, layout: { problems: layout.problems, demandLinks: layout.demandLinks, demandCells: layout.demandCells },
      dims: { cells: d.cells, h: d.h, regions: d.regions.map((r) => ({ w: r.w, hR: r.hR, spans: r.spans.length })),
        regionIds: d.layers.map((l) => l.regionIds) } });
  })()`));
  const one = (n, extra = {}) => output({ type: 'screen', id: n }, extra);

  const identity = probe(snap({
    outputs: [one(1), one(3)],
    screens: [screen(1, [layer({ mixing: true })]), screen(3, [layer({ mixing: true })])],
  }));
  assert.deepStrictEqual([identity.built.problems, identity.layout.problems], [[], []]);

  const cutFill = probe(snap({ outputs: [one(1)], screens: [screen(1, [{ id: 1, capacity: 1, canUseMask: true, mixing: false }])] }));
  assert.deepStrictEqual([cutFill.built.problems, cutFill.built.state.screens[0].layers[0].cutFill, cutFill.built.stats.cutFillLayers],
    [[], true, 1]);

  const regions = probe(snap({
    outputs: ['1', '2', '1', '2'].map((region) => one(1, { region })),
    screens: [screen(1, [layer({ capacity: 2, mixing: true, regions: ['1', '2'] }), layer({ id: 2, capacity: 2, mixing: true, regions: ['1'] })],
      { outputCount: 4, regions: ['1', '2'] })],
  }));
  assert.deepStrictEqual(regions.built.problems, []);
  assert.strictEqual(regions.dims.cells, 12);
  assert.strictEqual(regions.dims.regions.length, 2);
  assert.strictEqual(regions.dims.regions[0].spans, 2);
  assert.deepStrictEqual(regions.dims.regionIds.map((ids) => ids.length), [2, 1]);

  const dormant = probe(snap({
    inputs: [input(1, { capacity: 2 })],
    outputs: [one(1, { region: '1' })],
    screens: [screen(1, [layer({ capacity: 2, mixing: true, regions: ['2'] })], { regions: ['1', '2'] })],
  }));
  assert.deepStrictEqual([dormant.built.problems, dormant.layout.problems], [[], []]);
  assert.strictEqual(dormant.dims.regions.length, 2);
  assert.strictEqual(dormant.dims.regions[1].w, 0);
  assert.ok(dormant.dims.regions[1].hR > 0);
  assert.deepStrictEqual(dormant.dims.regionIds, [[2]]);
  assert.deepStrictEqual([dormant.dims.h, dormant.dims.cells, dormant.layout.demandLinks, dormant.layout.demandCells], [0, 0, 1, 0]);
});
