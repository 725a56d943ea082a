'use strict';
// Widget mode on the page: window sizes, placement, entering and leaving, the resize queue, the fit
// to the viewport and the widget's own redraw, against a fake host that plays the window.
const test = require('node:test');
const assert = require('node:assert');
const { openWidgetPage, NORMAL } = require('./widget-host');
const { loadPage } = require('./harness');
const { rack, layer, screen } = require('./view-fixtures');
const { openLivePage, TPP } = require('./live-fake-host');

let w;
test.afterEach(() => { if (w) w.close(); w = null; });

function twoVpuState(page) {
  const st = rack(page, 2);
  screen(st, { plugs: [0], label: 'Main', layers: [layer(st), layer(st, { mode: 'split' })] });
  return st;
}

test('window size of each view for every VPU count', () => {
  const page = loadPage();
  const size = (args) => JSON.parse(page.run(`JSON.stringify(widgetWindowSize(${args}))`));
  try {
    const cases = [
      // vpus, grid, capacity
      [1, 200, 506],
      [2, 353, 506],
      [3, 506, 506],
      [4, 659, 659],
      [0, 200, 506],
      [5, 659, 659],
      [12, 659, 659],
      [-3, 200, 506],
      [NaN, 200, 506],
      ['2', 353, 506],
      ['many', 200, 506],
    ];
    for (const [vpus, grid, capacity] of cases) {
      const arg = typeof vpus === 'string' ? JSON.stringify(vpus) : String(vpus);
      assert.deepStrictEqual(size(`'grid', ${arg}`), { width: grid, height: 190 }, `grid, ${vpus}`);
      assert.deepStrictEqual(size(`'capacity', ${arg}`), { width: capacity, height: 190 }, `capacity, ${vpus}`);
    }
    // The defaults are the current view and the planner's VPU count.
    page.run('state.vpus = 3; widgetView = "grid";');
    assert.deepStrictEqual(size(''), { width: 506, height: 190 });
    page.run('state.vpus = 4; widgetView = "capacity";');
    assert.deepStrictEqual(size(''), { width: 659, height: 190 });
  } finally {
    page.close();
  }
});

test('entering places the widget at the bottom-right of the available area, with the fallbacks', async () => {
  const cases = [
    { screen: { availLeft: 0, availTop: 25, availWidth: 1440, availHeight: 875, width: 1440, height: 900 }, x: 1071, y: 694 },
    // A second monitor to the left and a panel on top.
    { screen: { availLeft: -1920, availTop: 40, availWidth: 1920, availHeight: 1040, width: 1920, height: 1080 }, x: -369, y: 874 },
    // No available area: the full screen size.
    { screen: { availWidth: 0, availHeight: 0, width: 1280, height: 800 }, x: 911, y: 594 },
    // Nothing known at all: the widget's own size, so its corner sits 16 px out at the top-left.
    { screen: { availWidth: 0, availHeight: 0, width: 0, height: 0 }, x: -16, y: -16 },
    // Fractions round to the nearest integer, halves upward.
    { screen: { availLeft: 0.5, availTop: 0.5, availWidth: 1440, availHeight: 875 }, x: 1072, y: 670 },
  ];
  for (const c of cases) {
    const p = openWidgetPage({ screen: c.screen });
    try {
      p.showCapacity(twoVpuState(p.page));
      await p.settle('setWidgetMode(true)');
      const [call] = p.host.calls('set_widget_mode');
      assert.deepStrictEqual(call.args, { enabled: true, x: c.x, y: c.y, width: 353, height: 190 }, JSON.stringify(c.screen));
    } finally {
      p.close();
    }
  }
});

