'use strict';
// The widget's drawings: the 8 × 8 VPU maps and the Master capacity overview with its meters and
// screen chips, read back as DOM from the SVG and HTML text the page makes.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');
const { rack, layer, screen, install, bridgeExample } = require('./view-fixtures');

let page;
test.beforeEach(() => { page = loadPage(); });
test.afterEach(() => page.close());

const ORANGE = '#EA580C';

// Parses page markup into a detached element of the page's document.
function parse(html) {
  const div = page.document.createElement('div');
  div.innerHTML = html;
  return div;
}

function map(v) {
  return parse(page.run(`widgetMap(computeLayout(state), ${v})`)).firstElementChild;
}

function overview() {
  return parse(page.run('widgetCapacityOverview(computeLayout(state))'));
}

const box = (el) => ['x', 'y', 'width', 'height'].map((a) => Number(el.getAttribute(a)));
const accents = () => JSON.parse(page.run('JSON.stringify(ACCENTS)'));

test('a VPU that no screen reaches draws its 64 empty cells and nothing else', () => {
  const st = rack(page, 2);
  screen(st, { plugs: [0], layers: [layer(st)] });
  install(page, st);
  const svg = map(1);
  assert.strictEqual(svg.getAttribute('class'), 'widget-map');
  assert.strictEqual(svg.getAttribute('viewBox'), '0 0 80 80');
  assert.strictEqual(svg.getAttribute('role'), 'img');
  assert.strictEqual(svg.getAttribute('aria-label'), 'VPU 2 occupancy map');
  const cells = [...svg.children];
  assert.strictEqual(cells.length, 64);
  assert.ok(cells.every((c) => c.getAttribute('class') === 'widget-cell-empty' && c.getAttribute('rx') === '2'));
  const expected = [];
  for (let r = 0; r < 8; r++) for (let c = 0; c < 8; c++) expected.push([10 * c + 1, 10 * r + 1, 8, 8]);
  assert.deepStrictEqual(cells.map(box), expected, 'row by row');
});

test('a screen across the VPU boundary is drawn on both maps with its columns clipped', () => {
  const st = rack(page, 2);
  screen(st, { plugs: [0, 1, 2, 3, 4, 5], layers: [layer(st)], colorIdx: 0 });
  const wide = screen(st, { plugs: [6, 7, 8, 9], layers: [layer(st, { mode: 'split' }), layer(st, { mode: 'split' })], colorIdx: 5 });
  install(page, st);
  const placed = JSON.parse(page.run('JSON.stringify(computeLayout(state).placed.map((p) => ({ c0: p.c0, r0: p.r0, w: p.w })))'));
  assert.deepStrictEqual(placed[1].c0, 6, 'fixture: the second screen starts two links before the boundary');
  const r0 = placed[1].r0;
  const acc = accents()[5];
  for (const [v, x] of [[0, 60], [1, 0]]) {
    const svg = map(v);
    const group = svg.querySelector(`g.widget-allocation.screen-${wide.colorIdx}`);
    const faces = [...group.querySelectorAll('.widget-allocation-face')];
    // Two split half-rows, each clipped to two columns of this VPU.
    assert.deepStrictEqual(faces.map(box), [
      [x + 1, (r0 / 2) * 10 + 1, 18, 3],
      [x + 1, ((r0 + 1) / 2) * 10 + 1, 18, 3],
    ], `VPU ${v + 1}`);
    const outlines = [...svg.querySelectorAll('.widget-screen-outline')].filter((o) => o.getAttribute('stroke') === acc);
    assert.deepStrictEqual(outlines.map(box), [[x + 1, (r0 / 2) * 10 + 1, 18, 8]], `VPU ${v + 1} outline`);
    assert.strictEqual(outlines[0].getAttribute('rx'), '2.4');
  }
  // The first screen lives on VPU 1 only.
  assert.strictEqual(map(1).querySelectorAll('g.widget-allocation').length, 1);
  assert.strictEqual(map(0).querySelectorAll('g.widget-allocation').length, 2);
});

