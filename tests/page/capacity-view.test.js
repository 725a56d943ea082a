'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');
const { rack, layer, screen, install, bridgeExample } = require('./view-fixtures');

// Installs the state and draws the capacity view from one fresh layout, as render() does.
function draw(page, st) {
  install(page, st);
  page.run('viewLayout = computeLayout(state); renderMatrix(viewLayout); renderStats(viewLayout); bindHover(viewLayout);');
  return JSON.parse(JSON.stringify(page.run('viewLayout')));
}

function panels(page) {
  return [...page.document.querySelectorAll('#matrix > .vpu-panel')];
}

function group(panel, s) {
  return panel.querySelector(`g.screen-g[data-screen-g="${s.id}"]`);
}

function chevronTitles(g) {
  return [...g.querySelectorAll('polygon > title')].map((t) => t.textContent);
}

function outArrows(g) {
  return g.querySelectorAll('line[y1="418"]').length;
}

// The bubbles of the program-link header: one group per link segment holding rects at y 32.
function headerGroups(panel) {
  return [...panel.querySelectorAll('svg > g')].filter((g) => !g.classList.contains('screen-g'));
}

function bubbleLabels(panel) {
  return headerGroups(panel).flatMap((g) => [...g.querySelectorAll('text')].filter((t) => t.getAttribute('y') === '46.5').map((t) => t.textContent));
}

function stripLines(g) {
  return [...g.querySelectorAll('text')].filter((t) => t.querySelector('tspan'))
    .map((t) => ({ size: t.getAttribute('font-size'), lines: [...t.querySelectorAll('tspan')].map((s) => s.textContent) }));
}

function wasteHatches(panel, v) {
  return [...panel.querySelectorAll(`rect[fill="url(#waste${v})"]`)];
}

let page;
test.beforeEach(() => {
  page = loadPage();
  page.run('var viewLayout = null;');
});
test.afterEach(() => page.close());

test('the matrix draws one panel per VPU and the empty note only when nothing is placed', () => {
  const cases = [
    { vpus: 1, screens: 0, className: 'vpu-grid single', empty: false },
    { vpus: 2, screens: 0, className: 'vpu-grid', empty: false },
    { vpus: 0, screens: 0, className: 'vpu-grid', empty: false },
    { vpus: 2, screens: 1, className: 'vpu-grid', empty: true },
    // Screens that the layout does not place leave the matrix empty: the capacity check stops the
    // whole layout (8 links × 12 rows = 96 cells), or the one screen is refused (a missing input).
    { vpus: 1, screens: 1, fault: 'capacity', className: 'vpu-grid single', empty: false },
    { vpus: 2, screens: 1, fault: 'input', className: 'vpu-grid', empty: false },
  ];
  for (const c of cases) {
    const st = rack(page, Math.max(1, c.vpus));
    st.vpus = c.vpus;
    if (c.fault === 'capacity') {
      screen(st, { plugs: [0, 1, 2, 3, 4, 5, 6, 7], layers: [0, 1, 2].map(() => layer(st, { cap: 4 })) });
    } else if (c.fault === 'input') {
      const missing = layer(st);
      missing.src.id = st.nextId + 100;
      screen(st, { plugs: [0], layers: [missing] });
    } else if (c.screens) {
      screen(st, { plugs: [0], layers: [layer(st)] });
    }
    const layout = draw(page, st);
    assert.strictEqual(layout.problems.length, c.fault ? 1 : 0, JSON.stringify(c));
    const note = page.document.getElementById('empty-note');
    assert.strictEqual(panels(page).length, c.vpus, JSON.stringify(c));
    assert.strictEqual(page.document.getElementById('matrix').className, c.className, JSON.stringify(c));
    assert.strictEqual(note.hidden, c.empty, JSON.stringify(c));
    assert.strictEqual(note.textContent, 'LivePremier is connected, but this bus has no active Program Screen allocation.');
    if (!c.empty) {
      for (const p of panels(page)) {
        const stat = p.querySelector('.vpu-stat');
        assert.strictEqual(stat.textContent, '0/64 cells · 0/8 layer rows', JSON.stringify(c));
        assert.ok(!stat.classList.contains('on'), JSON.stringify(c));
        assert.strictEqual(p.querySelectorAll('g.screen-g').length, 0, JSON.stringify(c));
      }
    }
  }
});

