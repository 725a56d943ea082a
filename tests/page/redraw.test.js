'use strict';
// Redraws bring the document up to date by changing only what differs from what it shows. These tests
// hold that to its promise: after any run of redraws the matrix, the statistic tiles and both widget
// views are exactly what one redraw of a freshly loaded page shows for the same state, whatever was
// drawn before, whatever the hover highlight or anyone else changed in between; and a redraw of an
// unchanged state, or one with a single changed layer, touches nothing else.
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');
const { rack, layer, screen, install, bridgeExample } = require('./view-fixtures');

const PARTS = ['#matrix', '#empty-note', '#stats', '#widget-vpus', '#widget-overview'];
// The connection status that every redraw draws too.
const STATUS = ['#pip-live', '#lp-status', '#lp-connect', '#lp-summary', '#lp-warnings', '#capacity-warnings', '#capacity-connection', '.widget-card'];

// What each drawn part of the page shows, as markup, and whether the empty note is hidden.
function shown(page) {
  const doc = page.document;
  return PARTS.map((sel) => (sel === '#empty-note' ? `hidden=${doc.querySelector(sel).hidden}` : doc.querySelector(sel).outerHTML));
}

// One redraw of the state on a freshly loaded page.
function fresh(st) {
  const page = loadPage();
  try {
    install(page, st);
    page.run('render()');
    return shown(page);
  } finally {
    page.close();
  }
}

