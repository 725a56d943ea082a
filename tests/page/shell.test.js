'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { loadPage } = require('./harness');
const { rack, layer, screen, install } = require('./view-fixtures');

let page;
test.beforeEach(() => { page = loadPage(); });
test.afterEach(() => page.close());

test('after boot the Connection view shows and the blank state is drawn behind the hidden Capacity view', () => {
  const doc = page.document;
  assert.strictEqual(page.run('appView'), 'connect');
  assert.strictEqual(doc.body.getAttribute('data-view'), 'connect');
  assert.strictEqual(doc.getElementById('connection-screen').hidden, false);
  assert.strictEqual(doc.getElementById('capacity-screen').hidden, true);
  assert.strictEqual(doc.getElementById('widget-shell').hidden, true);
  assert.strictEqual(doc.getElementById('tip').style.display, 'none');
  const panels = doc.querySelectorAll('#matrix > .vpu-panel');
  assert.strictEqual(panels.length, 1);
  assert.strictEqual(panels[0].querySelectorAll('g.screen-g').length, 0);
  assert.strictEqual(doc.getElementById('matrix').className, 'vpu-grid single');
  assert.strictEqual(doc.getElementById('empty-note').hidden, false);
  assert.strictEqual(doc.querySelectorAll('#stats > .stat').length, 6);
});

test('the page structure: head, header, step line, the two views, widget shell, tip, script last', () => {
  const doc = page.document;
  assert.strictEqual(doc.documentElement.lang, 'en');
  assert.strictEqual(doc.title, 'Tarnwick');
  assert.strictEqual(doc.querySelector('meta[name="viewport"]').content, 'width=device-width, initial-scale=1.0');
  assert.strictEqual(doc.querySelector('link[rel="icon"]').getAttribute('href'), 'favicon.png');
  assert.strictEqual(doc.querySelector('link[rel="icon"]').type, 'image/png');
  assert.strictEqual(doc.querySelector('style').getAttribute('nonce'), '__TARNWICK_STYLE_NONCE__');

  const kids = [...doc.body.children].map((e) => e.id || e.tagName.toLowerCase() + (e.className ? '.' + e.className : ''));
  assert.deepStrictEqual(kids, ['header', 'div.step-line', 'main.wrap', 'widget-shell', 'tip', 'script']);
  assert.strictEqual(doc.querySelector('header > .head-text > h1').textContent, 'Tarnwick');
  const steps = doc.querySelector('.step-line');
  assert.strictEqual(steps.getAttribute('aria-label'), 'App steps');
  assert.deepStrictEqual([...steps.children].map((e) => `${e.className}:${e.textContent}`),
    ['step-pill step-connect:1Connection', 'step-rule:', 'step-pill step-capacity:2Capacity']);

  const views = [...doc.querySelectorAll('main.wrap > section.app-screen')].map((e) => e.id);
  assert.deepStrictEqual(views, ['connection-screen', 'capacity-screen']);
  assert.ok(doc.getElementById('connection-screen').classList.contains('connection-shell'));
  assert.ok(doc.querySelector('#connection-screen > .card.connection-card #lp-connect'));

  const head = doc.querySelector('#capacity-screen .capacity-head');
  assert.deepStrictEqual([...head.children].map((e) => e.id || `${e.tagName.toLowerCase()}.${e.className}`),
    ['h2.', 'pip-live', 'capacity-connection', 'span.spacer', 'widget-enter', 'button.ghost']);
  assert.strictEqual(head.querySelector('h2').textContent, 'Live capacity');
  const pip = doc.getElementById('pip-live');
  assert.ok(pip.classList.contains('count-pip') && pip.classList.contains('live-pip'));
  assert.strictEqual(doc.getElementById('capacity-connection').className, 'capacity-identity');
  const [enter, change] = head.querySelectorAll('button');
  assert.deepStrictEqual([enter.className, enter.textContent, enter.dataset.act], ['ghost', 'Widget mode', 'widget-enter']);
  assert.deepStrictEqual([change.className, change.textContent, change.dataset.act], ['ghost', 'Connection', 'lp-change']);
  // Notes and statistics stand in the head's card, below it.
  assert.strictEqual(head.nextElementSibling.id, 'capacity-warnings');
  assert.strictEqual(doc.getElementById('capacity-warnings').className, 'live-warnings capacity-warnings');
  assert.strictEqual(doc.getElementById('stats').parentElement, head.parentElement);
  const matrixCard = doc.getElementById('matrix').parentElement;
  assert.deepStrictEqual([...matrixCard.children].map((e) => e.id || e.tagName.toLowerCase()), ['h2', 'matrix', 'empty-note']);
  assert.strictEqual(matrixCard.querySelector('h2').textContent, 'Capacity Matrix');
  // The connection card and the widget are filled in their own places.
  const comments = (el) => [...el.childNodes].filter((n) => n.nodeType === 8).map((n) => n.data.trim());
  assert.ok(comments(doc.querySelector('.connection-card')).includes('==== markup: connection card ===='));
  assert.ok(comments(doc.getElementById('widget-shell')).includes('==== markup: widget ===='));
});