test('entering: zoom 1 first, then the widget DOM and a redraw, then the native command; leaving in reverse', async () => {
  w = openWidgetPage({ screen: { availWidth: 1440, availHeight: 875, availTop: 25 } });
  w.showCapacity(twoVpuState(w.page));
  w.run('appZoom = 1.25');
  w.host.commandMs = 30;
  const entering = w.settle('setWidgetMode(true)');
  await w.clock.tick(1);
  // The webview zoom is awaited before anything changes on the page.
  assert.deepStrictEqual(w.host.zooms, [1]);
  assert.strictEqual(w.run('widgetMode'), false);
  await entering;
  const [enter] = w.host.calls('set_widget_mode');
  assert.strictEqual(enter.widgetMode, true, 'the widget is shown before the window changes');
  assert.strictEqual(w.run('widgetMode'), true);
  assert.strictEqual(w.run('widgetTransition'), false);
  assert.ok(w.document.body.classList.contains('widget-mode'));
  assert.strictEqual(w.$('#widget-shell').hidden, false);
  assert.strictEqual(w.$('#widget-enter').getAttribute('aria-pressed'), 'true');
  assert.strictEqual(w.document.querySelectorAll('#widget-vpus .widget-vpu').length, 2);

  await w.settle('setWidgetMode(false)');
  const [, leave] = w.host.calls('set_widget_mode');
  assert.deepStrictEqual(leave.args, { enabled: false, x: 1071, y: 694, width: 353, height: 190 });
  assert.strictEqual(leave.widgetMode, true, 'the widget stays shown until the window is back');
  assert.deepStrictEqual(w.host.zooms, [1, 1.25], 'leaving gives the normal window its app zoom back');
  assert.strictEqual(w.run('widgetMode'), false);
  assert.ok(!w.document.body.classList.contains('widget-mode'));
  assert.strictEqual(w.$('#widget-shell').hidden, true);
  assert.strictEqual(w.$('#widget-enter').getAttribute('aria-pressed'), 'false');
  assert.strictEqual(w.run('appZoom'), 1.25);
});