// A run of states that differ from one to the next in every way a redraw meets: screens put in, taken
// out and moved, layers changed in mode, capacity and Cut & Fill, labels and names, regions, bridges,
// Aux and rotated outputs, the VPU count, and an empty state.
function states(page) {
  const list = [];
  const base = () => {
    const st = rack(page, 2);
    screen(st, { plugs: [0, 1], label: 'Main <LED>', layers: [layer(st), layer(st, { input: 1, mode: 'split' })] });
    screen(st, { plugs: [2], label: 'Side & "B"', layers: [layer(st, { input: 2, cap: 2 })] });
    screen(st, { plugs: [3, 4, 5], label: 'Wall', layers: [layer(st, { input: 3 }), layer(st, { input: 4, mode: 'split', cutFill: true })] });
    return st;
  };
  list.push(base());
  let st = base();
  st.screens[0].layers[1].mode = 'mix';
  list.push(st);
  st = base();
  st.screens.splice(1, 1);
  list.push(st);
  st = base();
  st.screens[2].label = 'Wall left';
  st.outputs[3].label = 'Upstage 4K A';
  list.push(st);
  st = base();
  st.screens[0].layers.push(layer(st, { input: 5, cap: 1, mode: 'split' }));
  list.push(st);
  st = base();
  st.screens[2].regions = [{ id: 1, key: 1 }, { id: 2, key: 2 }];
  st.screens[2].outRegion = { [st.outputs[3].id]: 1, [st.outputs[4].id]: 2, [st.outputs[5].id]: 2 };
  st.screens[2].layers = [layer(st, { input: 3, regions: [1] }), layer(st, { input: 4, mode: 'split', regions: [2] })];
  list.push(st);
  st = base();
  Object.assign(st.outputs[8], { role: 'aux', auxLayers: [{ src: { type: 'clock' }, capacity: 2 }] });
  Object.assign(st.outputs[6], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE' });
  list.push(st);
  list.push(bridgeExample(page).st);
  st = rack(page, 4);
  for (let k = 0; k < 6; k++) {
    screen(st, { plugs: [3 * k, 3 * k + 1], label: `Screen ${k + 1}`, layers: [layer(st, { input: k }), layer(st, { input: k + 8, mode: k % 2 ? 'split' : 'mix' })] });
  }
  list.push(st);
  st = rack(page, 1);
  screen(st, { plugs: [0], layers: [layer(st)] });
  list.push(st);
  list.push(rack(page, 3));
  list.push(base());
  return list;
}

test('after any run of redraws every drawn part is what a fresh page shows for the same state', () => {
  const page = loadPage();
  try {
    const run = states(page);
    const expected = run.map(fresh);
    // Forward, backward and by twos, in both widget views, the widget shown or not, online and offline.
    const order = [...run.keys(), ...[...run.keys()].reverse(), ...run.keys()].filter((_, i) => i % 3 !== 2);
    order.forEach((i, n) => {
      page.run(`widgetView = '${n % 2 ? 'capacity' : 'grid'}'; liveLink.status = '${n % 5 ? 'ready' : 'idle'}';`);
      page.run(`showWidgetDom(${n % 4 === 1})`);
      install(page, run[i]);
      page.run('render()');
      const got = shown(page);
      const want = page.run('widgetView') === 'grid' ? expected[i] : null;
      if (want) {
        assert.deepStrictEqual(got, want, `redraw ${n + 1}, state ${i + 1}`);
      } else {
        // The fresh pages drew the grid view; the views differ only in which one is hidden.
        const unhide = (parts) => parts.map((h) => h.replace(/ hidden=""/g, ''));
        assert.deepStrictEqual(unhide(got), unhide(expected[i]), `redraw ${n + 1}, state ${i + 1} (capacity view)`);
      }
    });
  } finally {
    page.close();
  }
});

test('a redraw takes back what the hover highlight or anyone else changed in the drawing', () => {
  const page = loadPage();
  try {
    const { st, b } = bridgeExample(page);
    install(page, st);
    page.run('render()');
    const want = shown(page);
    const doc = page.document;
    // Hovering screen B makes both of its groups glow.
    const hit = doc.querySelector(`#matrix [data-hover-screen="${b.id}"]`);
    hit.dispatchEvent(new page.window.MouseEvent('pointermove', { bubbles: true, clientX: 20, clientY: 20 }));
    assert.strictEqual(doc.querySelectorAll('#matrix g.screen-g.glow').length, 2);
    // Other changes made behind the redraw's back: an attribute, a text, a node taken out and one put in.
    doc.querySelector('#matrix .grid-cell').setAttribute('rx', '0');
    doc.querySelector('#matrix .vpu-name').textContent = 'VPU ?';
    doc.querySelector('#widget-vpus .widget-cell-empty').remove();
    doc.querySelector('#widget-overview').append(doc.createElement('hr'));
    doc.querySelector('#stats .stat').remove();
    page.run('render()');
    assert.deepStrictEqual(shown(page), want);
    assert.strictEqual(doc.querySelectorAll('#matrix .glow').length, 0);
  } finally {
    page.close();
  }
});

test('a redraw of an unchanged state changes nothing, and a screen with one more layer changes only its own group', async () => {
  const page = loadPage();
  try {
    const st = rack(page, 4);
    // One screen across all eight links of each VPU.
    for (let k = 0; k < 4; k++) {
      screen(st, { plugs: Array.from({ length: 8 }, (_, j) => 8 * k + j), label: `Screen ${k + 1}`, layers: [layer(st, { input: k }), layer(st, { input: k + 8 })] });
    }
    install(page, st);
    page.run('render()');
    page.run(`window.__changes = [];
      window.__watch = new MutationObserver((records) => { window.__changes.push(...records); });
      for (const sel of ${JSON.stringify([...PARTS, ...STATUS])}) window.__watch.observe(document.querySelector(sel), { subtree: true, childList: true, attributes: true, characterData: true });`);
    const changes = () => page.run(`(() => { const r = window.__changes.concat(window.__watch.takeRecords()); window.__changes = []; return r; })()`);

    // A connected look: status, summary, notes and connection line are drawn, then drawn again.
    page.run(`liveLink.status = 'ready'; liveLink.message = 'Connected';
      liveLink.built = { state, warnings: ['Output 3 is not used'], problems: [],
        stats: { model: 'AQL RS4', vpus: 4, inputs: 32, outputs: 32, screens: 4, aux: 0, rotatedOutputs: 0, rotationReservedPlugs: 0 } };
      liveLink.snapshot = { endpoint: 'http://127.0.0.1:3000' };`);
    page.run('render()');
    changes();
    page.run('render()');
    assert.deepStrictEqual(changes().length, 0, 'the same state drawn again');
    const meters = () => [...page.document.querySelectorAll('#stats .meter > i')];
    const metersBefore = meters();

    // The third screen (on VPU 3) gets a third layer: its group on VPU 3, its map in the widget, the
    // tiles and the widget overview's layer meter may change; nothing on VPUs 1, 2 and 4.
    page.run(`state.screens[2].layers.push({ src: { type: 'input', id: state.inputs[20].id }, mode: 'mix', cutFill: false, region: 'all', capacity: 1 });
      render();`);
    const records = changes();
    assert.ok(records.length > 0);
    const panels = [...page.document.querySelectorAll('#matrix > .vpu-panel')];
    const cards = [...page.document.querySelectorAll('#widget-vpus > .widget-vpu')];
    const inside = (el) => records.filter((r) => el.contains(r.target) || r.target === el).length;
    assert.deepStrictEqual(panels.map(inside).map((n) => n > 0), [false, false, true, false], 'panels touched');
    assert.deepStrictEqual(cards.map(inside).map((n) => n > 0), [false, false, true, false], 'widget maps touched');
    // Within the panel only the screen's own group and the head's count of cells and rows changed.
    const group = panels[2].querySelector('g.screen-g');
    const head = panels[2].querySelector('.vpu-head');
    assert.strictEqual(records.filter((r) => panels[2].contains(r.target) && !group.contains(r.target) && !head.contains(r.target)).length, 0);
    // A meter whose width changed is a new bar, which shows its width at once; the others stay.
    const metersAfter = meters();
    assert.deepStrictEqual(metersAfter.map((m, i) => m === metersBefore[i]),
      metersAfter.map((m, i) => m.getAttribute('style') === metersBefore[i].getAttribute('style')));
    assert.ok(metersAfter.some((m, i) => m !== metersBefore[i]), 'some meter changed');
    page.run('liveLink.built = null; liveLink.snapshot = null; liveLink.status = "idle"; liveLink.message = "";');
    assert.deepStrictEqual(shown(page), fresh(JSON.parse(page.run('JSON.stringify(state)'))));
  } finally {
    page.close();
  }
});

test('the reduced case of a stale title: A, B, A, the pointer on the screen, B, then A without it shows A', () => {
  const page = loadPage();
  try {
    const a = rack(page, 1);
    screen(a, { plugs: [0], label: 'Alpha', layers: [layer(a)] });
    const b = JSON.parse(JSON.stringify(a));
    b.screens[0].label = 'Beta';
    const title = () => page.document.querySelector('#matrix g.screen-g circle ~ title').textContent;
    for (const st of [a, b, a]) { install(page, st); page.run('render()'); }
    const hit = page.document.querySelector('#matrix [data-hover-screen]');
    hit.dispatchEvent(new page.window.MouseEvent('pointermove', { bubbles: true, clientX: 20, clientY: 20 }));
    assert.strictEqual(page.document.querySelectorAll('#matrix g.screen-g.glow').length, 1);
    install(page, b);
    page.run('render()');
    assert.strictEqual(title(), 'Beta');
    install(page, a);
    page.run('render()');
    assert.strictEqual(title(), 'Alpha');
    assert.deepStrictEqual(shown(page), fresh(a));
  } finally {
    page.close();
  }
});