test('an empty panel: 64 cells, 8 mid-lines, axis titles, and a head of 0 cells without the class on', () => {
  const st = rack(page, 2);
  draw(page, st);
  const [p1, p2] = panels(page);
  for (const [p, n] of [[p1, 1], [p2, 2]]) {
    assert.strictEqual(p.querySelector('.vpu-name').textContent, `VPU ${n}`);
    const stat = p.querySelector('.vpu-stat');
    assert.strictEqual(stat.textContent, '0/64 cells · 0/8 layer rows');
    assert.ok(!stat.classList.contains('on'));
    const svg = p.querySelector('svg');
    assert.strictEqual(svg.getAttribute('viewBox'), '0 0 462 510');
    assert.strictEqual(svg.getAttribute('aria-label'), `VPU ${n} capacity`);
    assert.strictEqual(svg.querySelectorAll('rect.grid-cell').length, 64);
    assert.ok(svg.querySelector(`pattern#waste${n - 1}`), 'each panel has its own hatch pattern');
    assert.strictEqual(svg.querySelectorAll('line[stroke-dasharray="2 5"]').length, 8);
    const texts = [...svg.querySelectorAll('svg > text')].map((t) => t.textContent);
    assert.deepStrictEqual(texts, ['OUT', 'LAYERS', 'source links · IN', 'PROGRAM LINKS', 'outputs · OUT']);
    assert.strictEqual(svg.querySelectorAll('g.screen-g').length, 0);
  }
  // The last cell of the grid ends at 432 × 414.
  const last = [...p1.querySelectorAll('rect.grid-cell')].pop();
  assert.deepStrictEqual(['x', 'y', 'width', 'height'].map((a) => last.getAttribute(a)), ['389', '371', '42', '42']);
});

test('a screen bridged from VPU 1 onto VPU 2', () => {
  const { st, a, b } = bridgeExample(page);
  const layout = draw(page, st);
  assert.deepStrictEqual(layout.problems, []);
  assert.deepStrictEqual({ ...page.run('usedCellsByVpu(viewLayout)') }, { 0: 8, 1: 2 });

  const [p1, p2] = panels(page);
  assert.strictEqual(p1.querySelector('.vpu-stat').textContent, '8/64 cells · 8/8 layer rows');
  assert.strictEqual(p2.querySelector('.vpu-stat').textContent, '2/64 cells · 2/8 layer rows');
  assert.ok(p2.querySelector('.vpu-stat').classList.contains('on'));

  // VPU 1: B's first span, solid, with the down chevron and its output arrow.
  const b1 = group(p1, b);
  assert.strictEqual(b1.querySelector('.scr-outline').getAttribute('stroke-dasharray'), null);
  assert.deepStrictEqual(chevronTitles(b1), ['stack continues on span 2']);
  assert.strictEqual(outArrows(b1), 1);
  assert.strictEqual(outArrows(group(p1, a)), 1);
  assert.strictEqual(b1.querySelector('circle + text').textContent, 'S2');
  assert.strictEqual(b1.querySelector('g > title').textContent, 'Bravo');

  // VPU 2: the bridge, dashed, with the up chevron, no outputs, and a SPAN wrapper above it.
  assert.strictEqual(group(p2, a), null);
  const b2 = group(p2, b);
  assert.strictEqual(b2.querySelector('.scr-outline').getAttribute('stroke-dasharray'), '8 5');
  assert.deepStrictEqual(chevronTitles(b2), ['stack continued from span 1']);
  assert.strictEqual(outArrows(b2), 0);
  assert.strictEqual(b2.querySelector('g > title').textContent, 'Bravo · bridge 1 · continued capacity, no additional output');

  const [span] = headerGroups(p2);
  const wrapper = span.querySelector('rect');
  assert.deepStrictEqual(['x', 'y', 'width', 'height', 'stroke-dasharray', 'fill'].map((k) => wrapper.getAttribute(k)),
    ['80', '17', '44', '38', '4 3', '#fff']);
  assert.strictEqual(span.querySelector('text').textContent, 'SPAN');
  assert.strictEqual(span.querySelectorAll('rect[y="32"]').length, 1, 'one bubble per output of the screen');
  assert.strictEqual(span.querySelector('title').textContent,
    "Span · outputs 2 · continuation capacity for Bravo's layer stack · no additional output attached");
  assert.deepStrictEqual(headerGroups(p1).map((g) => g.querySelector('title').textContent),
    ['Out 1 · link 1 · Alpha', 'Out 2 · link 2 · Bravo']);

  // The IN arrows follow B's strips: two on VPU 1 (rows 12-13, 14-15), two on VPU 2.
  assert.deepStrictEqual([...b1.querySelectorAll('line[x1="50"]')].map((l) => l.getAttribute('y1')), ['348', '392']);
  assert.deepStrictEqual([...b2.querySelectorAll('line[x1="50"]')].map((l) => l.getAttribute('y1')), ['84', '128']);
});

