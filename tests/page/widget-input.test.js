'use strict';
// The widget's pointer handling (resize handles first, then a free drag) and the app zoom of the
// normal window (keys, wheel, pinch), locked while the widget is shown.
const test = require('node:test');
const assert = require('node:assert');
const { openWidgetPage } = require('./widget-host');

let w;
test.afterEach(() => { if (w) w.close(); w = null; });

async function openWidget(options) {
  const p = openWidgetPage(options);
  p.showCapacity();
  await p.settle('setWidgetMode(true)');
  return p;
}

function press(p, el, init = {}) {
  const e = new p.window.MouseEvent('mousedown', { button: 0, buttons: 1, bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(e);
  return e;
}

test('a press on a resize handle starts a resize drag in its direction and no window drag', async () => {
  w = await openWidget();
  const directions = ['North', 'NorthEast', 'East', 'SouthEast', 'South', 'SouthWest', 'West', 'NorthWest'];
  let bubbled = 0;
  w.document.addEventListener('mousedown', () => { bubbled++; });
  for (const d of directions) {
    const e = press(w, w.$(`[data-widget-resize="${d}"]`));
    assert.ok(e.defaultPrevented, d);
  }
  await w.clock.tick(0);
  assert.deepStrictEqual(w.host.resizeDrags, directions);
  assert.strictEqual(bubbled, 0, 'the press stops at the shell');
  assert.strictEqual(w.host.calls('start_widget_drag').length, 0);
});

test('a press on the widget starts a window drag unless it lands on a control', async () => {
  w = await openWidget();
  const vpu = w.$('#widget-vpus .widget-vpu');
  const cases = [
    // element, init, drags
    [vpu, {}, true],
    [vpu.querySelector('.widget-map'), {}, true],
    [w.$('.widget-rail'), {}, true],
    [w.$('.widget-card'), {}, true],
    [w.$('#widget-shell'), {}, true],
    [w.$('.widget-exit'), {}, false],
    [w.$('[data-act="widget-view-next"]'), {}, false],
    [vpu, { button: 2, buttons: 2 }, false],
    [vpu, { buttons: 3 }, false],
    [vpu, { button: 1, buttons: 4 }, false],
  ];
  for (const [el, init, drags] of cases) {
    const before = w.host.calls('start_widget_drag').length;
    const e = press(w, el, init);
    await w.clock.tick(0);
    const started = w.host.calls('start_widget_drag').length - before;
    assert.strictEqual(started, drags ? 1 : 0, `${el.className || el.id} ${JSON.stringify(init)}`);
    assert.strictEqual(e.defaultPrevented, false, 'the drag leaves the event alone');
  }
  assert.deepStrictEqual(w.host.resizeDrags, []);

  // Links, fields and editable text inside the shell never start a drag.
  const main = w.$('.widget-main');
  for (const html of ['<a href="#x">x</a>', '<input>', '<select></select>', '<textarea></textarea>', '<span contenteditable="true">x</span>']) {
    main.insertAdjacentHTML('beforeend', html);
    const before = w.host.calls('start_widget_drag').length;
    press(w, main.lastElementChild);
    await w.clock.tick(0);
    assert.strictEqual(w.host.calls('start_widget_drag').length, before, html);
    main.lastElementChild.remove();
  }
});

test('outside widget mode a press does nothing', async () => {
  w = openWidgetPage();
  w.showCapacity();
  press(w, w.$('[data-widget-resize="East"]'));
  press(w, w.$('.widget-card'));
  await w.clock.tick(0);
  assert.deepStrictEqual(w.host.resizeDrags, []);
  assert.strictEqual(w.host.calls('start_widget_drag').length, 0);
});

test('drag and resize failures are console warnings only', async () => {
  w = await openWidget();
  w.host.failures.set('start_widget_drag', 'Tarnwick could not start dragging the widget: no pointer');
  w.host.failures.set('startResizeDragging', 'no grab');
  press(w, w.$('.widget-card'));
  press(w, w.$('[data-widget-resize="South"]'));
  await w.clock.tick(0);
  assert.deepStrictEqual(w.host.warnings.map((a) => [a[0], a[1]]), [
    ['Tarnwick widget drag could not start.', 'Tarnwick could not start dragging the widget: no pointer'],
    ['Tarnwick widget resize could not start.', 'no grab'],
  ]);
  assert.strictEqual(w.run('widgetMode'), true);
});

test('text selection and element dragging that start in the shell are cancelled', async () => {
  w = await openWidget();
  for (const type of ['selectstart', 'dragstart']) {
    const e = new w.window.Event(type, { bubbles: true, cancelable: true });
    w.$('.widget-vpu-name').dispatchEvent(e);
    assert.ok(e.defaultPrevented, type);
    const outside = new w.window.Event(type, { bubbles: true, cancelable: true });
    w.$('#capacity-screen').dispatchEvent(outside);
    assert.ok(!outside.defaultPrevented, `${type} outside the shell`);
  }
});

function key(p, k, init = {}) {
  const e = new p.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ctrlKey: true, ...init });
  p.window.dispatchEvent(e);
  return e;
}