test('faces alternate their tint by layer, mix layers get a line, split half-rows and waste are 3 high', () => {
  const st = rack(page, 1);
  const modes = ['mix', 'split', 'mix', 'mix', 'split', 'split'];
  screen(st, { plugs: [0], colorIdx: 2, layers: modes.map((mode) => layer(st, { mode })) });
  install(page, st);
  const acc = accents()[2];
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(acc.slice(i, i + 2), 16));
  const svg = map(0);
  const group = svg.querySelector('g.widget-allocation');
  assert.strictEqual(group.getAttribute('class'), 'widget-allocation screen-2');
  const faces = [...group.querySelectorAll('.widget-allocation-face')];
  assert.deepStrictEqual(faces.map((f) => f.getAttribute('fill')),
    [0.24, 0.42, 0.24, 0.42, 0.24, 0.42].map((a) => `rgba(${r},${g},${b},${a})`));
  // Rows in half-rows: mix 0-1, split 2, (waste 3), mix 4-5, mix 6-7, split 8, split 9.
  assert.deepStrictEqual(faces.map(box), [
    [1, 1, 8, 8], [1, 11, 8, 3], [1, 21, 8, 8], [1, 31, 8, 8], [1, 41, 8, 3], [1, 46, 8, 3],
  ]);
  // Each mix face is followed by its line across the middle.
  const kids = [...group.children].map((e) => e.getAttribute('class'));
  assert.deepStrictEqual(kids, [
    'widget-allocation-face', 'widget-allocation-mix', 'widget-allocation-face',
    'widget-allocation-face', 'widget-allocation-mix', 'widget-allocation-face', 'widget-allocation-mix',
    'widget-allocation-face', 'widget-allocation-face',
  ]);
  const line = group.querySelector('.widget-allocation-mix');
  assert.deepStrictEqual(['x1', 'y1', 'x2', 'y2'].map((a) => Number(line.getAttribute(a))), [2.4, 5, 7.6, 5]);
  const waste = [...svg.querySelectorAll('.widget-waste')];
  assert.deepStrictEqual(waste.map(box), [[1, 16, 8, 3]]);
  assert.strictEqual(waste[0].parentElement, svg, 'waste is not part of the allocation group');
  const outlines = [...svg.querySelectorAll('.widget-screen-outline')];
  assert.deepStrictEqual(outlines.map(box), [[1, 1, 8, 48]]);
  assert.strictEqual(outlines[0].getAttribute('stroke'), acc);
});

test('a bridged screen gets a dashed outline on its continuation', () => {
  const { st, b } = bridgeExample(page);
  install(page, st);
  const acc = accents()[b.colorIdx];
  const own = (svg) => [...svg.querySelectorAll('.widget-screen-outline')].filter((o) => o.getAttribute('stroke') === acc);
  const [first] = own(map(0));
  assert.strictEqual(first.getAttribute('class'), 'widget-screen-outline');
  assert.deepStrictEqual(box(first), [11, 61, 8, 18]);
  const [bridge] = own(map(1));
  assert.strictEqual(bridge.getAttribute('class'), 'widget-screen-outline bridge');
  assert.deepStrictEqual(box(bridge), [1, 1, 8, 18]);
  // The faces follow the segments: two layers on each VPU.
  assert.strictEqual(map(1).querySelectorAll(`g.screen-${b.colorIdx} .widget-allocation-face`).length, 2);
});