test('switches that must do nothing', async () => {
  w = openWidgetPage();
  // Connection view: no entry.
  await w.settle('setWidgetMode(true)');
  assert.strictEqual(w.run('widgetMode'), false);
  // Not shown: no leave.
  w.showCapacity();
  await w.settle('setWidgetMode(false)');
  assert.strictEqual(w.host.invocations.length, 0);
  assert.deepStrictEqual(w.host.zooms, []);

  // While a switch is under way, further switches (buttons, Escape) do nothing.
  w.host.commandMs = 50;
  const entering = w.settle('setWidgetMode(true)');
  await w.clock.tick(1);
  assert.strictEqual(w.run('widgetTransition'), true);
  w.run('setWidgetMode(true); setWidgetMode(false);');
  w.window.dispatchEvent(new w.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await entering;
  assert.strictEqual(w.host.calls('set_widget_mode').length, 1);
  assert.strictEqual(w.run('widgetMode'), true);

  // Already shown: no second entry.
  await w.settle('setWidgetMode(true)');
  assert.strictEqual(w.host.calls('set_widget_mode').length, 1);
});

test('the buttons and Escape switch in and out; the view switch buttons alternate the views', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  w.$('#widget-enter').click();
  await w.clock.tick(50);
  assert.strictEqual(w.run('widgetMode'), true);
  for (const act of ['widget-view-next', 'widget-view-prev']) {
    const button = w.$(`.widget-rail button[data-act="${act}"]`);
    button.click();
    await w.clock.tick(50);
    assert.strictEqual(w.run('widgetView'), 'capacity');
    button.click();
    await w.clock.tick(50);
    assert.strictEqual(w.run('widgetView'), 'grid');
  }
  w.$('.widget-exit').click();
  await w.clock.tick(50);
  assert.strictEqual(w.run('widgetMode'), false);

  w.$('#widget-enter').click();
  await w.clock.tick(50);
  w.document.body.dispatchEvent(new w.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await w.clock.tick(50);
  assert.strictEqual(w.run('widgetMode'), false);
  assert.deepStrictEqual(w.host.calls('set_widget_mode').map((c) => c.args.enabled), [true, false, true, false]);
});

test('a failed switch leaves the page in its former mode and says why', async () => {
  const cases = [
    { failure: 'Tarnwick could not update the widget window: no display', text: 'Tarnwick could not update the widget window: no display' },
    { failure: '', text: 'Widget mode is unavailable.' },
  ];
  for (const c of cases) {
    const p = openWidgetPage();
    try {
      p.showCapacity(twoVpuState(p.page));
      p.run('appZoom = 1.25');
      p.host.failures.set('set_widget_mode', c.failure);
      await p.settle('setWidgetMode(true)');
      await p.clock.tick(20);
      assert.strictEqual(p.run('widgetMode'), false);
      assert.strictEqual(p.run('widgetTransition'), false);
      assert.strictEqual(p.$('#widget-shell').hidden, true);
      assert.ok(!p.document.body.classList.contains('widget-mode'));
      assert.deepStrictEqual(p.host.zooms, [1, 1.25], 'a failed entry returns to the app zoom');
      assert.deepStrictEqual(p.host.alerts, [`Tarnwick could not enter widget mode.\n\n${c.text}`]);

      // Leaving fails the other way round: the widget stays.
      p.host.failures.delete('set_widget_mode');
      await p.settle('setWidgetMode(true)');
      p.host.failures.set('set_widget_mode', c.failure);
      await p.settle('setWidgetMode(false)');
      assert.strictEqual(p.run('widgetMode'), true);
      assert.strictEqual(p.$('#widget-shell').hidden, false);
      assert.strictEqual(p.host.alerts[1], `Tarnwick could not leave widget mode.\n\n${c.text}`);
      assert.deepStrictEqual(p.host.zooms, [1, 1.25, 1], 'a failed leave keeps the widget at zoom 1');
    } finally {
      p.close();
    }
  }
});

test('a failure that is no sentence is told by its message, else as unavailable', () => {
  // The host's bridge rejects with sentences; anything else that fails (a throw in the page's own
  // call) may come as an error object.
  const p = openWidgetPage();
  for (const [failure, text] of [['{ message: "bridge gone" }', 'bridge gone'], ['{}', 'Widget mode is unavailable.'],
    ['null', 'Widget mode is unavailable.'], ['new Error("lost")', 'lost'], ['42', '42']]) {
    assert.strictEqual(p.run(`widgetFailureText(${failure})`), text, failure);
  }
  p.close();
});

test('a failing zoom on entry fails the entry', async () => {
  w = openWidgetPage();
  w.showCapacity();
  w.host.zoomFailure = 'zoom refused';
  await w.settle('setWidgetMode(true)');
  await w.clock.tick(20);
  assert.strictEqual(w.run('widgetMode'), false);
  assert.strictEqual(w.host.calls('set_widget_mode').length, 0);
  assert.deepStrictEqual(w.host.alerts, ['Tarnwick could not enter widget mode.\n\nzoom refused']);
});

test('without the host the widget is only a change of the page', async () => {
  w = openWidgetPage({ native: false });
  w.showCapacity(twoVpuState(w.page));
  assert.strictEqual(w.run('hasNativeWidgetBridge()'), false);
  await w.settle('setWidgetMode(true)');
  assert.strictEqual(w.run('widgetMode'), true);
  await w.settle("setWidgetView('capacity')");
  assert.strictEqual(w.$('#widget-overview').hidden, false);
  await w.settle('setWidgetMode(false)');
  assert.strictEqual(w.run('widgetMode'), false);
  assert.strictEqual(w.host.invocations.length, 0);
  assert.deepStrictEqual(w.host.alerts, []);
});

test('six view switches at once reach the window as one resize to the last view', async () => {
  for (const last of ['grid', 'capacity']) {
    const p = openWidgetPage();
    try {
      p.showCapacity(twoVpuState(p.page));
      await p.settle('setWidgetMode(true)');
      p.host.commandMs = 5;
      const views = last === 'grid'
        ? ['capacity', 'grid', 'capacity', 'grid', 'capacity', 'grid']
        : ['grid', 'capacity', 'grid', 'capacity', 'grid', 'capacity'];
      await p.settle(`Promise.all(${JSON.stringify(views)}.map((v) => setWidgetView(v)))`);
      const resizes = p.host.calls('resize_widget');
      const size = last === 'grid' ? { width: 353, height: 190 } : { width: 506, height: 190 };
      assert.deepStrictEqual(resizes.map((c) => c.args), [size], last);
      assert.deepStrictEqual([p.window.innerWidth, p.window.innerHeight], [size.width, size.height]);
      assert.strictEqual(p.run('widgetView'), last);
    } finally {
      p.close();
    }
  }
});

test('a resize whose viewport does not arrive is asked for once more, and the queue goes on', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  await w.settle('setWidgetMode(true)');

  // The window never takes the size: one repeat after 900 ms, then the task gives up.
  w.host.resizeMode = 'never';
  const t0 = w.clock.now;
  await w.settle("setWidgetView('capacity')");
  const resizes = w.host.calls('resize_widget');
  assert.deepStrictEqual(resizes.map((c) => c.args), [{ width: 506, height: 190 }, { width: 506, height: 190 }]);
  assert.ok(resizes[1].at - t0 >= 900 && resizes[1].at - t0 < 1000, `repeat after ${resizes[1].at - t0} ms`);

  // A window that answers late but within 900 ms is not asked twice.
  w.host.resizeMode = 'late';
  w.host.lateMs = 300;
  await w.settle("setWidgetView('grid')");
  assert.strictEqual(w.host.calls('resize_widget').length, 3);
  assert.strictEqual(w.window.innerWidth, 353);

  // A failing resize warns, and the next request still runs.
  w.host.resizeMode = 'now';
  w.host.failures.set('resize_widget', 'Tarnwick could not resize the widget window: gone');
  await w.settle("setWidgetView('capacity')");
  assert.strictEqual(w.host.warnings.length, 1);
  assert.strictEqual(w.host.warnings[0][0], 'Tarnwick widget could not resize for this view.');
  assert.strictEqual(w.host.warnings[0][1], 'Tarnwick could not resize the widget window: gone');
  w.host.failures.delete('resize_widget');
  await w.settle("setWidgetView('grid')");
  assert.strictEqual(w.host.calls('resize_widget').length, 5);
  assert.strictEqual(w.window.innerWidth, 353);
});

