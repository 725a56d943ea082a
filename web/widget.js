// Widget mode: entering and leaving, the view switch and its serial resize queue, the fit, the drawing
// of both widget views (VPU maps and Master capacity overview), the pointer handling and the app zoom.
// Uses model.js, rules.js, capacity-view.js (`usedCellsByVpu`), live-sync.js (`liveLink`) and boot.js
// (`appView`, `render`).
const APP_ZOOM_LEVELS = [0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
const WIDGET_HEIGHT = 190;
const WIDGET_MARGIN = 12;
const WIDGET_SCREEN_INSET = 16;
const WIDGET_VIEWPORT_WAIT_MS = 900;
const WIDGET_ZOOM_WHEEL_MS = 70;
const WIDGET_OUT_PGM_COLOR = '#3B82F6';
const WIDGET_OUT_AUX_COLOR = '#EA580C';

let widgetMode = false;
let widgetTransition = false;
let widgetView = 'grid';
let widgetLayout = null;
let widgetResizeQueue = Promise.resolve();
let widgetResizeRevision = 0;
let widgetFitFrame = null;
let appZoom = 1;
let zoomWheelAt = 0;

function hasNativeWidgetBridge() {
  const host = window.__TARNWICK_HOST__;
  return !!host && !!host.core && typeof host.core.invoke === 'function';
}

// Host calls may throw before they return a promise; both ways end up as a rejection.
function widgetHostCall(fn) {
  return new Promise((resolve) => resolve(fn()));
}

function widgetInvoke(command, args) {
  return widgetHostCall(() => window.__TARNWICK_HOST__.core.invoke(command, args));
}

function setNativeAppZoom(scale) {
  const host = window.__TARNWICK_HOST__;
  const webview = host && host.webview;
  if (!webview || typeof webview.setZoom !== 'function') return Promise.resolve();
  return widgetHostCall(() => webview.setZoom(scale));
}

function widgetFailureText(error) {
  if (error && typeof error === 'object' && error.message) return String(error.message);
  if (error !== undefined && error !== null && typeof error !== 'object' && String(error) !== '') return String(error);
  return 'Widget mode is unavailable.';
}

function widgetVpuCount(vpus) {
  let n = Number(vpus);
  if (Number.isNaN(n) || n === 0) n = 1;
  return Math.floor(Math.min(4, Math.max(1, n)));
}

function widgetWindowSize(view = widgetView, vpus = state.vpus) {
  const grid = 47 + 153 * widgetVpuCount(vpus);
  return { width: view === 'capacity' ? Math.max(506, grid) : grid, height: WIDGET_HEIGHT };
}

// The widget's outer top-left, so that its corner sits a little in from the bottom-right of the
// screen's available area.
function widgetPlacement(width, height) {
  const scr = window.screen || {};
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const positive = (v) => finite(v) && v > 0;
  const left = finite(scr.availLeft) ? scr.availLeft : 0;
  const top = finite(scr.availTop) ? scr.availTop : 0;
  const areaWidth = positive(scr.availWidth) ? scr.availWidth : positive(scr.width) ? scr.width : width;
  const areaHeight = positive(scr.availHeight) ? scr.availHeight : positive(scr.height) ? scr.height : height;
  return {
    x: Math.round(left + areaWidth - width - WIDGET_SCREEN_INSET),
    y: Math.round(top + areaHeight - height - WIDGET_SCREEN_INSET),
  };
}

function showWidgetDom(enabled) {
  widgetMode = !!enabled;
  document.body.classList.toggle('widget-mode', widgetMode);
  // Leaving takes away the body's class and the card's fit, so both are again as the page loaded them.
  if (!widgetMode) {
    if (document.body.getAttribute('class') === '') document.body.removeAttribute('class');
    const card = $('.widget-card');
    if (card) card.removeAttribute('style');
  }
  const shell = $('#widget-shell');
  if (shell) shell.hidden = !widgetMode;
  const enter = $('#widget-enter');
  if (enter) enter.setAttribute('aria-pressed', widgetMode ? 'true' : 'false');
}

// Resolves once no resize is queued any more, also for tasks added while waiting.
async function widgetResizeQueueDrained() {
  let tail;
  do {
    tail = widgetResizeQueue;
    await tail.catch(() => {});
  } while (tail !== widgetResizeQueue);
}

async function setWidgetMode(enabled) {
  const on = !!enabled;
  if (widgetTransition || on === widgetMode) return;
  if (on && appView !== 'capacity') return;
  widgetTransition = true;
  const native = hasNativeWidgetBridge();
  const { width, height } = widgetWindowSize(widgetView, state.vpus);
  const { x, y } = widgetPlacement(width, height);
  try {
    if (on) {
      if (native) await setNativeAppZoom(1);
      showWidgetDom(true);
      render();
      if (native) await widgetInvoke('set_widget_mode', { enabled: true, x, y, width, height });
    } else {
      await widgetResizeQueueDrained();
      if (native) await widgetInvoke('set_widget_mode', { enabled: false, x, y, width, height });
      showWidgetDom(false);
      if (native) await setNativeAppZoom(appZoom);
      render();
    }
  } catch (error) {
    showWidgetDom(!on);
    if (on && native) setNativeAppZoom(appZoom).catch(() => {});
    try {
      render();
    } catch (renderError) {
      console.warn('Tarnwick could not redraw after a failed widget switch.', renderError);
    }
    window.alert(`Tarnwick could not ${on ? 'enter' : 'leave'} widget mode.\n\n${widgetFailureText(error)}`);
  } finally {
    widgetTransition = false;
  }
}

function setWidgetView(view) {
  widgetView = view === 'capacity' ? 'capacity' : 'grid';
  if (widgetLayout) renderWidget(widgetLayout);
  else render();
  return syncWidgetWindowSize(widgetView);
}

// Requests queue up; a task whose request has been overtaken by a newer one does nothing, so of
// a burst of view switches only the last size reaches the window.
function syncWidgetWindowSize(view = widgetView) {
  const target = widgetWindowSize(view, state.vpus);
  const revision = ++widgetResizeRevision;
  widgetResizeQueue = widgetResizeQueue.then(() => runWidgetResize(target, revision));
  return widgetResizeQueue;
}

async function runWidgetResize(target, revision) {
  const overtaken = () => revision !== widgetResizeRevision;
  if (overtaken() || !widgetMode || !hasNativeWidgetBridge()) return;
  try {
    await widgetInvoke('resize_widget', { width: target.width, height: target.height });
    if (overtaken()) return;
    if (!(await waitForWidgetViewport(target.width, target.height, WIDGET_VIEWPORT_WAIT_MS))) {
      await widgetInvoke('resize_widget', { width: target.width, height: target.height });
      await waitForWidgetViewport(target.width, target.height, WIDGET_VIEWPORT_WAIT_MS);
    }
  } catch (error) {
    console.warn('Tarnwick widget could not resize for this view.', error);
  }
}

function waitForWidgetViewport(width, height, timeout = WIDGET_VIEWPORT_WAIT_MS) {
  const deadline = performance.now() + timeout;
  const arrived = () => Math.abs(window.innerWidth - width) <= 2 && Math.abs(window.innerHeight - height) <= 2;
  return new Promise((resolve) => {
    const check = () => {
      if (arrived()) resolve(true);
      else if (performance.now() >= deadline) resolve(arrived());
      else requestAnimationFrame(check);
    };
    check();
  });
}

function fitWidgetToViewport() {
  const card = $('.widget-card');
  if (!widgetMode || !card) return;
  const base = widgetWindowSize(widgetView, state.vpus);
  const baseWidth = base.width - WIDGET_MARGIN;
  const baseHeight = base.height - WIDGET_MARGIN;
  const fit = Math.min((window.innerWidth - WIDGET_MARGIN) / baseWidth, (window.innerHeight - WIDGET_MARGIN) / baseHeight);
  const scale = Math.min(2, Math.max(0.2, Number.isFinite(fit) ? fit : 1));
  card.style.setProperty('--widget-base-width', `${baseWidth}px`);
  card.style.setProperty('--widget-fit', String(scale));
}

function queueWidgetFit() {
  if (widgetFitFrame !== null) return;
  widgetFitFrame = requestAnimationFrame(() => {
    widgetFitFrame = null;
    fitWidgetToViewport();
  });
}

// The orange offline state alone. A lost socket or a failed re-read changes the link status
// without a full redraw, so whatever shows the status also calls this.
function renderWidgetLinkState() {
  const online = liveLink.status === 'ready';
  const card = $('.widget-card');
  const offline = $('#widget-offline');
  if (!card || !offline) return;
  card.classList.toggle('offline', !online);
  if (offline.hidden !== online) offline.hidden = online;
}

function renderWidget(layout) {
  widgetLayout = layout;
  const used = usedCellsByVpu(layout);
  const card = $('.widget-card');
  const vpus = $('#widget-vpus');
  const overview = $('#widget-overview');
  const offline = $('#widget-offline');
  if (!card || !vpus || !overview || !offline) return;
  const count = Math.max(0, Math.floor(Number(state.vpus) || 0));
  vpus.style.gridTemplateColumns = `repeat(${Math.max(1, count)}, minmax(0, 1fr))`;
  renderWidgetLinkState();
  if (card.getAttribute('data-widget-view') !== widgetView) card.setAttribute('data-widget-view', widgetView);
  if (vpus.hidden !== (widgetView !== 'grid')) vpus.hidden = widgetView !== 'grid';
  if (overview.hidden !== (widgetView !== 'capacity')) overview.hidden = widgetView !== 'capacity';
  // Only what changed since the last drawing reaches the document (showMarkup, capacity-view.js).
  showMarkup(overview, widgetCapacityOverview(layout));
  const cards = [];
  for (let v = 0; v < count; v++) {
    const head = '<div class="widget-vpu-head" data-tarnwick-drag-region>' +
      `<span class="widget-vpu-name" data-tarnwick-drag-region>VPU ${v + 1}</span>` +
      `<span class="widget-vpu-count" data-tarnwick-drag-region>${fx(used[v] || 0)}<small> / 64</small></span></div>`;
    cards.push(markupPart('<article class="widget-vpu" data-tarnwick-drag-region>', [head, widgetMapPart(layout, v)], '</article>'));
  }
  showPieces(vpus, cards);
  // The card takes the new view's base width now, so anything that measures the widget before the
  // next frame (a view switch whose window has already arrived) sees the new layout.
  fitWidgetToViewport();
  queueWidgetFit();
}

// ---- pointer: resize handles first, then a free drag ----

function widgetEventElement(e) {
  let el = e.target;
  if (el && el.nodeType !== 1) el = el.parentElement;
  return el && el.closest ? el : null;
}

function requestWidgetResize(e) {
  if (!widgetMode || e.button !== 0) return false;
  const el = widgetEventElement(e);
  const handle = el ? el.closest('[data-widget-resize]') : null;
  if (!handle) return false;
  const host = window.__TARNWICK_HOST__;
  const win = host && host.window;
  if (!win || typeof win.startResizeDragging !== 'function') return false;
  e.preventDefault();
  e.stopPropagation();
  const direction = handle.getAttribute('data-widget-resize');
  widgetHostCall(() => win.startResizeDragging(direction))
    .catch((error) => console.warn('Tarnwick widget resize could not start.', error));
  return true;
}

function requestWidgetDrag(e) {
  if (!widgetMode || e.button !== 0 || e.buttons !== 1) return false;
  const el = widgetEventElement(e);
  if (el && el.closest('[data-widget-resize], button, input, select, textarea, a, [contenteditable="true"]')) return false;
  if (!hasNativeWidgetBridge()) return false;
  widgetInvoke('start_widget_drag')
    .catch((error) => console.warn('Tarnwick widget drag could not start.', error));
  return true;
}

function handleWidgetPress(e) {
  if (!requestWidgetResize(e)) requestWidgetDrag(e);
}

// ---- app zoom of the normal window; locked while the widget is shown ----

function nearestZoomIndex(zoom) {
  let best = 0;
  for (let i = 1; i < APP_ZOOM_LEVELS.length; i++) {
    if (Math.abs(APP_ZOOM_LEVELS[i] - zoom) < Math.abs(APP_ZOOM_LEVELS[best] - zoom)) best = i;
  }
  return best;
}

function nudgeAppZoom(direction) {
  if (widgetMode || !hasNativeWidgetBridge()) return;
  const i = Math.min(APP_ZOOM_LEVELS.length - 1, Math.max(0, nearestZoomIndex(appZoom) + direction));
  appZoom = APP_ZOOM_LEVELS[i];
  setNativeAppZoom(appZoom).catch((error) => console.warn('Tarnwick could not change zoom.', error));
}

function resetAppZoom() {
  if (widgetMode || !hasNativeWidgetBridge()) return;
  appZoom = 1;
  setNativeAppZoom(1).catch((error) => console.warn('Tarnwick could not reset zoom.', error));
}

// A zoom key or wheel event: swallowed in widget mode (the zoom is locked there), left to the webview
// without the host, else taken by the app zoom. True when the caller should zoom.
function takeZoomEvent(e) {
  if (!widgetMode && !hasNativeWidgetBridge()) return false;
  e.preventDefault();
  e.stopPropagation();
  return !widgetMode;
}

function handleZoomKey(e) {
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
  const key = String(e.key || '').toLowerCase();
  if (!['+', '=', '-', '_', '0'].includes(key)) return;
  if (!takeZoomEvent(e)) return;
  if (key === '0') resetAppZoom();
  else if (key === '-' || key === '_') nudgeAppZoom(-1);
  else nudgeAppZoom(1);
}

function handleZoomWheel(e) {
  if (!(e.ctrlKey || e.metaKey)) return;
  if (!takeZoomEvent(e)) return;
  const now = performance.now();
  if (now - zoomWheelAt < WIDGET_ZOOM_WHEEL_MS) return;
  zoomWheelAt = now;
  nudgeAppZoom(e.deltaY < 0 ? 1 : -1);
}

function handleZoomGesture(e) {
  if (!widgetMode) return;
  e.preventDefault();
  e.stopPropagation();
}

function handleWidgetEscape(e) {
  if (e.key === 'Escape' && widgetMode) setWidgetMode(false);
}

// ---- drawings: VPU maps ----

// Coordinates with at most three decimals keep the markup short and free of float noise.
function widgetNum(n) {
  return String(Math.round(n * 1000) / 1000);
}

function widgetColorIndex(colorIdx) {
  const n = Math.floor(Number(colorIdx) || 0);
  return ((n % ACCENTS.length) + ACCENTS.length) % ACCENTS.length;
}

function widgetRect(cls, x, y, w, h, rx, extra = '') {
  return `<rect class="${cls}" x="${widgetNum(x)}" y="${widgetNum(y)}" width="${widgetNum(w)}" height="${widgetNum(h)}" rx="${rx}"${extra}/>`;
}

function widgetMap(layout, v) {
  return partMarkup(widgetMapPart(layout, v));
}

// The map as a part (capacity-view.js), each of its elements a part of its own, so that a redraw
// parses only what changed.
function widgetMapPart(layout, v) {
  const lo = GRID * v;
  const hi = lo + GRID;
  const clip = (c, w) => {
    const from = Math.max(lo, c);
    const to = Math.min(hi, c + w);
    return to > from ? { from, to } : null;
  };
  const out = [];
  for (let r = 0; r < GRID; r++) {
    for (let c = 0; c < GRID; c++) out.push(widgetRect('widget-cell-empty', 10 * c + 1, 10 * r + 1, 8, 8, 2));
  }
  for (const p of layout.placed) {
    const acc = ACCENTS[widgetColorIndex(p.s.colorIdx)];
    const faces = [];
    for (const strip of stripsOf(p)) {
      const fill = tint(acc, strip.li % 2 === 1 ? 0.42 : 0.24);
      for (const pc of segPieces(p, strip)) {
        const cols = clip(pc.c, pc.w);
        if (!cols) continue;
        const x = (cols.from - lo) * 10;
        const y = hcells(pc.rAbs) * 10;
        const w = (cols.to - cols.from) * 10;
        const h = hcells(pc.h) * 10;
        faces.push(widgetRect('widget-allocation-face', x + 1, y + 1, Math.max(1, w - 2), Math.max(1, h - 2), 2, ` fill="${fill}"`));
        if (strip.ly && strip.ly.mode === 'mix') {
          faces.push(`<line class="widget-allocation-mix" x1="${widgetNum(x + 2.4)}" y1="${widgetNum(y + h / 2)}" ` +
            `x2="${widgetNum(x + w - 2.4)}" y2="${widgetNum(y + h / 2)}"/>`);
        }
      }
    }
    if (faces.length) out.push(markupPart(`<g class="widget-allocation screen-${p.s.colorIdx}">`, faces, '</g>'));
    for (const waste of wasteOf(p)) {
      for (const pc of segPieces(p, { c: waste.c, w: waste.w, r: waste.r, h: 1 })) {
        const cols = clip(pc.c, pc.w);
        if (!cols) continue;
        const x = (cols.from - lo) * 10;
        const y = hcells(pc.rAbs) * 10;
        out.push(widgetRect('widget-waste', x + 1, y + 1, Math.max(1, (cols.to - cols.from) * 10 - 2), 3, 2));
      }
    }
    let stackBase = 0;
    p.segs.forEach((sg, k) => {
      const base = stackBase;
      stackBase += sg.hH;
      const cols = clip(sg.c0, p.w);
      if (!cols) return;
      const x = (cols.from - lo) * 10;
      const y = hcells(sg.r0) * 10;
      const w = (cols.to - cols.from) * 10;
      const h = hcells(sg.hH) * 10;
      for (const rg of p.regions || []) {
        if (!rg.w) continue;
        const visible = Math.min(sg.hH, Math.max(0, rg.hR - base));
        if (!(visible > 0)) continue;
        for (const sp of rg.spans || []) {
          const span = clip(sg.c0 + sp.off, sp.w);
          if (!span) continue;
          const rx = (span.from - lo) * 10;
          const rw = (span.to - span.from) * 10;
          out.push(widgetRect('widget-region-outline', rx + 1.9, y + 1.9, Math.max(1, rw - 3.8),
            Math.max(1, hcells(visible) * 10 - 3.8), 1.7));
        }
      }
      out.push(widgetRect(k === 0 ? 'widget-screen-outline' : 'widget-screen-outline bridge', x + 1, y + 1,
        Math.max(1, w - 2), Math.max(1, h - 2), 2.4, ` stroke="${acc}"`));
    });
  }
  return markupPart(`<svg class="widget-map" viewBox="0 0 80 80" role="img" aria-label="VPU ${v + 1} occupancy map">`, out, '</svg>');
}

// ---- drawings: Master capacity overview ----

function widgetOutputBudget() {
  const outputs = Array.isArray(state.outputs) ? state.outputs : [];
  const positionOf = new Map();
  outputs.forEach((o, i) => {
    if (o && !positionOf.has(o.id)) positionOf.set(o.id, i);
  });
  const assigned = new Set();
  for (const s of state.screens || []) {
    for (const id of (s && s.outs) || []) if (positionOf.has(id)) assigned.add(positionOf.get(id));
  }
  const program = new Set(assigned);
  const aux = new Set();
  outputs.forEach((o, i) => {
    if (o && o.role === 'aux') aux.add(i);
  });
  const disabled = disabledPlugs(state);
  for (const plug of disabled.keys()) aux.add(plug);
  const rotationDisabled = rotationDisabledPlugs(state);
  for (const [plug, owner] of rotationDisabled) {
    const o = outputs[owner];
    if (o && o.role === 'aux') aux.add(plug);
    else program.add(plug);
  }
  const slots = typeof state.outSlots === 'number' && !Number.isNaN(state.outSlots) ? state.outSlots : 0;
  const total = Math.max(slots, outputs.length);
  const occupied = new Set([...program, ...aux]);
  return {
    total,
    programAssigned: assigned.size,
    program: program.size,
    aux: aux.size,
    cannibalized: disabled.size,
    rotationReserved: rotationDisabled.size,
    free: Math.max(0, total - occupied.size),
    disabled,
    rotationDisabled,
  };
}

function widgetScreenOutputs(screen) {
  const outputs = Array.isArray(state.outputs) ? state.outputs : [];
  const plugs = [];
  for (const id of (screen && screen.outs) || []) {
    const i = outputs.findIndex((o) => o && o.id === id);
    if (i >= 0) plugs.push(i + 1);
  }
  return plugs;
}

function widgetOutputText(numbers) {
  return numbers && numbers.length ? `Out ${numbers.join(', ')}` : 'No outputs';
}

function widgetPlural(n) {
  return n === 1 ? '' : 's';
}

function widgetResourceMeter(id, segments, total, label) {
  let x = 0;
  let fills = '';
  for (const sg of segments) {
    const width = total > 0 ? Math.max(0, Math.min((sg.value / total) * 1000, 1000 - x)) : 0;
    if (!(width > 0)) continue;
    fills += `<rect class="widget-meter-fill ${sg.kind}" x="${widgetNum(x)}" y="0" width="${widgetNum(width)}" height="20" ` +
      `fill="${sg.color}" data-value="${esc(sg.value)}"><title>${esc(sg.title)}</title></rect>`;
    x += width;
  }
  return `<svg class="widget-resource-track" id="${esc(id)}" viewBox="0 0 1000 20" preserveAspectRatio="none" ` +
    `role="img" aria-label="${esc(label)}"><defs><clipPath id="${esc(id)}-clip"><rect width="1000" height="20" rx="7"/></clipPath></defs>` +
    '<rect class="widget-meter-bg" x=".5" y=".5" width="999" height="19" rx="7"/>' +
    `<g clip-path="url(#${esc(id)}-clip)">${fills}</g></svg>`;
}

function widgetChip(cls, title, name, outputs) {
  return `<div class="widget-screen-chip ${cls}" title="${esc(title)}"><strong>${esc(name)}</strong><small>${esc(outputs)}</small></div>`;
}

function widgetCapacityOverview(layout) {
  const budget = widgetOutputBudget();
  const occupied = budget.program + budget.aux;
  const outputMeter = widgetResourceMeter('widget-output-meter', [
    {
      kind: 'out-pgm',
      color: WIDGET_OUT_PGM_COLOR,
      value: budget.program,
      title: `${budget.programAssigned} physical output${widgetPlural(budget.programAssigned)} assigned to Program Screens + ` +
        `${budget.rotationReserved} plug${widgetPlural(budget.rotationReserved)} reserved by rotation`,
    },
    {
      kind: 'out-aux',
      color: WIDGET_OUT_AUX_COLOR,
      value: budget.aux,
      title: `${budget.aux} output${widgetPlural(budget.aux)} held by Aux Screens, including ` +
        `${budget.cannibalized} cannibalized plug${widgetPlural(budget.cannibalized)}`,
    },
  ], budget.total, `${occupied} of ${budget.total} outputs occupied; ${budget.free} free`);

  const screens = Array.isArray(state.screens) ? state.screens : [];
  const totalUnits = layout.totalCells * HU;
  const layerSegments = [];
  let usedUnits = 0;
  for (const s of screens) {
    const units = screenDims(state, s).cells * HU;
    if (!(units > 0)) continue;
    const n = widgetColorIndex(s.colorIdx);
    usedUnits += units;
    layerSegments.push({
      kind: `screen-${n}`,
      color: ACCENTS[n],
      value: units,
      title: `${screenName(state, s.id)}: ${fx(units)} Cap 1 split layer unit${widgetPlural(units)}`,
    });
  }
  const freeUnits = Math.max(0, totalUnits - usedUnits);
  const layerMeter = widgetResourceMeter('widget-layer-meter', layerSegments, totalUnits,
    `${fx(usedUnits)} of ${fx(totalUnits)} Cap 1 split layer units allocated; ${fx(freeUnits)} free`);

  const chips = [];
  for (const s of screens) {
    const name = screenName(state, s.id);
    const outputs = widgetOutputText(widgetScreenOutputs(s));
    chips.push(widgetChip(`screen-${widgetColorIndex(s.colorIdx)}`, `Program Screen ${name} · ${outputs}`, name, outputs));
  }
  const programChips = chips.length;
  for (const a of auxScreens(state)) {
    const plugs = [a.idx];
    for (const [plug, owner] of budget.disabled) if (owner === a.idx) plugs.push(plug);
    plugs.sort((p, q) => p - q);
    const outputs = widgetOutputText(plugs.map((p) => p + 1));
    let title = `Aux Screen ${a.name} · ${outputs}`;
    if (plugs.length > 1) title += ` · ${plugs.length - 1} cannibalized`;
    chips.push(widgetChip('aux', title, a.name, outputs));
  }
  const auxChips = chips.length - programChips;

  return '<div class="widget-overview-head" data-tarnwick-drag-region>' +
    '<span data-tarnwick-drag-region>Master capacity</span>' +
    `<span class="widget-overview-total" data-tarnwick-drag-region>${chips.length}<small> active screen${widgetPlural(chips.length)}</small></span>` +
    '</div>' +
    '<div class="widget-resource-chart">' +
    '<div class="widget-resource-row" title="Physical outputs: blue drives Program Screens and includes plugs reserved by output rotation; ' +
    'orange is held only by Aux Screens, including cannibalized plugs; white remains available">' +
    `<span class="widget-resource-label">OUTPUTS</span>${outputMeter}` +
    `<span class="widget-resource-value">${occupied} / ${budget.total}<small> · ${budget.free} free</small></span></div>` +
    '<div class="widget-resource-row" title="Layer capacity measured in Cap 1 split layer units; each allocated unit is colored by ' +
    'Program Screen and white remains available">' +
    `<span class="widget-resource-label">LAYERS</span>${layerMeter}` +
    `<span class="widget-resource-value">${fx(usedUnits)} / ${fx(totalUnits)}<small> · ${fx(freeUnits)} free</small></span></div>` +
    '</div>' +
    `<div class="widget-screens-head"><span>SCREENS</span><span>${programChips} PGM · ${auxChips} AUX</span></div>` +
    (chips.length
      ? `<div class="widget-screen-grid">${chips.join('')}</div>`
      : '<span class="widget-screen-empty">No active screens</span>');
}

(() => {
  const shell = document.getElementById('widget-shell');
  if (shell) {
    shell.addEventListener('mousedown', handleWidgetPress);
    shell.addEventListener('selectstart', (e) => e.preventDefault());
    shell.addEventListener('dragstart', (e) => e.preventDefault());
  }
  window.addEventListener('keydown', handleZoomKey, true);
  window.addEventListener('keydown', handleWidgetEscape);
  window.addEventListener('wheel', handleZoomWheel, { capture: true, passive: false });
  for (const name of ['gesturestart', 'gesturechange', 'gestureend']) window.addEventListener(name, handleZoomGesture, true);
  window.addEventListener('resize', queueWidgetFit);
})();
