'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { planPage, plain, mapEntries, slotLayer, layers, rack, screenOn } = require('./layout-fixtures');

const { page, P } = planPage();
test.after(() => page.close());

// One screen on the given plugs of a one-VPU rack; returns [state, screen].
function oneScreen(plugs, stack, extra = {}) {
  const st = rack(P, 1);
  const s = screenOn(st, 9000, plugs, stack, extra);
  st.screens.push(s);
  return [st, s];
}

test('layer capacity: a declared 1, 2 or 4 wins, else the source decides', () => {
  const st = rack(P, 1);
  st.inputs[1].cap = 2;
  st.screens.push(screenOn(st, 50, [0, 1, 2], []));
  const inp = (id) => ({ type: 'input', id });
  const cases = [
    [{ capacity: 4, src: inp(st.inputs[0].id) }, 4],
    [{ capacity: '2', src: inp(st.inputs[0].id) }, 2],
    [{ capacity: 3, src: inp(st.inputs[1].id) }, 2],
    [{ capacity: 0, src: { type: 'slot', cap: 4 } }, 4],
    [{ src: { type: 'slot', cap: 3 } }, 0],
    [{ src: { type: 'slot', cap: '2' } }, 2],
    [{ src: inp(4242) }, 0],
    [{ src: inp(String(st.inputs[1].id)) }, 0],
    [{ src: { type: 'clock' } }, 1],
    [{ src: { type: 'screen', id: 50 } }, 3],
    [{ src: { type: 'screen', id: 51 } }, 0],
    [{ src: { type: 'image' } }, 0],
    [{}, 0],
    [null, 0],
  ];
  for (const [layer, cap] of cases) assert.strictEqual(P.layerCapOf(st, layer), cap, JSON.stringify(layer));
});

test('layer heights in half-rows by capacity, mode and Cut & Fill', () => {
  const cases = [
    [1, 'split', false, 1],
    [1, 'mix', false, 2],
    [2, 'split', false, 2],
    [1, 'split', true, 2], // Cut & Fill never leaves a half layer
    [2, 'mix', false, 4],
    [4, 'split', false, 4],
    [2, 'split', true, 4],
    [4, 'mix', false, 8],
    [4, 'mix', true, 16],
    [1, 'MIX', false, 1], // anything but "mix" is split
    [1, undefined, false, 1],
  ];
  for (const [cap, mode, cutFill, rows] of cases) {
    const [st, s] = oneScreen([0], [slotLayer(cap, mode, { cutFill })]);
    const e = P.screenDims(st, s).layers[0];
    assert.strictEqual(e.rows, rows, `Cap ${cap} ${mode}${cutFill ? ' C+F' : ''}`);
    assert.strictEqual(e.mode, mode === 'mix' ? 'mix' : 'split');
    assert.strictEqual(e.cutFill, cutFill);
  }
});