test('regions draw a dashed outline per span, as high as the region reaches', () => {
  const st = rack(page, 1);
  st.inputs[1].cap = 4;
  screen(st, {
    plugs: [0, 1],
    regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
    outRegion: { [st.outputs[0].id]: 1, [st.outputs[1].id]: 2 },
    layers: [
      { src: { type: 'input', id: st.inputs[0].id }, mode: 'mix', cutFill: false, regions: [1], capacity: 2 },
      layer(st),
      { src: { type: 'input', id: st.inputs[1].id }, mode: 'split', cutFill: false, regions: [2], capacity: 1 },
    ],
  });
  install(page, st);
  const regions = JSON.parse(page.run('JSON.stringify(computeLayout(state).placed[0].regions.map((r) => [r.w, r.hR]))'));
  assert.deepStrictEqual(regions, [[1, 6], [1, 4]], 'fixture');
  const outlines = [...map(0).querySelectorAll('.widget-region-outline')];
  assert.deepStrictEqual(outlines.map(box).map((b) => b.map((n) => Math.round(n * 100) / 100)), [
    [1.9, 1.9, 6.2, 26.2],
    [11.9, 1.9, 6.2, 16.2],
  ]);
  assert.ok(outlines.every((o) => o.getAttribute('rx') === '1.7'));
  // Region outlines come before the screen outline of their segment.
  const order = [...map(0).querySelectorAll('.widget-region-outline, .widget-screen-outline')].map((e) => e.getAttribute('class'));
  assert.deepStrictEqual(order, ['widget-region-outline', 'widget-region-outline', 'widget-screen-outline']);
});

test('widgetResourceMeter fills value / total of 1000 units, capped by the room left', () => {
  const cases = [
    // segments [value], total, widths
    [[3, 2], 10, [300, 200]],
    [[0, 4], 8, [500]],
    [[6, 6], 8, [750, 250]],
    [[9, 1], 4, [1000]],
    [[1, 1], 0, []],
    [[-2, 1], 4, [250]],
  ];
  for (const [values, total, widths] of cases) {
    const segments = values.map((value, i) => ({ kind: `k${i}`, color: '#112233', value, title: `<t${i}>` }));
    const svg = parse(page.run(`widgetResourceMeter('m', ${JSON.stringify(segments)}, ${total}, 'a < b')`)).firstElementChild;
    const fills = [...svg.querySelectorAll('.widget-meter-fill')];
    assert.deepStrictEqual(fills.map((f) => Number(f.getAttribute('width'))), widths, `${values} of ${total}`);
    let x = 0;
    for (const f of fills) {
      assert.strictEqual(Number(f.getAttribute('x')), x);
      x += Number(f.getAttribute('width'));
    }
  }
  const segments = [{ kind: 'out-pgm', color: '#3B82F6', value: 2, title: 'a & b' }];
  const svg = parse(page.run(`widgetResourceMeter('widget-x', ${JSON.stringify(segments)}, 4, 'x "y"')`)).firstElementChild;
  assert.deepStrictEqual(['class', 'id', 'viewBox', 'preserveAspectRatio', 'role', 'aria-label'].map((a) => svg.getAttribute(a)),
    ['widget-resource-track', 'widget-x', '0 0 1000 20', 'none', 'img', 'x "y"']);
  const clip = svg.querySelector('clipPath');
  assert.strictEqual(clip.id, 'widget-x-clip');
  assert.deepStrictEqual(['width', 'height', 'rx'].map((a) => clip.firstElementChild.getAttribute(a)), ['1000', '20', '7']);
  const bg = svg.querySelector('.widget-meter-bg');
  assert.deepStrictEqual([...box(bg), bg.getAttribute('rx')], [0.5, 0.5, 999, 19, '7']);
  const fill = svg.querySelector('g[clip-path="url(#widget-x-clip)"] > rect');
  assert.deepStrictEqual([fill.getAttribute('class'), fill.getAttribute('fill'), fill.getAttribute('data-value'), fill.getAttribute('height')],
    ['widget-meter-fill out-pgm', '#3B82F6', '2', '20']);
  assert.strictEqual(fill.querySelector('title').textContent, 'a & b');
});

// An Aux Screen on plug 5 whose capacity of 8 takes the other three plugs of its card.
function auxRack() {
  const st = rack(page, 2);
  Object.assign(st.outputs[4], { role: 'aux', auxLabel: 'Confidence <1>', auxLayers: [4, 4].map((cap) => ({ src: { type: 'slot', cap }, capacity: cap })) });
  return st;
}