test('outside widget mode a view switch redraws but resizes nothing; leaving waits for the queue', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  await w.settle("setWidgetView('capacity')");
  assert.strictEqual(w.host.calls('resize_widget').length, 0);
  assert.strictEqual(w.$('#widget-overview').hidden, false);
  assert.strictEqual(w.$('#widget-vpus').hidden, true);

  // The view survives leaving: entering again opens it at its size.
  await w.settle('setWidgetMode(true)');
  assert.strictEqual(w.host.calls('set_widget_mode')[0].args.width, 506);

  w.host.resizeMode = 'late';
  w.host.lateMs = 200;
  w.run("setWidgetView('grid')");
  await w.settle('setWidgetMode(false)');
  const order = w.host.invocations.map((c) => `${c.command}:${c.args && c.args.enabled}`);
  assert.deepStrictEqual(order, ['set_widget_mode:true', 'resize_widget:undefined', 'set_widget_mode:false']);
  const resizeAt = w.host.calls('resize_widget')[0].at;
  assert.ok(w.host.calls('set_widget_mode')[1].at >= resizeAt + 200, 'the leave waits for the viewport of the queued resize');
});

test('a resize overtaken by a newer view switch ends when its call answers: no wait for its size, no repeat', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  await w.settle('setWidgetMode(true)');
  // The window keeps the grid size it opened with and takes no other; each command takes 20 ms.
  w.host.resizeMode = 'never';
  w.host.commandMs = 20;
  const t0 = w.clock.now;
  const first = w.run("setWidgetView('capacity')");
  await w.clock.tick(5);
  const second = w.run("setWidgetView('grid')");
  let done = false;
  Promise.all([first, second]).then(() => { done = true; });
  for (let i = 0; i < 400 && !done; i++) await w.clock.tick(10);
  assert.ok(done);
  const resizes = w.host.calls('resize_widget');
  assert.deepStrictEqual(resizes.map((c) => c.args.width), [506, 353], 'the stale size is sent once');
  assert.strictEqual(resizes[1].at - t0, 20, 'the newest follows as soon as the stale call answers');
});