test('packStack pairs half layers and records every wasted half-row with the layer that left it', () => {
  const cases = [
    {
      name: 'three halves',
      rows: [1, 1, 1],
      strips: [[0, 0, 1], [1, 1, 1], [2, 2, 1]],
      waste: [{ r: 3, by: 2 }],
      h: 4,
    },
    {
      name: 'half, full, half',
      rows: [1, 2, 1],
      strips: [[0, 0, 1], [1, 2, 2], [2, 4, 1]],
      waste: [{ r: 1, by: 0 }, { r: 5, by: 2 }],
      h: 6,
    },
    {
      name: 'an odd full layer is filled by a following half',
      rows: [3, 1],
      strips: [[0, 0, 3], [1, 3, 1]],
      waste: [],
      h: 4,
    },
    {
      name: 'an odd full layer before a full one wastes a half with no owner',
      rows: [3, 2],
      strips: [[0, 0, 3], [1, 4, 2]],
      waste: [{ r: 3, by: null }],
      h: 6,
    },
    {
      name: 'a paired half leaves no owner for the waste after a later odd layer',
      rows: [1, 1, 3, 2],
      strips: [[0, 0, 1], [1, 1, 1], [2, 2, 3], [3, 6, 2]],
      waste: [{ r: 5, by: null }],
      h: 8,
    },
    {
      name: 'an odd full layer at the end',
      rows: [2, 3],
      strips: [[0, 0, 2], [1, 2, 3]],
      waste: [{ r: 5, by: null }],
      h: 6,
    },
    {
      name: 'layers without rows take no space',
      rows: [0, 1, NaN, undefined, 1],
      strips: [[1, 0, 1], [4, 1, 1]],
      waste: [],
      h: 2,
    },
    { name: 'six mixing Cap 1 layers', rows: [2, 2, 2, 2, 2, 2], strips: null, waste: [], h: 12 },
    { name: 'nothing', rows: [], strips: [], waste: [], h: 0 },
  ];
  for (const c of cases) {
    const entries = c.rows.map((rows, li) => ({ li, rows, tag: `x${li}` }));
    const got = plain(P.packStack(entries));
    if (c.strips) assert.deepStrictEqual(got.strips.map((s) => [s.li, s.r, s.h]), c.strips, c.name);
    assert.deepStrictEqual(got.waste, c.waste, c.name);
    assert.strictEqual(got.h, c.h, c.name);
  }
  // A strip is a copy of its entry, with r and h added last.
  const [strip] = P.packStack([{ li: 0, rows: 2, mode: 'mix' }]).strips;
  assert.deepStrictEqual(Object.keys(strip), ['li', 'rows', 'mode', 'r', 'h']);
});

test('screen dimensions of a stack without regions', () => {
  const cases = [
    // plugs, layers, w, h, cells, wasted, wastedBy
    [[0], layers(3, 1, 'split'), 1, 4, 2, 0.5, [2]],
    [[0, 1], layers(3, 1, 'split'), 2, 4, 4, 1, [2]],
    [[0], layers(6, 1, 'mix'), 1, 12, 6, 0, []],
    [[0], [slotLayer(1), slotLayer(2), slotLayer(1)], 1, 6, 3, 1, [0, 2]],
    [[0, 1, 2], [slotLayer(2, 'mix')], 3, 4, 6, 0, []],
    [[], layers(2, 1, 'mix'), 0, 4, 0, 0, []],
  ];
  for (const [plugs, stack, w, h, cells, wasted, by] of cases) {
    const [st, s] = oneScreen(plugs, stack);
    const d = P.screenDims(st, s);
    const label = `${plugs.length} links, ${stack.length} layers`;
    assert.deepStrictEqual(plain([d.w, d.h, d.hAll, d.cells, d.wasted]), [w, h, h, cells, wasted], label);
    assert.deepStrictEqual([...d.wastedBy].sort(), by, label);
    assert.strictEqual(d.stackAll.h, h);
    assert.deepStrictEqual(plain(d.regions), []);
  }
  const [st, s] = oneScreen([0, 1], layers(1, 1));
  s.outs.push(4242);
  const d = P.screenDims(st, s);
  assert.deepStrictEqual(Object.keys(d), [
    'w', 'h', 'layers', 'outs', 'regions', 'hAll', 'stackAll', 'cells', 'wasted', 'wastedBy',
  ]);
  assert.strictEqual(d.w, 2, 'an unknown output adds no width');
  assert.strictEqual(d.outs[0], st.outputs[0]);
  assert.strictEqual(d.outs[2], null);
  assert.deepStrictEqual(Object.keys(d.layers[0]), [
    'li', 'src', 'srcCap', 'srcName', 'overflow', 'mode', 'cutFill', 'regionIds', 'rows',
  ]);
});