test('a screen that crosses from VPU 1 into VPU 2 is drawn in both, with side chevrons and labels only in VPU 1', () => {
  const st = rack(page, 2);
  for (const i of [0, 1, 2, 3, 4]) st.outputs[i].cap = 2;
  screen(st, { plugs: [0, 1, 2], layers: [layer(st)] });
  const wide = screen(st, { plugs: [3, 4], layers: [layer(st, { cap: 2 })] });
  draw(page, st);
  const [p1, p2] = panels(page);
  const g1 = group(p1, wide), g2 = group(p2, wide);
  assert.deepStrictEqual(chevronTitles(g1), ['continues on VPU 2']);
  assert.deepStrictEqual(chevronTitles(g2), ['continues from VPU 1']);
  assert.deepStrictEqual(stripLines(g1), [{ size: '11.5', lines: ['L1'] }]);
  assert.deepStrictEqual(stripLines(g2), []);
  // Its outputs live on segment 0: arrows under each of its columns on both panels.
  assert.strictEqual(outArrows(g1), 2);
  assert.strictEqual(outArrows(g2), 2);
  assert.strictEqual(g1.querySelector('rect.scr-outline').getAttribute('width'), '84');
});

test('side chevrons only where a span runs past the panel edge, not where it ends at it', () => {
  // Columns 5-7 end exactly at the edge of VPU 1; columns 8-9 start exactly at the edge of VPU 2.
  const st = rack(page, 2);
  const left = screen(st, { plugs: [0, 1, 2, 3, 4], layers: [layer(st)] });
  const edge = screen(st, { plugs: [5, 6, 7], layers: [layer(st)] });
  const next = screen(st, { plugs: [8, 9], layers: [layer(st)] });
  const layout = draw(page, st);
  assert.deepStrictEqual(layout.placed.map((p) => p.c0), [0, 5, 8]);
  const [p1, p2] = panels(page);
  assert.deepStrictEqual([left, edge].map((s) => chevronTitles(group(p1, s))), [[], []]);
  assert.strictEqual(group(p2, edge), null);
  assert.deepStrictEqual(chevronTitles(group(p2, next)), []);
  assert.strictEqual(group(p1, next), null);
});

test('OUT arrows point down out of the grid, one under each column of segment 0', () => {
  const st = rack(page, 1);
  const s = screen(st, { plugs: [0, 1], layers: [layer(st)] });
  draw(page, st);
  const g = group(panels(page)[0], s);
  const shafts = [...g.querySelectorAll('line[y1="418"]')];
  assert.deepStrictEqual(shafts.map((l) => ['x1', 'x2', 'y2', 'stroke', 'stroke-width', 'stroke-linecap'].map((k) => l.getAttribute(k))), [
    ['102', '102', '432', 'var(--out-arrow)', '4', 'round'],
    ['146', '146', '432', 'var(--out-arrow)', '4', 'round'],
  ]);
  // Each head's tip lies below its base, at the end of the shaft.
  const heads = [...g.querySelectorAll('polygon[fill="var(--out-arrow)"]')].map((h) => h.getAttribute('points'));
  assert.deepStrictEqual(heads, ['96.5,432 102,441 107.5,432', '140.5,432 146,441 151.5,432']);
});

test('a mixing strip carries a dashed white line across its middle; a split strip none', () => {
  const st = rack(page, 1);
  const s = screen(st, { plugs: [0, 1], layers: [layer(st, { cap: 1, mode: 'split' }), layer(st, { cap: 1, mode: 'mix' }), layer(st, { cap: 2, mode: 'split' })] });
  draw(page, st);
  const g = group(panels(page)[0], s);
  // L1 is a half row at the top (its other half wasted), L2 the next cell row, L3 the two after.
  const lines = [...g.querySelectorAll('line[stroke="#fff"]')];
  assert.deepStrictEqual(lines.map((l) => ['x1', 'y1', 'x2', 'y2', 'stroke-width', 'stroke-dasharray', 'opacity'].map((k) => l.getAttribute(k))), [
    ['88', '128', '160', '128', '2', '5 4', '0.9'],
  ]);
});