test('zoom keys step through the levels in the normal window', async () => {
  w = openWidgetPage();
  const steps = [
    // key, init, zoom after
    ['=', {}, 1.1],
    ['+', {}, 1.25],
    ['=', { ctrlKey: false, metaKey: true }, 1.5],
    ['-', {}, 1.25],
    ['_', {}, 1.1],
    ['0', {}, 1],
    ['-', {}, 0.9],
    ['-', {}, 0.8],
    ['-', {}, 0.67],
    ['-', {}, 0.5],
    ['-', {}, 0.5],
  ];
  for (const [k, init, zoom] of steps) {
    const e = key(w, k, init);
    assert.ok(e.defaultPrevented, k);
    assert.strictEqual(w.run('appZoom'), zoom, `${k} -> ${zoom}`);
  }
  for (let i = 0; i < 12; i++) key(w, '=');
  assert.strictEqual(w.run('appZoom'), 2);
  await w.clock.tick(0);
  assert.deepStrictEqual(w.host.zooms.slice(0, 11), steps.map((s) => s[2]));
  assert.strictEqual(w.host.zooms[w.host.zooms.length - 1], 2);

  // Not zoom keys: no Ctrl/Cmd, Alt held, another key.
  const before = w.host.zooms.length;
  for (const [k, init] of [['=', { ctrlKey: false }], ['=', { altKey: true }], ['1', {}], ['Escape', {}]]) {
    const e = key(w, k, init);
    assert.ok(!e.defaultPrevented, `${k} ${JSON.stringify(init)}`);
  }
  assert.strictEqual(w.host.zooms.length, before);
});

test('the zoom starts from the level nearest to the app zoom, the lower one on a tie', () => {
  w = openWidgetPage();
  const cases = [
    // appZoom, direction, result
    [1.05, 1, 1.1], // tie between 1 and 1.1: from 1
    [1.05, -1, 0.9],
    [1.3, 1, 1.5],
    [0.1, -1, 0.5],
    [7, 1, 2],
    [1.7, -1, 1.5],
  ];
  for (const [zoom, direction, result] of cases) {
    w.run(`appZoom = ${zoom}; nudgeAppZoom(${direction});`);
    assert.strictEqual(w.run('appZoom'), result, `${zoom} ${direction}`);
  }
});