test('overflow feeds cost the source screen width; a feed back into the screen itself costs nothing', () => {
  const st = rack(P, 1);
  const feed = (id, mode = 'split') => ({ src: { type: 'screen', id }, mode, region: 'all' });
  st.screens.push(screenOn(st, 1, [0], [slotLayer(1)]));
  st.screens.push(screenOn(st, 3, [1, 2, 3], [slotLayer(1)]));
  st.screens.push(screenOn(st, 2, [4, 5], [slotLayer(1)]));
  const probe = screenOn(st, 9, [6], []);
  st.screens.push(probe);
  const cases = [
    // layers, expected rows per layer, stack height
    [[feed(1)], [1], 2], // a one-link screen in split mode is a half layer
    [[feed(3), slotLayer(1)], [3, 1], 4], // three links: an odd full layer, the half pairs into its open row
    [[feed(2), feed(2)], [2, 2], 4], // the same source twice costs its width twice
    [[feed(2, 'mix')], [4], 4],
    [[feed(9)], [0], 0],
    [[feed(77)], [0], 0],
  ];
  for (const [stack, rows, h] of cases) {
    probe.layers = stack;
    const d = P.screenDims(st, probe);
    assert.deepStrictEqual(plain(d.layers.map((e) => e.rows)), rows, JSON.stringify(stack.map((l) => l.src)));
    assert.strictEqual(d.h, h);
    assert.ok(d.layers.every((e) => e.overflow === (e.src.type === 'screen')));
  }
  probe.layers = [feed(2)];
  assert.strictEqual(P.screenDims(st, probe).layers[0].srcName, 'Screen S3');
  // The half-row an odd full layer leaves open is wasted, but by no layer of its own.
  probe.layers = [feed(3)];
  const odd = P.screenDims(st, probe);
  assert.deepStrictEqual(plain([odd.h, odd.wasted, [...odd.wastedBy]]), [4, 0.5, []]);
  // Screen 1 fed from screen 9 and screen 9 from screen 1: each one's own stack charges the other's width.
  st.screens[0].layers = [feed(9)];
  probe.layers = [feed(1)];
  assert.strictEqual(P.screenDims(st, st.screens[0]).layers[0].srcCap, 1);
  assert.strictEqual(P.screenDims(st, probe).layers[0].srcCap, 1);
});

test('feedsInto follows overflow feeds depth first and stops at screens already seen', () => {
  const st = rack(P, 1);
  const feed = (id) => ({ src: { type: 'screen', id }, mode: 'split' });
  st.screens = [
    { id: 1, outs: [], layers: [feed(2), slotLayer(1)] },
    { id: 2, outs: [], layers: [feed(3)] },
    { id: 3, outs: [], layers: [feed(1), feed(2)] },
    { id: 4, outs: [], layers: [feed(1)] },
    { id: 5, outs: [], layers: [] },
  ];
  const cases = [
    [1, [1, 2, 3]],
    [4, [1, 2, 3, 4]],
    [5, [5]],
  ];
  for (const [sid, want] of cases) assert.deepStrictEqual([...P.feedsInto(st, sid)].sort(), want, `from ${sid}`);
});

test('regions: each packs its own stack over its own columns', () => {
  // Two Cap 1 outputs in R1 and R2; a Cap 1 mixing layer in both, a Cap 2 split layer only in R1.
  const [st, s] = oneScreen([0, 1], [slotLayer(1, 'mix'), slotLayer(2, 'split', { regions: [1] })], {
    regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  });
  s.outRegion = { [st.outputs[0].id]: 1, [st.outputs[1].id]: 2 };
  const d = P.screenDims(st, s);
  assert.deepStrictEqual(plain([d.w, d.h, d.cells, d.hAll, d.stackAll.h]), [2, 4, 3, 0, 0]);
  assert.deepStrictEqual(
    plain(d.regions.map((r) => [r.name, r.w, r.hR, r.spans])),
    [
      ['R1', 1, 4, [{ off: 0, w: 1 }]],
      ['R2', 1, 2, [{ off: 1, w: 1 }]],
    ],
  );
  assert.deepStrictEqual(Object.keys(d.regions[0]), ['id', 'key', 'name', 'spans', 'w', 'stack', 'hR']);
  assert.deepStrictEqual(plain(d.layers.map((e) => e.regionIds)), [[1, 2], [1]]);
});