test('bubble labels: plug number at one column, the fitted name from two, the rotation mark', () => {
  const cases = [
    { cap: 1, label: 'Main LED wall', rotated: false, want: '1' },
    { cap: 1, label: 'Main LED wall', rotated: true, want: '1 ↻' },
    { cap: 2, label: 'Side', rotated: false, want: 'Side' },
    { cap: 2, label: 'Stage Left Projector', rotated: false, want: 'Stage Left…' },
    { cap: 2, label: 'Stage Left Projector', rotated: true, want: 'Stage Lef… ↻' },
    { cap: 2, label: '', rotated: false, want: 'Out 1' },
    { cap: 4, label: 'An output name of 30 letters!!', rotated: false, want: 'An output name of 30 lett…' },
    { cap: 2, label: 'Tiny <&> "q"', rotated: false, want: 'Tiny <&> "q"' },
    { cap: 2, label: '😀😀😀😀😀😀😀😀😀😀😀😀😀', rotated: false, want: '😀😀😀😀😀😀😀😀😀😀😀…' },
  ];
  for (const c of cases) {
    const st = rack(page, 1);
    Object.assign(st.outputs[0], { cap: c.cap, label: c.label, rotationEnabled: c.rotated, rotation: c.rotated ? '90_DEGREE' : 'NONE' });
    if (c.cap === 2) st.outputs[0].outputGroup = '2X1'; // keeps plug 2 free of a rotation reserve
    screen(st, { plugs: [0], layers: [layer(st)] });
    draw(page, st);
    assert.deepStrictEqual(bubbleLabels(panels(page)[0]), [c.want], JSON.stringify(c));
  }
});

test('a rotated output names its angle in the link title', () => {
  const st = rack(page, 1);
  Object.assign(st.outputs[0], { cap: 2, label: 'Portrait', rotationEnabled: true, rotation: '90_DEGREE' });
  screen(st, { plugs: [0], label: 'Tall', layers: [layer(st)] });
  draw(page, st);
  assert.deepStrictEqual(headerGroups(panels(page)[0]).map((g) => g.querySelector('title').textContent),
    ['Portrait · links 1–2 · Tall · rotation 90° · reserves the next physical output plug']);
});

test('strip labels follow the strip size', () => {
  // plugs: Cap 1 outputs, or a Cap 2 output followed by a Cap 1 one for three columns.
  const cases = [
    { caps: [2, 1], ly: { cap: 1, mode: 'split' }, want: { size: '9.5', lines: ['L1 · Cap: 1', 'Type: Split'] } },
    { caps: [2], ly: { cap: 1, mode: 'split' }, want: { size: '9.5', lines: ['L1'] } },
    { caps: [2, 1], ly: { cap: 1, mode: 'mix' }, want: { size: '11.5', lines: ['L1', 'Cap: 1', 'Type: Mix'] } },
    { caps: [2, 1], ly: { cap: 1, mode: 'split', cutFill: true }, want: { size: '11.5', lines: ['L1', 'Cap: 1', 'Type: Split · C+F×2'] } },
    { caps: [1], ly: { cap: 4, mode: 'mix' }, want: { size: '11.5', lines: ['L1'] } },
  ];
  for (const c of cases) {
    const st = rack(page, 1);
    c.caps.forEach((cap, i) => { st.outputs[i].cap = cap; });
    const s = screen(st, { plugs: c.caps.map((_, i) => i), layers: [layer(st, c.ly)] });
    draw(page, st);
    const g = group(panels(page)[0], s);
    assert.deepStrictEqual(stripLines(g), [c.want], JSON.stringify(c));
  }
});

test('a strip label sits centred on its strip, with the layer in its title', () => {
  const st = rack(page, 1);
  st.outputs[0].cap = 4;
  const s = screen(st, { plugs: [0], layers: [layer(st, { cap: 2, mode: 'split', cutFill: true })] });
  draw(page, st);
  const text = [...group(panels(page)[0], s).querySelectorAll('text')].find((t) => t.querySelector('tspan'));
  // One 4-column strip of 4 half-rows at the top: centre 80 + 88, rows 62..150, three lines of 13.5.
  assert.strictEqual(text.getAttribute('x'), '168');
  assert.deepStrictEqual([...text.querySelectorAll('tspan')].map((t) => t.getAttribute('y')), ['96.41', '109.91', '123.41']);
  assert.strictEqual(text.querySelector('title').textContent,
    'L1 · Cap: 2 · Type: Split · C+F×2 · Cut & Fill reserves two same-capacity layers');
});

test('a lone Cap 1 SPLIT layer shows the hatch, with "½ WASTED" only from two columns', () => {
  for (const [caps, withText] of [[[1], false], [[1, 1], true]]) {
    const st = rack(page, 1);
    screen(st, { plugs: caps.map((_, i) => i), layers: [layer(st, { cap: 1, mode: 'split' })] });
    draw(page, st);
    const [p] = panels(page);
    const hatches = wasteHatches(p, 0);
    assert.strictEqual(hatches.length, 1);
    assert.deepStrictEqual(['x', 'y', 'width', 'height'].map((k) => hatches[0].getAttribute(k)),
      ['82', '86', String(caps.length * 44 - 4), '18']);
    const words = [...p.querySelectorAll('text')].filter((t) => t.textContent === '½ WASTED');
    assert.strictEqual(words.length, withText ? 1 : 0);
    assert.match(hatches[0].parentNode.querySelector('title').textContent, /^half a capacity cell allocated but unusable/);
    // The wasted half counts as drawn: half a cell of strip plus half of waste per column.
    assert.strictEqual(p.querySelector('.vpu-stat').textContent, `${caps.length}/64 cells · 1/8 layer rows`);
  }
});