test('leaving waits until the resize queue has run out, also for resizes queued while it waits', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  await w.settle('setWidgetMode(true)');
  w.host.resizeMode = 'late';
  w.host.lateMs = 200;
  w.run("setWidgetView('capacity')");
  const leaving = w.run('setWidgetMode(false)');
  await w.clock.tick(50);
  // A view switch while the leave waits for the first resize.
  w.run("setWidgetView('grid')");
  let left = false;
  leaving.then(() => { left = true; });
  for (let i = 0; i < 300 && !left; i++) await w.clock.tick(10);
  assert.ok(left);
  const order = w.host.invocations.map((c) => `${c.command}:${c.args && (c.args.enabled === undefined ? c.args.width : c.args.enabled)}`);
  assert.deepStrictEqual(order, ['set_widget_mode:true', 'resize_widget:506', 'resize_widget:353', 'set_widget_mode:false']);
  const [, queued] = w.host.calls('resize_widget');
  const restore = w.host.calls('set_widget_mode')[1];
  assert.ok(restore.at >= queued.at + 200, 'the window is restored once the queued resize has its viewport');
  assert.ok(queued.widgetMode, 'the queued resize ran while the widget was still shown');
  assert.strictEqual(w.run('widgetMode'), false);
});

test('the fit scales the card to the viewport within 0.2 and 2', async () => {
  w = openWidgetPage();
  w.showCapacity(twoVpuState(w.page));
  await w.settle('setWidgetMode(true)');
  const cases = [
    [353, 190, 1],
    [414, 240, Math.min(2, 402 / 341, 228 / 178)],
    [1000, 1000, 2],
    [60, 40, 0.2],
    [800, 178, 166 / 178],
  ];
  const card = w.$('.widget-card');
  for (const [width, height, scale] of cases) {
    w.window.innerWidth = width;
    w.window.innerHeight = height;
    w.window.dispatchEvent(new w.window.Event('resize'));
    await w.clock.tick(20);
    assert.strictEqual(card.style.getPropertyValue('--widget-base-width'), '341px');
    assert.ok(Math.abs(Number(card.style.getPropertyValue('--widget-fit')) - scale) < 1e-9, `${width} × ${height}`);
  }
  // A burst of resizes keeps a single frame pending.
  for (let i = 0; i < 5; i++) w.window.dispatchEvent(new w.window.Event('resize'));
  assert.strictEqual(w.clock.pending('frame').length, 1);
  // The capacity view's base is its own size.
  w.window.innerWidth = 506;
  w.window.innerHeight = 190;
  await w.settle("setWidgetView('capacity')");
  await w.clock.tick(20);
  assert.strictEqual(card.style.getPropertyValue('--widget-base-width'), '494px');
  assert.strictEqual(card.style.getPropertyValue('--widget-fit'), '1');
});

test('a view switch gives the card its new base width at once, before the window or a frame', async () => {
  w = openWidgetPage();
  w.showCapacity();
  await w.settle('setWidgetMode(true)');
  const card = w.$('.widget-card');
  assert.strictEqual(card.style.getPropertyValue('--widget-base-width'), '188px');
  // What measures the widget right after the window has arrived must see the new view laid out.
  w.host.resizeMode = 'never';
  w.run("setWidgetView('capacity')");
  assert.strictEqual(card.style.getPropertyValue('--widget-base-width'), '494px');
  assert.strictEqual(Number(card.style.getPropertyValue('--widget-fit')), 188 / 494);
});

test('waitForWidgetViewport answers within 2 px, by the deadline at the latest', async () => {
  w = openWidgetPage();
  w.window.innerWidth = 351;
  w.window.innerHeight = 192;
  assert.strictEqual(await w.settle('waitForWidgetViewport(353, 190)'), true);
  w.window.innerWidth = 350;
  const t0 = w.clock.now;
  assert.strictEqual(await w.settle('waitForWidgetViewport(353, 190, 300)'), false);
  assert.ok(w.clock.now - t0 >= 300);
  // Arriving late but before the deadline.
  w.window.setTimeout(() => { w.window.innerWidth = 353; }, 100);
  assert.strictEqual(await w.settle('waitForWidgetViewport(353, 190, 300)'), true);
});