test('regions: membership of outputs and layers', () => {
  const two = () => [{ id: 1, key: 1 }, { id: 2, key: 2 }];
  const cases = [
    {
      name: 'outputs alternate between regions: one span per run',
      plugs: [0, 1, 2, 3],
      outRegion: [1, 2, 1, 2],
      spans: [[{ off: 0, w: 1 }, { off: 2, w: 1 }], [{ off: 1, w: 1 }, { off: 3, w: 1 }]],
    },
    {
      name: 'adjacent outputs of one region extend its span',
      plugs: [0, 1, 2],
      outRegion: [2, 2, 1],
      spans: [[{ off: 2, w: 1 }], [{ off: 0, w: 2 }]],
    },
    {
      name: 'an output without a known region falls to the first region; ids compare as text',
      plugs: [0, 1, 2],
      outRegion: [undefined, '2', 7],
      spans: [[{ off: 0, w: 1 }, { off: 2, w: 1 }], [{ off: 1, w: 1 }]],
    },
    {
      name: 'an unknown output adds no width and no offset',
      plugs: [0, 'missing', 1],
      outRegion: [1, 1, 2],
      spans: [[{ off: 0, w: 1 }], [{ off: 1, w: 1 }]],
    },
  ];
  for (const c of cases) {
    const [st, s] = oneScreen([], [slotLayer(1, 'mix')], { regions: two() });
    s.outs = c.plugs.map((i) => (i === 'missing' ? 4242 : st.outputs[i].id));
    c.outRegion.forEach((r, k) => {
      if (r !== undefined && c.plugs[k] !== 'missing') s.outRegion[st.outputs[c.plugs[k]].id] = r;
    });
    const d = P.screenDims(st, s);
    assert.deepStrictEqual(plain(d.regions.map((r) => r.spans)), c.spans, c.name);
  }

  const layerCases = [
    [{ regions: [2] }, [2]],
    [{ regions: ['2', 1] }, [1, 2]],
    [{ regions: [2, '2', 1, 2] }, [1, 2]], // each region once, in the regions' order
    [{ regions: [9] }, [1, 2]], // names no valid region: every region
    [{ regions: [] }, [1, 2]],
    [{ region: 'all' }, [1, 2]],
    [{ region: 2 }, [2]],
    [{ region: '1' }, [1]],
    [{ region: 2, regions: [1] }, [1]], // the list wins
    [{}, [1, 2]],
  ];
  for (const [extra, ids] of layerCases) {
    const layer = { src: { type: 'slot', cap: 1 }, capacity: 1, mode: 'mix', ...extra };
    delete layer.region;
    Object.assign(layer, extra);
    const [st, s] = oneScreen([0, 1], [layer], { regions: two() });
    assert.deepStrictEqual(plain(P.screenDims(st, s).layers[0].regionIds), ids, JSON.stringify(extra));
  }
  const [st, s] = oneScreen([0], [slotLayer(1)]);
  assert.deepStrictEqual(plain(P.screenDims(st, s).layers[0].regionIds), []);
});

test('regions: a dormant region keeps its layers but adds no height, cells or waste', () => {
  const [st, s] = oneScreen([0], [slotLayer(2, 'mix'), slotLayer(1, 'split', { regions: [2] })], {
    regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  });
  s.layers[0].regions = [1];
  delete s.layers[0].region;
  const d = P.screenDims(st, s);
  const [r1, r2] = d.regions;
  assert.deepStrictEqual(plain([r1.w, r1.hR, r2.w, r2.hR]), [1, 4, 0, 2]);
  assert.deepStrictEqual(plain([d.h, d.cells, d.wasted]), [4, 2, 0]);
  assert.deepStrictEqual([...d.wastedBy], [1], 'the lone half of a dormant region still counts as wasting');

  // Only the dormant region holds layers: the screen has no rows at all.
  s.layers = [slotLayer(2, 'mix', { regions: [2] })];
  const e = P.screenDims(st, s);
  assert.deepStrictEqual(plain([e.h, e.cells, e.regions[1].w, e.regions[1].hR]), [0, 0, 0, 4]);
});