test('an overflow feed is outlined in the feed colour and names its source', () => {
  const st = rack(page, 1);
  const src = screen(st, { plugs: [0], label: 'Main', layers: [layer(st)] });
  const fed = screen(st, { plugs: [1], layers: [{ src: { type: 'screen', id: src.id }, mode: 'split', cutFill: false, region: 'all', capacity: 0 }, layer(st, { mode: 'split' })] });
  draw(page, st);
  const g = group(panels(page)[0], fed);
  const outline = g.querySelector('rect[stroke="#6b5aa0"]');
  assert.ok(outline);
  assert.strictEqual(outline.getAttribute('stroke-dasharray'), '6 4');
  assert.strictEqual(outline.querySelector('title').textContent, 'overflow feed from Screen Main — SPLIT only');
});

test('a screen without rows keeps its links, badge and arrows but has no outline and no hover area', () => {
  const st = rack(page, 1);
  const s = screen(st, { plugs: [0, 1], label: 'Idle', layers: [] });
  draw(page, st);
  const [p] = panels(page);
  const g = group(p, s);
  assert.strictEqual(g.querySelector('.scr-outline'), null);
  assert.strictEqual(g.querySelector('[data-hover-screen]'), null);
  assert.deepStrictEqual(['cx', 'cy'].map((k) => g.querySelector('circle').getAttribute(k)), ['85', '67']);
  assert.strictEqual(outArrows(g), 2);
  assert.strictEqual(headerGroups(p).length, 2);
});

test('regions: one outline per region at its own height, each with its badge', () => {
  // A fills 12 half-rows of VPU 1; R (regions R1 and R2, one link each) needs 4 and fits below it.
  const st = rack(page, 2);
  screen(st, { plugs: [0], layers: Array.from({ length: 6 }, () => layer(st)) });
  const regions = [{ id: 1, key: 1 }, { id: 2, key: 2 }];
  const r = screen(st, {
    plugs: [1, 2], regions,
    outRegion: { [st.outputs[1].id]: 1, [st.outputs[2].id]: 2 },
    layers: [layer(st, { cap: 2, mode: 'mix', regions: [1] }), layer(st, { cap: 1, mode: 'mix', regions: [2] })],
  });
  const layout = draw(page, st);
  assert.deepStrictEqual(layout.problems, []);
  const [p1, p2] = panels(page);
  const outlines = (g) => [...g.querySelectorAll('rect[stroke-dasharray="3 4"]')].map((e) => ['x', 'y', 'width', 'height'].map((k) => e.getAttribute(k)).join(' '));
  const badges = (g) => [...g.querySelectorAll('text')].filter((t) => /^R\d+$/.test(t.textContent)).map((t) => t.textContent);
  // R1 is 4 half-rows tall, R2 2: on the first span both fit into its 4 rows.
  assert.deepStrictEqual(outlines(group(p1, r)), ['128 330 36 80', '172 330 36 36']);
  assert.deepStrictEqual(badges(group(p1, r)), ['R1', 'R2']);
  // R1 starts in the screen's first column, under the round screen badge: its badge moves right of it.
  const badgeX = [...group(p1, r).querySelectorAll('rect[width="24"]')].map((e) => e.getAttribute('x'));
  assert.deepStrictEqual(badgeX, ['141', '174']);
  assert.strictEqual(group(p2, r), null, 'the 4 rows left on VPU 1 hold it whole');
});

test('regions taller than the first span continue their outline on the bridge without badges', () => {
  const st = rack(page, 2);
  screen(st, { plugs: [0], layers: Array.from({ length: 7 }, () => layer(st)) });
  const r = screen(st, {
    plugs: [1, 2], regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
    outRegion: { [st.outputs[1].id]: 1, [st.outputs[2].id]: 2 },
    layers: [layer(st, { cap: 2, mode: 'mix', regions: [1] }), layer(st, { cap: 1, mode: 'mix', regions: [2] })],
  });
  draw(page, st);
  const [p1, p2] = panels(page);
  const outlines = (g) => [...g.querySelectorAll('rect[stroke-dasharray="3 4"]')].map((e) => ['x', 'y', 'width', 'height'].map((k) => e.getAttribute(k)).join(' '));
  // The first span gets 2 half-rows (14 used), the bridge at columns 8-9 the other 2 of R1.
  assert.deepStrictEqual(outlines(group(p1, r)), ['128 374 36 36', '172 374 36 36']);
  assert.deepStrictEqual(outlines(group(p2, r)), ['84 66 36 36']);
  assert.strictEqual([...group(p2, r).querySelectorAll('text')].filter((t) => /^R\d+$/.test(t.textContent)).length, 0);
});