test('setAppView shows the Capacity view only for exactly "capacity"', () => {
  const cases = [
    ['capacity', 'capacity'],
    ['connect', 'connect'],
    ['', 'connect'],
    ['Capacity', 'connect'],
    [' capacity', 'connect'],
    [undefined, 'connect'],
    [null, 'connect'],
  ];
  const doc = page.document;
  for (const [input, want] of cases) {
    page.run('setAppView("capacity")');
    page.window.setAppView(input);
    assert.strictEqual(page.run('appView'), want, String(input));
    assert.strictEqual(doc.body.getAttribute('data-view'), want);
    assert.strictEqual(doc.getElementById('connection-screen').hidden, want !== 'connect');
    assert.strictEqual(doc.getElementById('capacity-screen').hidden, want !== 'capacity');
  }
});

// Replaces the action handlers the dispatcher calls by name with recorders.
function recordActions() {
  page.run(`var acted = [];
    connectLivePremier = () => acted.push('connect');
    disconnectLivePremier = () => acted.push('disconnect');
    setWidgetMode = (on) => { acted.push('mode ' + on); return new Promise(() => {}); };
    setWidgetView = (v) => { acted.push('view ' + v); widgetView = v === 'capacity' ? 'capacity' : 'grid'; return Promise.resolve(); };`);
  return () => page.run('acted.splice(0)');
}

test('the click dispatcher: the nearest button with an action, never a disabled one', () => {
  const taken = recordActions();
  const doc = page.document;
  const click = (el) => el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  const connect = doc.getElementById('lp-connect');

  connect.innerHTML = '<span>Connect</span>';
  click(connect.firstChild);
  assert.deepStrictEqual([...taken()], ['connect'], 'a click on the text inside the button');
  click(connect.firstChild.firstChild);
  assert.deepStrictEqual([...taken()], ['connect'], 'a click that lands on the text node itself');

  connect.disabled = true;
  click(connect.firstChild);
  click(connect);
  assert.deepStrictEqual([...taken()], [], 'a disabled button never reaches its action');
  connect.disabled = false;

  click(doc.querySelector('[data-act="lp-change"]'));
  click(doc.getElementById('widget-enter'));
  assert.deepStrictEqual([...taken()], ['disconnect', 'mode true']);

  const extra = doc.createElement('div');
  extra.innerHTML = '<button data-act="widget-exit">x</button><button data-act="reset">r</button>' +
    '<button data-act="constructor">c</button><button>plain</button><div data-act="lp-connect">not a button</div>';
  doc.body.appendChild(extra);
  for (const el of extra.children) click(el);
  click(doc.querySelector('h1'));
  click(doc.body);
  assert.deepStrictEqual([...taken()], ['mode false'], 'only the known action of a button runs');
});

test('both widget view buttons toggle between the two views', () => {
  const taken = recordActions();
  const doc = page.document;
  const extra = doc.createElement('div');
  extra.innerHTML = '<button data-act="widget-view-prev">‹</button><button data-act="widget-view-next">›</button>';
  doc.body.appendChild(extra);
  const [prev, next] = extra.children;
  const click = (el) => el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  page.run('widgetView = "grid"');
  click(prev);
  click(prev);
  click(next);
  click(next);
  click(prev);
  click(next);
  assert.deepStrictEqual([...taken()], ['view capacity', 'view grid', 'view capacity', 'view grid', 'view capacity', 'view grid']);
});

test('render hides the tip, then draws every view from one fresh layout, in order', () => {
  const st = rack(page, 1);
  screen(st, { plugs: [0], layers: [layer(st)] });
  install(page, st);
  page.document.getElementById('tip').style.display = 'block';
  page.run(`var calls = [];
    var tipShown = null;
    for (const name of ['computeLayout', 'renderMatrix', 'renderStats', 'renderWidget', 'renderLivePremier', 'bindHover']) {
      const real = window[name];
      window[name] = (...args) => {
        if (!calls.length) tipShown = document.getElementById('tip').style.display;
        const out = real(...args);
        calls.push({ name, arg: args[0], out });
        return out;
      };
    }`);
  page.run('render(); render();');
  const calls = page.run('calls');
  assert.deepStrictEqual([...calls].map((c) => c.name), [
    'computeLayout', 'renderMatrix', 'renderStats', 'renderWidget', 'renderLivePremier', 'bindHover',
    'computeLayout', 'renderMatrix', 'renderStats', 'renderWidget', 'renderLivePremier', 'bindHover',
  ]);
  assert.strictEqual(page.run('tipShown'), 'none');
  assert.strictEqual(calls[0].arg, page.run('state'));
  for (const i of [1, 2, 3, 5]) assert.strictEqual(calls[i].arg, calls[0].out);
  assert.notStrictEqual(calls[6].out, calls[0].out, 'no layout is reused');
  assert.strictEqual(page.document.querySelectorAll('#matrix g.screen-g').length, 1);
});