test('the output budget counts program, Aux and reserved plugs', () => {
  const budget = () => JSON.parse(page.run(`JSON.stringify((() => {
    const b = widgetOutputBudget();
    return { ...b, disabled: [...b.disabled], rotationDisabled: [...b.rotationDisabled] };
  })())`));
  install(page, rack(page, 1));
  assert.deepStrictEqual(budget(), {
    total: 8, programAssigned: 0, program: 0, aux: 0, cannibalized: 0, rotationReserved: 0, free: 8, disabled: [], rotationDisabled: [],
  });

  const st = auxRack();
  screen(st, { plugs: [0, 1] });
  // A screen naming an id without an output, and the same output twice: counted once.
  screen(st, { plugs: [2] }).outs.push(99999, st.outputs[2].id);
  // A rotated Cap 2 output reserves its neighbour for its program screen ...
  Object.assign(st.outputs[2], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE', outputGroup: '1X1' });
  // ... and one on an Aux output reserves it for the Aux set.
  Object.assign(st.outputs[8], { role: 'aux', auxLayers: [], cap: 2, rotationEnabled: true, rotation: '270_DEGREE' });
  st.outSlots = 20;
  install(page, st);
  const b = budget();
  assert.deepStrictEqual(b.disabled, [[5, 4], [6, 4], [7, 4]]);
  assert.deepStrictEqual(b.rotationDisabled, [[3, 2], [9, 8]]);
  assert.deepStrictEqual([b.total, b.programAssigned, b.program, b.aux, b.cannibalized, b.rotationReserved, b.free],
    // outSlots 20 over 16 outputs; program {0,1,2,3}; Aux {4,5,6,7,8,9}; 20 - 10 free.
    [20, 3, 4, 6, 3, 2, 10]);

  // outSlots that is not a number: the outputs count.
  page.run("state.outSlots = 'many';");
  assert.strictEqual(budget().total, 16);
});

test('the overview: meters, values and labels, chips and counts', () => {
  const st = auxRack();
  screen(st, { plugs: [0], label: 'Main <stage>', colorIdx: 9, layers: [layer(st), layer(st, { mode: 'split' })] });
  screen(st, { plugs: [], label: 'Dormant', colorIdx: 1, layers: [layer(st)] });
  screen(st, { plugs: [2, 1], label: '', colorIdx: 3, layers: [layer(st, { mode: 'split' })] });
  install(page, st);
  const doc = overview();

  const head = doc.querySelector(':scope > .widget-overview-head');
  assert.strictEqual(head.firstElementChild.textContent, 'Master capacity');
  assert.strictEqual(head.querySelector('.widget-overview-total').textContent, '4 active screens');
  assert.strictEqual(head.querySelector('.widget-overview-total small').textContent, ' active screens');
  assert.ok([head, ...head.children].every((e) => e.hasAttribute('data-tarnwick-drag-region')));

  const rows = [...doc.querySelectorAll('.widget-resource-chart > .widget-resource-row')];
  assert.deepStrictEqual(rows.map((r) => r.querySelector('.widget-resource-label').textContent), ['OUTPUTS', 'LAYERS']);
  assert.match(rows[0].title, /^Physical outputs: blue drives Program Screens/);
  assert.match(rows[1].title, /^Layer capacity measured in Cap 1 split layer units/);

  // Outputs: program {0, 1, 2}, Aux {4, 5, 6, 7}, of 16.
  const out = rows[0].querySelector('#widget-output-meter');
  assert.strictEqual(out.getAttribute('aria-label'), '7 of 16 outputs occupied; 9 free');
  assert.strictEqual(rows[0].querySelector('.widget-resource-value').textContent, '7 / 16 · 9 free');
  const [pgm, aux] = out.querySelectorAll('.widget-meter-fill');
  assert.deepStrictEqual([pgm.getAttribute('class'), pgm.getAttribute('fill'), pgm.getAttribute('width')], ['widget-meter-fill out-pgm', '#3B82F6', '187.5']);
  assert.deepStrictEqual([aux.getAttribute('class'), aux.getAttribute('fill'), aux.getAttribute('width')], ['widget-meter-fill out-aux', ORANGE, '250']);
  assert.strictEqual(pgm.querySelector('title').textContent, '3 physical outputs assigned to Program Screens + 0 plugs reserved by rotation');
  assert.strictEqual(aux.querySelector('title').textContent, '4 outputs held by Aux Screens, including 3 cannibalized plugs');

  // Layers: Main 2 units of a mix row + 1 split + 1 waste = 2 cells = 4 units; the third screen 2 links × 1 cell.
  const lay = rows[1].querySelector('#widget-layer-meter');
  const fills = [...lay.querySelectorAll('.widget-meter-fill')];
  const acc = accents();
  assert.deepStrictEqual(fills.map((f) => [f.getAttribute('class'), f.getAttribute('fill'), f.getAttribute('data-value')]), [
    ['widget-meter-fill screen-1', acc[1], '4'],
    ['widget-meter-fill screen-3', acc[3], '4'],
  ]);
  assert.deepStrictEqual(fills.map((f) => f.querySelector('title').textContent),
    ['Main <stage>: 4 Cap 1 split layer units', 'S3: 4 Cap 1 split layer units']);
  assert.strictEqual(lay.getAttribute('aria-label'), '8 of 256 Cap 1 split layer units allocated; 248 free');
  assert.strictEqual(rows[1].querySelector('.widget-resource-value').textContent, '8 / 256 · 248 free');

  assert.deepStrictEqual([...doc.querySelector('.widget-screens-head').children].map((e) => e.textContent), ['SCREENS', '3 PGM · 1 AUX']);
  const chips = [...doc.querySelectorAll('.widget-screen-grid > .widget-screen-chip')];
  assert.deepStrictEqual(chips.map((c) => [c.className, c.title, c.querySelector('strong').textContent, c.querySelector('small').textContent]), [
    ['widget-screen-chip screen-1', 'Program Screen Main <stage> · Out 1', 'Main <stage>', 'Out 1'],
    ['widget-screen-chip screen-1', 'Program Screen Dormant · No outputs', 'Dormant', 'No outputs'],
    ['widget-screen-chip screen-3', 'Program Screen S3 · Out 3, 2', 'S3', 'Out 3, 2'],
    ['widget-screen-chip aux', 'Aux Screen Confidence <1> · Out 5, 6, 7, 8 · 3 cannibalized', 'Confidence <1>', 'Out 5, 6, 7, 8'],
  ]);
  assert.ok(!doc.querySelector('.widget-screen-empty'));
});

test('the overview when nothing is active, and with a single chip', () => {
  install(page, rack(page, 1));
  let doc = overview();
  assert.strictEqual(doc.querySelector('.widget-overview-total').textContent, '0 active screens');
  assert.strictEqual(doc.querySelector('.widget-screens-head').lastElementChild.textContent, '0 PGM · 0 AUX');
  assert.strictEqual(doc.querySelector('.widget-screen-empty').textContent, 'No active screens');
  assert.ok(!doc.querySelector('.widget-screen-chip'));
  assert.strictEqual(doc.querySelectorAll('.widget-meter-fill').length, 0);
  assert.strictEqual(doc.querySelector('#widget-output-meter').getAttribute('aria-label'), '0 of 8 outputs occupied; 8 free');

  const st = rack(page, 1);
  screen(st, { plugs: [0], layers: [layer(st, { mode: 'split' })] });
  install(page, st);
  doc = overview();
  assert.strictEqual(doc.querySelector('.widget-overview-total').textContent, '1 active screen');
  assert.strictEqual(doc.querySelector('.widget-screens-head').lastElementChild.textContent, '1 PGM · 0 AUX');
  // One assigned output and no reservation: singular, then plural for the 0 plugs.
  assert.strictEqual(doc.querySelector('.out-pgm title').textContent,
    '1 physical output assigned to Program Screens + 0 plugs reserved by rotation');
  // A split half-row and its waste on one link: one cell, two units.
  assert.strictEqual(doc.querySelector('#widget-layer-meter .widget-meter-fill title').textContent, 'S1: 2 Cap 1 split layer units');
  assert.strictEqual(doc.querySelector('.out-aux'), null, 'no Aux segment without Aux outputs');
});

test('meter fills take the occupied share of the track, and never more than all of it', () => {
  const share = (id) => {
    const fills = [...overview().querySelectorAll(`#${id} .widget-meter-fill`)];
    return fills.reduce((s, f) => s + Number(f.getAttribute('width')), 0) / 1000;
  };
  const cases = [];
  // Demand above the capacity: six four-link screens on one VPU, each eight rows of mix.
  const over = rack(page, 1, 24);
  for (let i = 0; i < 6; i++) screen(over, { plugs: [4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3], layers: Array.from({ length: 8 }, () => layer(over)) });
  cases.push(['over', over]);
  const some = auxRack();
  screen(some, { plugs: [0, 1, 2], layers: [layer(some), layer(some)] });
  cases.push(['some', some]);
  const none = rack(page, 1);
  none.outSlots = 0;
  none.outputs = [];
  cases.push(['no outputs', none]);
  for (const [name, st] of cases) {
    install(page, st);
    const layout = JSON.parse(page.run('JSON.stringify(computeLayout(state))'));
    const b = JSON.parse(page.run('JSON.stringify(widgetOutputBudget())'));
    const outputs = b.total > 0 ? Math.min(1, (b.program + b.aux) / b.total) : 0;
    const layers = layout.totalCells > 0 ? Math.min(1, layout.demandCells / layout.totalCells) : 0;
    assert.ok(Math.abs(share('widget-output-meter') - outputs) < 1e-6, `${name}: outputs ${share('widget-output-meter')} vs ${outputs}`);
    assert.ok(Math.abs(share('widget-layer-meter') - layers) < 1e-6, `${name}: layers ${share('widget-layer-meter')} vs ${layers}`);
    if (name === 'over') assert.strictEqual(share('widget-layer-meter'), 1);
  }
});

test('orange fills only the Aux segment of the outputs meter', () => {
  const st = auxRack();
  for (let i = 0; i < 8; i++) {
    screen(st, { plugs: [i < 4 ? i : i + 4], colorIdx: i, layers: [layer(st), layer(st, { mode: 'split' })] });
  }
  install(page, st);
  const colour = (e) => String(e.getAttribute('fill') || e.getAttribute('stroke') || '').toUpperCase();
  const orange = (e) => colour(e) === ORANGE || /^RGBA\(234,88,12,/.test(colour(e));
  const doc = overview();
  const painted = [...doc.querySelectorAll('[fill], [stroke]')].filter(orange);
  assert.deepStrictEqual(painted.map((e) => e.getAttribute('class')), ['widget-meter-fill out-aux']);
  for (const v of [0, 1]) {
    const svg = map(v);
    assert.ok(svg.querySelectorAll('.widget-allocation-face').length > 0);
    assert.deepStrictEqual([...svg.querySelectorAll('[fill], [stroke]')].filter(orange), [], `VPU ${v + 1}`);
    const strokes = [...svg.querySelectorAll('.widget-screen-outline')].map(colour);
    assert.ok(strokes.every((s) => accents().includes(s)), 'every outline stroke is an accent');
  }
});

test('screen outputs and their text', () => {
  const st = rack(page, 1);
  const s = screen(st, { plugs: [6, 0, 3] });
  install(page, st);
  assert.deepStrictEqual(JSON.parse(page.run(`JSON.stringify(widgetScreenOutputs(state.screens[0]))`)), [7, 1, 4]);
  page.run(`state.screens[0].outs.splice(1, 0, 424242)`);
  assert.deepStrictEqual(JSON.parse(page.run(`JSON.stringify(widgetScreenOutputs(state.screens[0]))`)), [7, 1, 4], `ids without an output of ${s.id} dropped`);
  for (const [numbers, text] of [[[], 'No outputs'], [[3], 'Out 3'], [[5, 6, 7, 8], 'Out 5, 6, 7, 8']]) {
    assert.strictEqual(page.run(`widgetOutputText(${JSON.stringify(numbers)})`), text);
  }
});