test('renderWidget: one card per VPU with its count, the view shown, the offline state', () => {
  w = openWidgetPage();
  const st = rack(w.page, 3);
  screen(st, { plugs: [0, 1], layers: [layer(st), layer(st, { mode: 'split' })] });
  w.showCapacity(st);
  const vpus = w.$('#widget-vpus');
  const cards = [...vpus.querySelectorAll(':scope > article.widget-vpu')];
  assert.strictEqual(cards.length, 3);
  assert.strictEqual(vpus.style.gridTemplateColumns, 'repeat(3, minmax(0, 1fr))');
  assert.deepStrictEqual(cards.map((c) => c.querySelector('.widget-vpu-name').textContent), ['VPU 1', 'VPU 2', 'VPU 3']);
  // Two links, each with a mix layer (two half-rows) and a split half-row plus its waste: 4 cells on VPU 1.
  assert.deepStrictEqual(cards.map((c) => c.querySelector('.widget-vpu-count').textContent), ['4 / 64', '0 / 64', '0 / 64']);
  assert.strictEqual(cards[0].querySelector('.widget-vpu-count small').textContent, ' / 64');
  assert.ok(cards.every((c) => c.querySelector('.widget-vpu-head + svg.widget-map')));
  for (const c of cards) {
    for (const el of [c, c.querySelector('.widget-vpu-head'), ...c.querySelectorAll('.widget-vpu-head > span')]) {
      assert.ok(el.hasAttribute('data-tarnwick-drag-region'), el.className);
    }
  }
  assert.strictEqual(w.run('widgetLayout') !== null, true);

  // Not connected: the offline overlay and class.
  const card = w.$('.widget-card');
  assert.ok(card.classList.contains('offline'));
  assert.strictEqual(w.$('#widget-offline').hidden, false);
  assert.strictEqual(w.$('#widget-offline').textContent, 'Connection offline');
  w.run("liveLink.status = 'ready'; render();");
  assert.ok(!card.classList.contains('offline'));
  assert.strictEqual(w.$('#widget-offline').hidden, true);
  for (const status of ['idle', 'busy', 'error']) {
    w.run(`liveLink.status = '${status}'; renderWidget(computeLayout(state));`);
    assert.ok(card.classList.contains('offline'), status);
  }

  // Both views are rebuilt; only one shows.
  assert.strictEqual(card.getAttribute('data-widget-view'), 'grid');
  assert.strictEqual(vpus.hidden, false);
  assert.strictEqual(w.$('#widget-overview').hidden, true);
  assert.ok(w.$('#widget-overview .widget-resource-chart'));
  w.run("setWidgetView('capacity')");
  assert.strictEqual(card.getAttribute('data-widget-view'), 'capacity');
  assert.strictEqual(vpus.hidden, true);
  assert.strictEqual(w.$('#widget-overview').hidden, false);

  // No VPU: no card, still one column.
  w.run("widgetView = 'grid'; state.vpus = 0; render();");
  assert.strictEqual(vpus.querySelectorAll('.widget-vpu').length, 0);
  assert.strictEqual(vpus.style.gridTemplateColumns, 'repeat(1, minmax(0, 1fr))');
});

test('a view switch before any redraw runs a full render', () => {
  const page = loadPage();
  try {
    // Forget the layout that the boot's own render left.
    page.run('widgetLayout = null; var renders = 0; const original = render; render = () => { renders++; original(); };');
    page.run("setWidgetView('capacity')");
    assert.strictEqual(page.run('renders'), 1);
    page.run("setWidgetView('grid')");
    assert.strictEqual(page.run('renders'), 1, 'with a layout held only the widget is redrawn');
    assert.strictEqual(page.run('widgetView'), 'grid');
    page.run("setWidgetView('anything')");
    assert.strictEqual(page.run('widgetView'), 'grid');
  } finally {
    page.close();
  }
});