test('regions: keys, names and the 32-region limit', () => {
  const keyCases = [
    [{ id: 5, key: 3 }, 3],
    [{ id: 5 }, 5],
    [{ id: '7' }, 7],
    [{ id: 5, key: 0 }, 2],
    [{ id: 5, key: 33 }, 2],
    [{ id: 5, key: 'x' }, 2],
    [{ id: 5, key: 1.5 }, 2],
    [{ id: 'abc' }, 2],
  ];
  for (const [rg, key] of keyCases) {
    const [st, s] = oneScreen([0], [slotLayer(1)], { regions: [{ id: 1, key: 1 }, rg] });
    const got = P.screenDims(st, s).regions[1];
    assert.deepStrictEqual([got.key, got.name], [key, `R${key}`], JSON.stringify(rg));
  }
  const many = Array.from({ length: 33 }, (_, i) => ({ id: i + 1, key: i + 1 }));
  const [st, s] = oneScreen([0, 1], [slotLayer(1, 'mix', { regions: [33] }), slotLayer(2, 'mix', { regions: [2] })], {
    regions: many,
  });
  s.outRegion = { [st.outputs[0].id]: 33, [st.outputs[1].id]: 2 };
  const d = P.screenDims(st, s);
  assert.strictEqual(d.regions.length, 32);
  assert.deepStrictEqual(plain(d.regions[0].spans), [{ off: 0, w: 1 }], 'an output of region 33 falls to the first');
  assert.deepStrictEqual(plain(d.layers[0].regionIds).length, 32, 'a layer of region 33 belongs to every region');
});

test('strips, waste and pieces of a placement', () => {
  // A three-output screen with regions R1 (outputs 1 and 3) and R2 (output 2).
  const st = rack(P, 1);
  const s = screenOn(st, 1, [0, 1, 2], [slotLayer(1, 'split', { regions: [1] }), slotLayer(2, 'mix')], {
    regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  });
  s.outRegion = { [st.outputs[0].id]: 1, [st.outputs[1].id]: 2, [st.outputs[2].id]: 1 };
  st.screens.push(s);
  const p = P.computeLayout(st).placed[0];
  const strips = plain(P.stripsOf(p)).map((x) => [x.c, x.w, x.r, x.h, x.li, x.tag]);
  assert.deepStrictEqual(strips, [
    [0, 1, 0, 1, 0, 'R1'],
    [0, 1, 2, 4, 1, 'R1'],
    [2, 1, 0, 1, 0, 'R1'],
    [2, 1, 2, 4, 1, 'R1'],
    [1, 1, 0, 4, 1, 'R2'],
  ]);
  assert.deepStrictEqual(plain(P.wasteOf(p)), [{ c: 0, w: 1, r: 1 }, { c: 2, w: 1, r: 1 }]);
  assert.strictEqual(P.stripsOf(p)[0].ly.r, 0);

  // Pieces over hand-made segments: 6 half-rows at column 0, then 10 more at column 8.
  const fake = { c0: 2, w: 2, segs: [{ c0: 2, r0: 10, hH: 6 }, { c0: 8, r0: 0, hH: 10 }] };
  const cases = [
    [{ c: 3, w: 1, r: 0, h: 2 }, [{ seg: 0, c: 3, w: 1, rAbs: 10, h: 2, first: true }]],
    [
      { c: 2, w: 2, r: 4, h: 4 },
      [
        { seg: 0, c: 2, w: 2, rAbs: 14, h: 2, first: true },
        { seg: 1, c: 8, w: 2, rAbs: 0, h: 2, first: false },
      ],
    ],
    [{ c: 3, w: 1, r: 8, h: 1 }, [{ seg: 1, c: 9, w: 1, rAbs: 2, h: 1, first: true }]],
    [{ c: 2, w: 2, r: 16, h: 2 }, []],
  ];
  for (const [rect, pieces] of cases) assert.deepStrictEqual(plain(P.segPieces(fake, rect)), pieces, JSON.stringify(rect));
});