test('names from the state are escaped wherever they enter the drawing', () => {
  const st = rack(page, 1);
  st.outputs[0].label = '<img src=x onerror=alert(1)>';
  st.outputs[1].label = 'a"b&c';
  st.inputs[0].label = '<b>cam</b>';
  const src = screen(st, { plugs: [0, 1], label: '<script>x</script>', layers: [layer(st)] });
  screen(st, { plugs: [2], layers: [{ src: { type: 'screen', id: src.id }, mode: 'split', cutFill: false, region: 'all', capacity: 0 }] });
  draw(page, st);
  const matrix = page.document.getElementById('matrix');
  assert.strictEqual(matrix.querySelectorAll('img, script, b').length, 0);
  assert.ok(matrix.textContent.includes('<img src=x onerror=alert(1)> · link 1 · <script>x</script>'));
  assert.ok(matrix.textContent.includes('overflow feed from Screen <script>x</script> — SPLIT only'));
  page.run(`document.getElementById('tip').innerHTML = screenTip(state.screens[0], viewLayout)`);
  const tip = page.document.getElementById('tip');
  assert.strictEqual(tip.querySelectorAll('img, script').length, 0);
  assert.strictEqual(tip.querySelector('.t-head').firstChild.textContent, '<script>x</script> ');
  assert.ok(tip.textContent.includes('a"b&c (Cap 1)'));
  assert.ok(tip.textContent.includes('L1 ← <b>cam</b> · Cap 1'));
});

function tiles(page) {
  return [...page.document.querySelectorAll('#stats > .stat')].map((t) => {
    const bar = t.querySelector('.meter > i');
    const note = t.querySelector('.stat-note');
    return {
      lb: t.querySelector('.lb').textContent,
      val: t.querySelector('.val').textContent,
      small: [...t.querySelectorAll('.val small')].map((s) => s.textContent),
      meter: bar ? `${bar.style.width}${bar.classList.contains('full') ? ' full' : ''}` : null,
      note: note ? note.textContent : null,
    };
  });
}

test('statistics of an empty state with one VPU', () => {
  draw(page, rack(page, 1));
  assert.deepStrictEqual(tiles(page), [
    { lb: 'PGM screens', val: '0 / 8', small: ['/ 8'], meter: '0%', note: null },
    { lb: 'Program links', val: '0 / 8', small: ['/ 8'], meter: '0%', note: null },
    { lb: 'Layer rows', val: '0 / 8', small: ['/ 8'], meter: '0%', note: null },
    { lb: 'Capacity cells', val: '0 / 64', small: ['/ 64'], meter: '0%', note: null },
    { lb: 'Layers', val: '0 mixing · 0 split', small: ['mixing ·', 'split'], meter: null, note: 'All layers have preview' },
    { lb: 'Aux screens', val: '0 aux · 0 layers', small: ['aux ·', 'layers'], meter: null, note: 'No aux screens' },
  ]);
});

test('statistics when demand is above the total and the layout stopped', () => {
  const st = rack(page, 1, 12);
  // Three Cap 4 MIX layers across all 8 links: 8 × 12 = 96 cells on a 64-cell VPU.
  screen(st, { plugs: [0, 1, 2, 3, 4, 5, 6, 7], layers: [0, 1, 2].map(() => layer(st, { cap: 4 })) });
  Object.assign(st.outputs[8], { role: 'aux', auxLayers: [{ src: { type: 'clock' }, capacity: 1 }, { src: { type: 'clock' }, capacity: 1 }] });
  const layout = draw(page, st);
  assert.match(layout.problems[0], /^Capacity exceeded/);
  const t = tiles(page);
  assert.deepStrictEqual(t[0], { lb: 'PGM screens', val: '0 / 8', small: ['/ 8'], meter: '0%', note: null });
  assert.deepStrictEqual(t[1], { lb: 'Program links', val: '8 / 8', small: ['/ 8'], meter: '100% full', note: null });
  assert.deepStrictEqual(t[3], { lb: 'Capacity cells', val: '96 / 64', small: ['/ 64'], meter: '100% full', note: null });
  assert.deepStrictEqual(t[5], { lb: 'Aux screens', val: '1 aux · 2 layers', small: ['aux ·', 'layers'], meter: null, note: '0 plugs held · no VPU cells' });
});