test('widget markup: card, views, rail, offline note and the eight resize handles', () => {
  const page = loadPage();
  try {
    const doc = page.document;
    const shell = doc.getElementById('widget-shell');
    assert.strictEqual(shell.getAttribute('aria-label'), 'VPU occupancy widget');
    assert.ok(shell.hidden);
    const card = shell.querySelector(':scope > .widget-card');
    const main = card.querySelector(':scope > .widget-main');
    const rail = card.querySelector(':scope > aside.widget-rail');
    assert.strictEqual(rail.getAttribute('aria-label'), 'Widget controls');
    assert.ok(main.querySelector(':scope > #widget-vpus.widget-vpus'));
    const overview = main.querySelector(':scope > section#widget-overview.widget-overview');
    assert.strictEqual(overview.getAttribute('aria-label'), 'Master capacity overview');
    assert.ok(overview.hidden);
    for (const el of [shell, card, main, doc.getElementById('widget-vpus'), overview, rail]) {
      assert.strictEqual(el.getAttribute('data-tarnwick-drag-region'), '', el.className || el.id);
    }
    const exit = rail.querySelector(':scope > button.widget-exit');
    assert.deepStrictEqual([exit.dataset.act, exit.title, exit.getAttribute('aria-label'), exit.textContent],
      ['widget-exit', 'Open full view', 'Open full Tarnwick view', '↗']);
    const viewSwitch = rail.querySelector(':scope > .widget-view-switch');
    assert.strictEqual(viewSwitch.getAttribute('aria-label'), 'Change widget view');
    assert.deepStrictEqual([...viewSwitch.querySelectorAll('button')].map((b) => [b.dataset.act, b.title, b.getAttribute('aria-label'), b.textContent]), [
      ['widget-view-prev', 'Previous widget view', 'Previous widget view', '‹'],
      ['widget-view-next', 'Next widget view', 'Next widget view', '›'],
    ]);
    const offline = card.querySelector(':scope > #widget-offline.widget-offline');
    assert.deepStrictEqual([offline.getAttribute('role'), offline.getAttribute('aria-live')], ['status', 'polite']);
    assert.strictEqual(offline.querySelector('span').textContent, 'Connection offline');
    const handles = [...shell.querySelectorAll(':scope > i.widget-resize-edge')];
    assert.deepStrictEqual(handles.map((h) => [h.className, h.getAttribute('data-widget-resize'), h.getAttribute('aria-hidden'), h.childNodes.length]), [
      ['widget-resize-edge n', 'North', 'true', 0],
      ['widget-resize-edge ne', 'NorthEast', 'true', 0],
      ['widget-resize-edge e', 'East', 'true', 0],
      ['widget-resize-edge se', 'SouthEast', 'true', 0],
      ['widget-resize-edge s', 'South', 'true', 0],
      ['widget-resize-edge sw', 'SouthWest', 'true', 0],
      ['widget-resize-edge w', 'West', 'true', 0],
      ['widget-resize-edge nw', 'NorthWest', 'true', 0],
    ]);
    assert.strictEqual(card.nextElementSibling, handles[0]);
  } finally {
    page.close();
  }
});

test('the normal window size is what the fake host restores', async () => {
  w = openWidgetPage();
  w.showCapacity();
  await w.settle('setWidgetMode(true)');
  assert.deepStrictEqual([w.window.innerWidth, w.window.innerHeight], [200, 190]);
  await w.settle('setWidgetMode(false)');
  assert.deepStrictEqual([w.window.innerWidth, w.window.innerHeight], [NORMAL.width, NORMAL.height]);
});

// The link status changes without a full redraw when the socket drops or a re-read fails; the widget
// must still turn orange, and back once the link is up again with an unchanged state.
test('the offline state follows the link without a full redraw', async () => {
  const t = openLivePage();
  try {
    await t.connect();
    const shown = () => [t.link().status, t.page.document.querySelector('.widget-card').classList.contains('offline'), t.$('widget-offline').hidden];
    const steps = [
      ['connected', async () => {}, ['ready', false, true]],
      ['socket lost', async () => { t.host.close(1, 'gone'); await t.clock.tick(20); }, ['error', true, false]],
      ['socket back', async () => { await t.clock.tick(1600); }, ['ready', false, true]],
      ['re-read fails', async () => {
        t.device.failNext.set(`${TPP}/screens`, { status: 500, body: '' });
        t.run('scheduleLiveRefresh(true)');
        await t.clock.tick(400);
      }, ['error', true, false]],
      ['re-read succeeds', async () => { t.run('scheduleLiveRefresh(true)'); await t.clock.tick(400); }, ['ready', false, true]],
    ];
    for (const [name, step, expected] of steps) {
      await step();
      assert.deepStrictEqual(shown(), expected, name);
    }
  } finally {
    t.close();
  }
});