test('plugsEaten and Aux screen names', () => {
  const eaten = [[0, 0], [1, 0], [2, 0], [3, 1], [4, 1], [5, 2], [6, 2], [7, 3], [8, 3], [9, 4]];
  for (const [cap, n] of eaten) assert.strictEqual(P.plugsEaten(cap), n, `cap ${cap}`);

  const st = rack(P, 1);
  for (const [i, label] of [[1, ' Stage '], [4, ''], [6, '  ']]) {
    st.outputs[i].role = 'aux';
    st.outputs[i].auxLabel = label;
  }
  st.outputs[1].auxLayers = [slotLayer(2), { src: { type: 'clock' } }];
  assert.deepStrictEqual(
    plain(P.auxScreens(st).map((a) => [a.idx, a.tag, a.name])),
    [[1, 'A1', 'Stage'], [4, 'A2', 'A2'], [6, 'A3', 'A3']],
  );
  const a1 = P.auxScreens(st)[0];
  assert.strictEqual(a1.out, st.outputs[1]);
  assert.deepStrictEqual(plain(P.auxBand(st, a1)), { w: 2, cap: 3 });
  assert.strictEqual(P.auxCapOf(st, st.outputs[4]), 0);
  assert.deepStrictEqual([P.cardOf(3), P.cardOf(4), P.posInCard(5)], [0, 1, 1]);
});

test('plug maps of Aux screens and rotated outputs', () => {
  // Each case: changes to a one-VPU rack of `plugs` outputs, and the expected maps as [plug, owner] pairs.
  const aux = (cap) => (o) => {
    o.role = 'aux';
    o.auxLayers = [slotLayer(cap)];
    if (cap > 4) o.auxLayers = [slotLayer(4), slotLayer(cap - 4)];
  };
  const rot = (cap, group = '1X1', angle = '90_DEGREE') => (o) => {
    o.cap = cap;
    o.rotationEnabled = true;
    o.rotation = angle;
    o.outputGroup = group;
  };
  const cases = [
    { name: 'Aux cap 8 on the first plug takes the card', plugs: 8, set: { 0: aux(8) }, aux: [[1, 0], [2, 0], [3, 0]], rot: [] },
    { name: 'Aux cap 8 on the second plug stops at the card end', plugs: 8, set: { 1: aux(8) }, aux: [[2, 1], [3, 1]], rot: [] },
    { name: 'Aux cap 4 at the rack end', plugs: 6, set: { 5: aux(4) }, aux: [], rot: [] },
    { name: 'Aux cap 2 borrows nothing', plugs: 8, set: { 0: aux(2) }, aux: [], rot: [] },
    { name: 'a later Aux screen overwrites', plugs: 8, set: { 0: aux(6), 1: aux(4) }, aux: [[1, 0], [2, 1]], rot: [] },
    { name: 'rotation on the last plug of a card crosses it', plugs: 8, set: { 3: rot(2, '1x1') }, aux: [], rot: [[4, 3]] },
    { name: 'rotation on the last plug of the rack', plugs: 8, set: { 7: rot(2) }, aux: [], rot: [] },
    { name: 'rotation of a 2X1 group', plugs: 8, set: { 0: rot(2, '2X1') }, aux: [], rot: [] },
    { name: 'rotation at Cap 1', plugs: 8, set: { 0: rot(1) }, aux: [], rot: [] },
    { name: 'rotation at Cap 4', plugs: 8, set: { 0: rot(4) }, aux: [], rot: [] },
    { name: 'rotation without an angle still costs', plugs: 8, set: { 0: rot(2, '1X1', 'NONE') }, aux: [], rot: [[1, 0]] },
    { name: 'rotation group written loosely', plugs: 8, set: { 0: rot(2, ' 1 x 1 ') }, aux: [], rot: [[1, 0]] },
  ];
  for (const c of cases) {
    const st = rack(P, 1, c.plugs);
    for (const [i, f] of Object.entries(c.set)) f(st.outputs[i]);
    assert.deepStrictEqual(mapEntries(P.disabledPlugs(st)), c.aux, c.name);
    assert.deepStrictEqual(mapEntries(P.rotationDisabledPlugs(st)), c.rot, c.name);
    const want = [...c.aux.map(([p, owner]) => [p, { owner, kind: 'aux' }])];
    for (const [p, owner] of c.rot) if (!c.aux.some(([q]) => q === p)) want.push([p, { owner, kind: 'rotation' }]);
    assert.deepStrictEqual(mapEntries(P.unavailablePlugs(st)), want, c.name);
  }

  // A plug reserved both ways is an Aux reservation; Aux entries come first.
  const st = rack(P, 1);
  aux(4)(st.outputs[4]);
  rot(2)(st.outputs[0]);
  rot(2)(st.outputs[4]);
  assert.deepStrictEqual(mapEntries(P.unavailablePlugs(st)), [
    [5, { owner: 4, kind: 'aux' }],
    [1, { owner: 0, kind: 'rotation' }],
  ]);
});