test('in widget mode the zoom keys, wheel and pinch are swallowed and change nothing', async () => {
  w = openWidgetPage();
  key(w, '=');
  w.showCapacity();
  await w.settle('setWidgetMode(true)');
  const zooms = w.host.zooms.length;
  const width = w.window.innerWidth;
  for (const k of ['=', '+', '-', '_', '0']) {
    const e = key(w, k);
    assert.ok(e.defaultPrevented, k);
  }
  const wheel = new w.window.WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
  w.window.dispatchEvent(wheel);
  assert.ok(wheel.defaultPrevented);
  for (const type of ['gesturestart', 'gesturechange', 'gestureend']) {
    const e = new w.window.Event(type, { bubbles: true, cancelable: true });
    w.window.dispatchEvent(e);
    assert.ok(e.defaultPrevented, type);
  }
  w.run('nudgeAppZoom(1); resetAppZoom();');
  await w.clock.tick(0);
  assert.strictEqual(w.host.zooms.length, zooms);
  assert.strictEqual(w.run('appZoom'), 1.1, 'the app zoom is kept for the normal window');
  assert.strictEqual(w.window.innerWidth, width);

  // Back in the normal window pinch gestures are left to the webview.
  await w.settle('setWidgetMode(false)');
  assert.strictEqual(w.host.zooms[w.host.zooms.length - 1], 1.1);
  const pinch = new w.window.Event('gesturechange', { bubbles: true, cancelable: true });
  w.window.dispatchEvent(pinch);
  assert.ok(!pinch.defaultPrevented);
});

test('a stream of wheel events zooms at most one level per 70 ms', async () => {
  w = openWidgetPage();
  await w.clock.tick(1000);
  const levels = [];
  // One event every 10 ms for 300 ms, zooming in.
  for (let t = 0; t < 300; t += 10) {
    const e = new w.window.WheelEvent('wheel', { deltaY: -3, ctrlKey: true, bubbles: true, cancelable: true });
    w.window.dispatchEvent(e);
    assert.ok(e.defaultPrevented);
    levels.push(w.run('appZoom'));
    await w.clock.tick(10);
  }
  const changes = levels.filter((z, i) => i > 0 && z !== levels[i - 1]).length + 1;
  assert.strictEqual(changes, 5, `steps at 0, 70, 140, 210, 280 ms: ${levels.join(' ')}`);
  assert.strictEqual(w.run('appZoom'), 2);
  // A positive delta zooms out; without Ctrl or Cmd the wheel is left alone.
  await w.clock.tick(100);
  w.window.dispatchEvent(new w.window.WheelEvent('wheel', { deltaY: 5, metaKey: true, bubbles: true, cancelable: true }));
  assert.strictEqual(w.run('appZoom'), 1.75);
  const plain = new w.window.WheelEvent('wheel', { deltaY: 5, bubbles: true, cancelable: true });
  w.window.dispatchEvent(plain);
  assert.ok(!plain.defaultPrevented);
  assert.strictEqual(w.run('appZoom'), 1.75);
});

test('without the host the zoom keys and wheel go to the webview', () => {
  w = openWidgetPage({ native: false });
  const e = key(w, '=');
  assert.ok(!e.defaultPrevented);
  const wheel = new w.window.WheelEvent('wheel', { deltaY: -1, ctrlKey: true, bubbles: true, cancelable: true });
  w.window.dispatchEvent(wheel);
  assert.ok(!wheel.defaultPrevented);
  assert.strictEqual(w.run('appZoom'), 1);
});

test('zoom failures are console warnings', async () => {
  w = openWidgetPage();
  w.host.zoomFailure = 'no webview';
  key(w, '=');
  key(w, '0');
  await w.clock.tick(0);
  assert.deepStrictEqual(w.host.warnings.map((a) => [a[0], a[1]]), [
    ['Tarnwick could not change zoom.', 'no webview'],
    ['Tarnwick could not reset zoom.', 'no webview'],
  ]);
  assert.strictEqual(w.run('appZoom'), 1);
});

test('zoom keys are caught before the page\'s other key handling', () => {
  w = openWidgetPage();
  let seen = 0;
  w.document.addEventListener('keydown', () => { seen++; });
  w.document.getElementById('lp-address').dispatchEvent(
    new w.window.KeyboardEvent('keydown', { key: '=', ctrlKey: true, bubbles: true, cancelable: true }));
  assert.strictEqual(seen, 0);
  assert.strictEqual(w.run('appZoom'), 1.1);
});