test('statistics notes: rotation, waste, Cut & Fill and aux plugs', () => {
  const st = rack(page, 2);
  Object.assign(st.outputs[0], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE' });
  screen(st, { plugs: [0], layers: [layer(st, { mode: 'split', cutFill: true }), layer(st, { mode: 'split' }), layer(st, { mode: 'mix' })] });
  Object.assign(st.outputs[4], { role: 'aux', auxLayers: [1, 1, 2].map((capacity) => ({ src: { type: 'clock' }, capacity })) });
  const layout = draw(page, st);
  assert.deepStrictEqual(layout.problems, []);
  const t = tiles(page);
  assert.deepStrictEqual(t.map((x) => x.note), [
    null, '1 rotated · 1 output plug reserved', null, '1 wasted', '1 Cut & Fill ×2 · 2 without preview', '2 plugs held · no VPU cells',
  ]);
  assert.strictEqual(t[0].val, '1 / 8');
  assert.strictEqual(t[0].meter, '12.5%');
  assert.strictEqual(t[2].val, '3 / 16');
  assert.strictEqual(t[4].val, '1 mixing · 2 split');
  assert.strictEqual(t[5].val, '1 aux · 4 layers');
  assert.ok(page.document.getElementById('stats').innerHTML.includes('Cut &amp; Fill'));
});

test('the tooltip of a bridged screen with regions, Cut & Fill and waste, line by line', () => {
  const st = rack(page, 2);
  st.inputs[3].label = 'Cam 4';
  screen(st, { plugs: [0], layers: Array.from({ length: 7 }, () => layer(st)) });
  Object.assign(st.outputs[1], { cap: 2, label: 'Left', rotationEnabled: true, rotation: 'ROT_180' });
  const s = screen(st, {
    plugs: [1, 3], label: '  Wall  ', colorIdx: 2, regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
    outRegion: { [st.outputs[1].id]: 1, [st.outputs[3].id]: 2 },
    layers: [
      layer(st, { input: 3, cap: 1, mode: 'split', cutFill: true, regions: [1] }),
      layer(st, { cap: 1, mode: 'split', regions: [2] }),
      layer(st, { cap: 1, mode: 'mix', regions: [1] }),
    ],
  });
  const layout = draw(page, st);
  assert.deepStrictEqual(layout.problems, []);
  page.run(`document.getElementById('tip').innerHTML = screenTip(state.screens[1], viewLayout); applyMarkupStyles(document.getElementById('tip'));`);
  const tip = page.document.getElementById('tip');
  const lines = [...tip.children].map((d) => `${d.className}|${d.textContent}`);
  assert.deepStrictEqual(lines, [
    't-head|Wall · S2',
    '|outputs: Left (Cap 2 · ↻ 180° · reserves Out 3), Out 4 (Cap 1) = 3 program links',
    't-sub|regions: R1 (2 links) · R2 (1 link)',
    't-sub|L1 ← Cam 4 · Cap 1 · SPLIT ×1 · Cut & Fill ×2 layers · R1 = 1 row × 2 links = 2 cells',
    't-sub|L2 ← In 1 · Cap 1 · SPLIT ×1 · R2 = 0.5 rows × 1 link = 0.5 cells + ½ wasted',
    't-sub|L3 ← In 1 · Cap 1 · MIXING ×2 · R1 = 1 row × 2 links = 2 cells',
    't-foot|bounding 3 × 2 · 5 cells consumed · 1 saved by regions',
    't-sub t-over|smart allocation — fills the available rows first, then continues this Screen through 1 core bridge of 3 links; no additional outputs are consumed',
    't-sub t-lost|0.5 of those cells are wasted — an unpaired Cap 1 SPLIT layer allocates a whole cell and saturates half of it. Pair it with another Cap 1 SPLIT layer on this screen to reclaim it.',
    't-sub|split layers present — no preview on those',
  ]);
  assert.strictEqual(tip.querySelector('.t-head').style.color, 'rgb(236, 72, 153)');
  assert.ok(tip.querySelector('.t-head .t-dim'));
  assert.deepStrictEqual([...tip.querySelectorAll('b')].map((b) => b.textContent),
    ['3', 'Cut & Fill ×2 layers', '2', '0.5', '2', '3 × 2', '5', '1', '1']);
  // Without a layout nothing is bridged; a label-less screen is "Screen {tag}".
  page.run(`state.screens[1].label = ''; document.getElementById('tip').innerHTML = screenTip(state.screens[1])`);
  assert.strictEqual(tip.querySelector('.t-head').textContent, 'Screen S2');
  assert.strictEqual(tip.querySelector('.t-over'), null);
});

test('the tooltip names the plug a rotation reserves, and the overflow source', () => {
  const st = rack(page, 1);
  Object.assign(st.outputs[0], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE' });
  const src = screen(st, { plugs: [0], layers: [layer(st)] });
  screen(st, { plugs: [2], layers: [{ src: { type: 'screen', id: src.id }, mode: 'split', cutFill: false, region: 'all', capacity: 0 }, layer(st, { mode: 'split' })] });
  draw(page, st);
  page.run(`document.getElementById('tip').innerHTML = screenTip(state.screens[0], viewLayout) + '<hr>' + screenTip(state.screens[1], viewLayout)`);
  const text = page.document.getElementById('tip').textContent;
  assert.ok(text.includes('outputs: Out 1 (Cap 2 · ↻ 90° · reserves Out 2) = 2 program links'), text);
  assert.ok(text.includes('L1 ← ⤿ overflow Screen S1 · Cap 2 · SPLIT ×1 = 1 row × 1 link = 1 cells'), text);
  assert.ok(page.document.querySelector('#tip .t-over'));
});

test('hovering a screen places the tooltip by the pointer, flipping at the right and bottom edges, and glows it', () => {
  page.close();
  page = loadPage({ width: 1000, height: 700 });
  const { st, a, b } = bridgeExample(page);
  draw(page, st);
  const doc = page.document;
  const tip = doc.getElementById('tip');
  let size = [200, 120];
  Object.defineProperty(tip, 'offsetWidth', { configurable: true, get: () => size[0] });
  Object.defineProperty(tip, 'offsetHeight', { configurable: true, get: () => size[1] });
  const target = doc.querySelector(`#matrix [data-hover-screen="${b.id}"]`);
  const move = (el, x, y) => el.dispatchEvent(new page.window.MouseEvent('pointermove', { bubbles: true, clientX: x, clientY: y }));

  // Right edge: the tip may come to 8 px from it (x + 200 = 992) but not closer.
  const cases = [
    { at: [100, 100], want: ['114px', '114px'] },
    { at: [778, 100], want: ['792px', '114px'] },
    { at: [779, 100], want: ['565px', '114px'] },
    { at: [100, 558], want: ['114px', '572px'] },
    { at: [100, 559], want: ['114px', '425px'] },
    { at: [950, 690], want: ['736px', '556px'] },
    // Flipped but still too large for that side: it stops 8 px inside the top and left edges.
    { at: [150, 600], tip: [300, 650], want: ['164px', '8px'] },
    { at: [150, 100], tip: [990, 100], want: ['8px', '114px'] },
  ];
  for (const c of cases) {
    size = c.tip || [200, 120];
    move(target, ...c.at);
    assert.strictEqual(tip.style.display, 'block');
    assert.deepStrictEqual([tip.style.left, tip.style.top], c.want, JSON.stringify(c));
  }
  assert.strictEqual(tip.querySelector('.t-head').textContent, 'Bravo · S2');
  const glowing = () => [...doc.querySelectorAll('#matrix g.screen-g.glow')].map((g) => g.getAttribute('data-screen-g'));
  assert.deepStrictEqual(glowing(), [String(b.id), String(b.id)], 'both spans of the hovered screen glow');

  // Moving onto the grid outside any screen, or leaving the matrix, hides the tip and the glow.
  move(doc.querySelector('#matrix rect.grid-cell:last-of-type'), 400, 400);
  assert.strictEqual(tip.style.display, 'none');
  assert.deepStrictEqual(glowing(), []);
  move(doc.querySelector(`#matrix [data-hover-screen="${a.id}"]`), 10, 10);
  assert.deepStrictEqual(glowing(), [String(a.id)]);
  doc.getElementById('matrix').dispatchEvent(new page.window.MouseEvent('pointerleave'));
  assert.strictEqual(tip.style.display, 'none');
  assert.deepStrictEqual(glowing(), []);
});

test('a redraw re-binds the hover to the new layout only', () => {
  const { st, b } = bridgeExample(page);
  draw(page, st);
  // Redraw with B alone: it now fits on VPU 1 without a bridge.
  st.screens.shift();
  draw(page, st);
  page.run('var tipCalls = 0; var realTip = screenTip; screenTip = (...a) => { tipCalls++; return realTip(...a); };');
  const target = page.document.querySelector(`#matrix [data-hover-screen="${b.id}"]`);
  target.dispatchEvent(new page.window.MouseEvent('pointermove', { bubbles: true, clientX: 5, clientY: 5 }));
  assert.strictEqual(page.run('tipCalls'), 1, 'one handler, not one per redraw');
  assert.strictEqual(page.document.querySelector('#tip .t-over'), null, 'no bridge in the new layout');
});