test('rotation of an output', () => {
  const cases = [
    // rotationEnabled, rotation, outputGroup, angle, group
    [true, '90_DEGREE', '1X1', 90, '1X1'],
    [true, 'ROT_180', '1x1', 180, '1X1'],
    [true, 'rot270', '2x1', 270, '2X1'],
    [false, 'NONE', undefined, 0, '1X1'],
    [1, undefined, '', 0, '1X1'],
    [true, 'DEGREE_45', '-', 0, '1X1'],
  ];
  for (const [enabled, rotation, outputGroup, angle, group] of cases) {
    const o = { cap: 2, rotationEnabled: enabled, rotation, outputGroup };
    assert.strictEqual(P.rotationAngleOf(o), angle, String(rotation));
    assert.strictEqual(P.rotationLabel(o), `${angle}°`);
    assert.strictEqual(P.outputGroupOf(o), group, String(outputGroup));
    assert.strictEqual(P.rotationEnabledOf(o), !!enabled);
  }
  assert.strictEqual(P.rotationCostsPlug({ cap: '2', rotationEnabled: true, outputGroup: '1X1' }), true);
});

test('unassignedOutputs: program plugs that no screen claims and nothing reserves', () => {
  const st = rack(P, 1);
  st.outputs[0].role = 'aux';
  st.outputs[0].auxLayers = [slotLayer(4)]; // borrows plug 2
  st.outputs[3].cap = 2;
  st.outputs[3].rotationEnabled = true; // reserves plug 5
  st.screens.push(screenOn(st, 1, [2, 6], [slotLayer(1)]));
  assert.deepStrictEqual(plain(P.unassignedOutputs(st).map((o) => st.outputs.indexOf(o))), [3, 5, 7]);
  assert.strictEqual(P.screenUsingOutput(st, st.outputs[6].id), st.screens[0]);
  assert.strictEqual(P.screenUsingOutput(st, st.outputs[7].id), null);
});

test('source names', () => {
  const st = rack(P, 1);
  st.inputs[0].label = 'Cam';
  st.screens.push({ id: 3, tag: 'S3', label: '', outs: [], layers: [] });
  const cases = [
    [undefined, '—'],
    [{ type: 'slot', cap: 2 }, 'No bus source · Cap 2 assigned layer'],
    [{ type: 'slot', cap: 'x' }, 'No bus source · Cap 0 assigned layer'],
    [{ type: 'input', id: st.inputs[0].id }, 'Cam'],
    [{ type: 'input', id: st.inputs[1].id }, 'In 2'],
    [{ type: 'input', id: -1 }, '?'],
    [{ type: 'screen', id: 3 }, 'Screen S3'],
    [{ type: 'screen', id: 4 }, 'Screen ?'],
    [{ type: 'clock' }, 'Clock/Timer'],
    [{ type: 'color' }, '—'],
  ];
  for (const [src, name] of cases) assert.strictEqual(P.auxSrcName(st, src), name, JSON.stringify(src));
});
