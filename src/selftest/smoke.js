// Tarnwick self-test. Evaluated by the host in the page at both load events of a document when the
// application runs with --smoke-test; only the first evaluation per document starts a run. It drives
// the page from the inside against the device simulator at 127.0.0.1:3000 and reports once through
// the native command smoke_report.
(() => {
  'use strict';
  if (window.__TARNWICK_SMOKE_STARTED__) return;
  window.__TARNWICK_SMOKE_STARTED__ = true;

  const SIMULATOR = '127.0.0.1:3000';
  const LINK_TIMEOUT_MS = 90000;
  const RE_READ_LIMIT_MS = 12000;

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const twoFrames = async () => { await frame(); await frame(); };
  const near = (a, b, tol) => Math.abs(a - b) <= tol;
  const innerSize = () => ({ width: window.innerWidth, height: window.innerHeight });
  const sizeNear = (a, b, tol) => near(a.width, b.width, tol) && near(a.height, b.height, tol);
  const el = (id) => document.getElementById(id);
  const shown = (node) => !!node && !node.hidden && getComputedStyle(node).display !== 'none';
  const noProblems = (list) => Array.isArray(list) && list.length === 0;
  // Plug maps and per-VPU counts are keyed maps; read them whether they are Maps or plain objects.
  const entry = (map, key) => (map instanceof Map ? map.get(key) : map ? map[key] : undefined);
  const size = (map) => (map instanceof Map ? map.size : map ? Object.keys(map).length : 0);
  const upper = (c) => String(c || '').toUpperCase();

  setTimeout(run, 100);

  async function run() {
    const host = window.__TARNWICK_HOST__;
    const invoke = (command, args) => host.core.invoke(command, args);
    const started = Date.now();
    let finished = false;
    const finish = (ok, report) => {
      if (finished) return;
      finished = true;
      invoke('smoke_report', { ok: !!ok, report: String(report) }).catch(() => {});
    };

    try {
      const zoom = await checkZoom();
      el('lp-address').value = SIMULATOR;
      connectLivePremier();
      let polling = true;
      const tick = setInterval(() => {
        if (!polling) return;
        try {
          const socket = liveLink.socket;
          const socketReady = !!socket && socket.readyState === 1;
          const nativeSocketReady = !!socket && socket.native === true;
          if (liveLink.built && liveLink.status === 'ready' && !liveLink.busy && socketReady) {
            polling = false;
            clearInterval(tick);
            checks({ zoom, socketReady, nativeSocketReady, invoke })
              .then((r) => finish(r.ok, JSON.stringify(r.report)))
              .catch((e) => finish(false, failureText(e)));
          } else if (liveLink.status === 'error' && !liveLink.busy) {
            polling = false;
            clearInterval(tick);
            finish(false, liveLink.message);
          } else if (Date.now() - started > LINK_TIMEOUT_MS) {
            polling = false;
            clearInterval(tick);
            finish(false, 'Timed out waiting for LivePremier REST and WebSocket.');
          }
        } catch (e) {
          polling = false;
          clearInterval(tick);
          finish(false, failureText(e));
        }
      }, 250);
    } catch (e) {
      finish(false, failureText(e));
    }
  }

  function failureText(e) {
    if (e && typeof e === 'object' && e.message) return e.message;
    return String(e);
  }

  function zoomKey(key) {
    const mac = /mac/i.test(navigator.platform || '');
    window.dispatchEvent(new KeyboardEvent('keydown', {
      key, bubbles: true, cancelable: true, metaKey: mac, ctrlKey: !mac,
    }));
  }

  async function checkZoom() {
    const baseWidth = window.innerWidth;
    zoomKey('=');
    await wait(300);
    const zoomedWidth = window.innerWidth;
    zoomKey('0');
    await wait(300);
    const resetWidth = window.innerWidth;
    return {
      ready: zoomedWidth < baseWidth && Math.abs(resetWidth - baseWidth) <= 1,
      baseWidth, zoomedWidth, resetWidth,
    };
  }

  // ---- hand-built probes of the capacity model ----

  function slotLayer(cap, mode, extra) {
    return Object.assign({ src: { type: 'slot', cap }, capacity: cap, mode, region: 'all' }, extra || {});
  }

  function probeRotation() {
    const st = blankState();
    const first = st.outputs[0];
    first.cap = 2;
    first.fmt = fmtOfCap(2);
    first.rotationEnabled = true;
    first.rotation = '90_DEGREE';
    first.outputGroup = '1X1';
    const reserved = rotationDisabledPlugs(st);
    const unavailable = unavailablePlugs(st);
    const second = st.outputs[1];
    const free = unassignedOutputs(st);
    const lay = computeLayout(st);
    const u = entry(unavailable, 1);
    return entry(reserved, 1) === 0 && !!u && u.kind === 'rotation' &&
      !free.some((o) => o === second || (o && o.id === second.id)) &&
      lay.demandLinks === 0 && lay.demandCells === 0 && noProblems(lay.problems);
  }

  function probeBridge() {
    const st = blankState();
    st.vpus = 2;
    st.inSlots = DEF_SLOTS(2);
    st.outSlots = DEF_SLOTS(2);
    resizeSlots(st);
    const layers = (n) => Array.from({ length: n }, () => slotLayer(1, 'mix'));
    st.screens.push(
      { id: 9201, label: 'Six Rows', colorIdx: 0, outs: [st.outputs[0].id], regions: [], outRegion: {}, layers: layers(6) },
      { id: 9202, label: 'Four Rows', colorIdx: 1, outs: [st.outputs[1].id], regions: [], outRegion: {}, layers: layers(4) },
    );
    const lay = computeLayout(st);
    const p = lay.placed.find((x) => x.s && x.s.id === 9202);
    const cells = usedCellsByVpu(lay);
    const pieces = p ? stripsOf(p).flatMap((strip) => segPieces(p, strip)) : [];
    const segs = p ? p.segs.map((s) => ({ c0: s.c0, r0: s.r0, hH: s.hH })) : [];
    const onSeg = (k) => pieces.filter((x) => x.seg === k).length;
    const kinds = (k) => lay.linkSegs.filter((x) => x.kind === k).length;
    const cellsOn = (v) => Number(entry(cells, v) || 0);
    const ready = noProblems(lay.problems) && lay.demandLinks === 2 && lay.demandCells === 10 &&
      JSON.stringify(lay.rowCursor) === '[16,4]' &&
      JSON.stringify(segs) === JSON.stringify([{ c0: 1, r0: 12, hH: 4 }, { c0: 8, r0: 0, hH: 4 }]) &&
      onSeg(0) === 2 && onSeg(1) === 2 && cellsOn(0) === 8 && cellsOn(1) === 2 &&
      kinds('pgm') === 2 && kinds('core') === 1;
    const cellsByVpu = {};
    for (let v = 0; v < st.vpus; v += 1) cellsByVpu[v] = cellsOn(v);
    return { ready, probe: { segments: segs, cellsByVpu, rowCursor: lay.rowCursor, problems: lay.problems } };
  }

  function snapshotOf(parts) {
    const output = (dest, region) => ({
      id: 0, label: '', format: null, available: true, destination: dest, region: region || '',
      capacity: 1, rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1',
    });
    return {
      ok: true,
      endpoint: 'http://127.0.0.1:3000',
      target: 'program',
      fetchedAt: new Date().toISOString(),
      system: { type: 'AQL RS1' },
      hardware: { model: 'AQL RS1', vpuCount: 1, source: 'hardware' },
      inputs: (parts.inputs || [1]).map((cap, i) => ({ id: i + 1, enabled: true, capacity: cap, label: '', format: null })),
      outputs: parts.outputs.map(([screenId, region], i) => Object.assign(output({ type: 'screen', id: screenId }, region), { id: i + 1 })),
      screens: parts.screens.map((s) => ({
        id: s.id, enabled: true, label: '', outputCount: s.outputCount || 1, mixingMode: '',
        regions: s.regions || [], layers: s.layers,
      })),
      auxiliaryScreens: [],
      warnings: [],
      sources: { tppRest: true, webRcsDeviceStore: true },
    };
  }

  function probeScreenIdentity() {
    const layer = () => [{ id: 1, capacity: 1, cutFill: false, source: null, mixing: true, regions: null }];
    const built = buildLiveState(snapshotOf({
      outputs: [[1], [3]],
      screens: [{ id: 1, layers: layer() }, { id: 3, layers: layer() }],
    }));
    const screens = built.state.screens;
    const tags = screens.map((s) => s.tag).join(',');
    const lay = computeLayout(built.state);
    const placed = lay.placed.map((p) => p.tag).join(',');
    const reversedState = clone(built.state);
    reversedState.screens.reverse();
    const reversed = computeLayout(reversedState);
    const reordered = reversed.placed.map((p) => p.tag).join(',');
    const ready = noProblems(built.problems) && noProblems(lay.problems) && screens.length === 2 &&
      tags === 'S1,S3' && placed === 'S1,S3' && screenName(built.state, screens[1].id) === 'S3' &&
      noProblems(reversed.problems) && reordered === 'S3,S1';
    return { ready, probe: { tags, placed, reordered } };
  }

  function probeCutFill() {
    const base = blankState();
    base.screens.push({
      id: 9001, label: 'Cut Fill Probe', colorIdx: 0, outs: [base.outputs[0].id], regions: [], outRegion: {},
      layers: [slotLayer(1, 'split'), slotLayer(1, 'split')],
    });
    const dimsOf = (st) => screenDims(st, st.screens[0]);
    const shared = dimsOf(base).cells === 1;

    const halfCut = clone(base);
    halfCut.screens[0].layers[0].cutFill = true;
    const halfDims = dimsOf(halfCut);
    const cutDoubles = halfDims.layers[0].rows === 2 && halfDims.cells === 2;

    const mixed = clone(base);
    mixed.screens[0].layers = [slotLayer(2, 'mix', { cutFill: true })];
    const mixDims = dimsOf(mixed);
    const mixCut = mixDims.layers[0].rows === 8 && mixDims.cells === 4;

    const four = clone(base);
    four.screens[0].layers = [slotLayer(4, 'mix', { cutFill: true })];
    const refused = computeLayout(four).problems.some((p) => String(p).includes('Capacity 4 MIXING layer with Cut & Fill'));

    const built = buildLiveState(snapshotOf({
      outputs: [[1]],
      screens: [{ id: 1, layers: [{ id: 1, capacity: 1, canUseMask: true, mixing: false }] }],
    }));
    const imported = built.state.screens[0];
    const fromMask = !!imported && imported.layers[0] && imported.layers[0].cutFill === true &&
      built.stats.cutFillLayers === 1;
    return shared && cutDoubles && mixCut && refused && fromMask;
  }

  function probeRegions() {
    const st = blankState();
    const outs = st.outputs.slice(0, 4).map((o) => o.id);
    const outRegion = {};
    outs.forEach((id, i) => { outRegion[id] = i % 2 === 0 ? 1 : 2; });
    st.screens.push({
      id: 9101, label: 'Region Probe', colorIdx: 0, outs,
      regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }], outRegion,
      layers: [slotLayer(2, 'mix'), { src: { type: 'slot', cap: 2 }, capacity: 2, mode: 'mix', regions: [1] }],
    });
    const hand = screenDims(st, st.screens[0]);
    const handReady = hand.cells === 12 && hand.h === 8 && hand.regions.length === 2 &&
      hand.regions[0].w === 2 && hand.regions[0].spans.length === 2 &&
      hand.layers[0].regionIds.length === 2 && hand.layers[1].regionIds.length === 1 &&
      noProblems(computeLayout(st).problems);

    const first = buildLiveState(snapshotOf({
      outputs: [[1, '1'], [1, '2'], [1, '1'], [1, '2']],
      screens: [{
        id: 1, outputCount: 4, regions: ['1', '2'],
        layers: [
          { id: 1, capacity: 2, cutFill: false, source: null, mixing: true, regions: ['1', '2'] },
          { id: 2, capacity: 2, cutFill: false, source: null, mixing: true, regions: ['1'] },
        ],
      }],
    }));
    const firstScreen = first.state.screens[0];
    const firstDims = firstScreen ? screenDims(first.state, firstScreen) : null;
    const firstReady = noProblems(first.problems) && !!firstDims && noProblems(computeLayout(first.state).problems) &&
      firstDims.regions.length === 2 && firstDims.cells === 12 && firstDims.regions[0].spans.length === 2 &&
      firstDims.layers[0].regionIds.length === 2 && firstDims.layers[1].regionIds.length === 1;

    const dormant = buildLiveState(snapshotOf({
      inputs: [2],
      outputs: [[1, '1']],
      screens: [{
        id: 1, outputCount: 1, regions: ['1', '2'],
        layers: [{ id: 1, capacity: 2, cutFill: false, source: null, mixing: true, regions: ['2'] }],
      }],
    }));
    const dormantScreen = dormant.state.screens[0];
    const dormantDims = dormantScreen ? screenDims(dormant.state, dormantScreen) : null;
    const dormantLayout = computeLayout(dormant.state);
    const dormantReady = noProblems(dormant.problems) && noProblems(dormantLayout.problems) && !!dormantDims &&
      dormantDims.regions.length === 2 && dormantDims.regions[1].w === 0 && dormantDims.regions[1].hR > 0 &&
      JSON.stringify(dormantDims.layers[0].regionIds) === '[2]' && dormantDims.h === 0 && dormantDims.cells === 0 &&
      dormantLayout.demandLinks === 1 && dormantLayout.demandCells === 0;
    return handReady && firstReady && dormantReady;
  }

  // ---- live re-reads ----

  async function timedReRead(start) {
    const before = liveLink.lastReadAt;
    const t0 = Date.now();
    start();
    while (!(liveLink.lastReadAt > before) && Date.now() - t0 < RE_READ_LIMIT_MS) await wait(50);
    while (liveLink.busy && Date.now() - t0 < RE_READ_LIMIT_MS) await wait(50);
    const ms = Date.now() - t0;
    return { ok: liveLink.lastReadAt > before && ms < RE_READ_LIMIT_MS, ms };
  }

  // ---- widget window ----

  async function checkWidget(layout, invoke) {
    const w = {};
    await setWidgetMode(true);
    await wait(350);
    const nativeWidgetWindow = await invoke('window_mode_state');
    const measured = innerSize();

    const sizes1to4 = [1, 2, 3, 4].map((n) => widgetWindowSize('grid', n));
    const E = widgetWindowSize('grid', state.vpus);
    w.scaling = JSON.stringify(sizes1to4.map((s) => s.width)) === '[200,353,506,659]' &&
      sizes1to4.every((s) => s.height === 190) && sizeNear(measured, E, 2);

    const widthBeforeZoom = window.innerWidth;
    zoomKey('=');
    await wait(300);
    w.zoomLocked = Math.abs(window.innerWidth - widthBeforeZoom) <= 1;

    const handles = Array.from(document.querySelectorAll('[data-widget-resize]'))
      .map((h) => h.getAttribute('data-widget-resize')).join(',');
    const T = { width: Math.min(800, E.width + 61), height: 240 };
    await invoke('resize_widget', T);
    await waitForWidgetViewport(T.width, T.height);
    await twoFrames();
    const resized = innerSize();
    const card = document.querySelector('.widget-card');
    const cardRect = card.getBoundingClientRect();
    const fit = Math.min(2, (T.width - 12) / (E.width - 12), (T.height - 12) / 178);
    w.boundaryResize = nativeWidgetWindow.resizable === true &&
      handles === 'North,NorthEast,East,SouthEast,South,SouthWest,West,NorthWest' &&
      typeof requestWidgetResize === 'function' && String(requestWidgetResize).includes('startResizeDragging') &&
      sizeNear(resized, T, 2) && near(cardRect.width, (E.width - 12) * fit, 2) &&
      cardRect.left >= -1 && cardRect.top >= -1 &&
      cardRect.right <= window.innerWidth + 1 && cardRect.bottom <= window.innerHeight + 1;

    await invoke('resize_widget', E);
    await waitForWidgetViewport(E.width, E.height);
    await twoFrames();
    const vpuCards = () => Array.from(document.querySelectorAll('#widget-vpus .widget-vpu'));
    w.cards = vpuCards().length;

    const lastCard = vpuCards()[vpuCards().length - 1];
    const rail = document.querySelector('.widget-rail');
    const railActs = rail ? Array.from(rail.querySelectorAll('button[data-act]')).map((b) => b.getAttribute('data-act')) : [];
    w.controlsIntegrated = !!lastCard && !!rail &&
      ['widget-exit', 'widget-view-prev', 'widget-view-next'].every((a) => railActs.includes(a)) &&
      rail.getBoundingClientRect().left >= lastCard.getBoundingClientRect().right - 0.5 &&
      !lastCard.querySelector('[data-act="widget-exit"]') && !document.querySelector('.widget-live');

    const cardStyle = lastCard ? getComputedStyle(lastCard) : null;
    const after = lastCard ? getComputedStyle(lastCard, '::after') : null;
    w.glassCards = !!cardStyle && !document.querySelector('.widget-meter') &&
      parseFloat(cardStyle.borderTopLeftRadius) > 0 && cardStyle.backgroundImage !== 'none';
    w.doubleGlass = !!after && after.backgroundImage !== 'none' && parseFloat(after.top) > 0;
    w.backdropSlabGone = !!cardStyle && !String(cardStyle.boxShadow).includes('40px') &&
      !!rail && !String(getComputedStyle(rail).boxShadow).includes('38px');

    const faces = Array.from(document.querySelectorAll('#widget-vpus .widget-allocation-face'));
    const outlines = Array.from(document.querySelectorAll('#widget-vpus .widget-screen-outline'));
    const accents = ACCENTS.map(upper);
    const activeRegion = layout.placed.some((p) => (p.regions || []).some((r) => r.w > 0 && r.hR > 0));
    w.regionPaint = (layout.demandCells === 0 ? faces.length === 0 : faces.length > 0 && outlines.length > 0) &&
      faces.every((f) => /^rgba\(\d+,\d+,\d+,0\.(24|42)\)$/.test(f.getAttribute('fill') || '')) &&
      outlines.every((o) => accents.includes(upper(o.getAttribute('stroke')))) &&
      !document.querySelector('.widget-map filter, .widget-map [filter]') &&
      !document.querySelector('.widget-allocation-shine') &&
      (!activeRegion || !!document.querySelector('#widget-vpus .widget-region-outline'));

    w.draggable = typeof requestWidgetDrag === 'function' && String(requestWidgetDrag).includes('start_widget_drag');

    await setWidgetView('capacity');
    const capacitySize = innerSize();
    w.viewSizing = sizeNear(capacitySize, widgetWindowSize('capacity', state.vpus), 2);

    const budget = widgetOutputBudget();
    const meter = (id, expected) => {
      const track = el(id);
      if (!track) return { ok: false, fills: [] };
      const fills = Array.from(track.querySelectorAll('.widget-meter-fill'));
      const logical = fills.reduce((sum, f) => sum + parseFloat(f.getAttribute('width') || '0'), 0) / 1000;
      const trackWidth = track.getBoundingClientRect().width;
      const pixel = trackWidth > 0 ? fills.reduce((sum, f) => sum + f.getBoundingClientRect().width, 0) / trackWidth : 0;
      const ok = (fills.length > 0) === (expected > 0) &&
        fills.every((f) => /^#[0-9a-f]{6}$/i.test(f.getAttribute('fill') || '')) &&
        near(logical, expected, 0.001) && near(pixel, expected, 0.01);
      return { ok, fills };
    };
    const outputExpected = budget.total > 0 ? (budget.program + budget.aux) / budget.total : 0;
    const layerExpected = layout.totalCells > 0 ? layout.demandCells / layout.totalCells : 0;
    const outputMeter = meter('widget-output-meter', outputExpected);
    const layerMeter = meter('widget-layer-meter', layerExpected);
    const auxFill = outputMeter.fills.find((f) => f.classList.contains('out-aux'));
    w.auxOrangeOnly = !accents.includes('#EA580C') &&
      !layerMeter.fills.some((f) => upper(f.getAttribute('fill')) === '#EA580C') &&
      (!auxFill || upper(auxFill.getAttribute('fill')) === '#EA580C');
    const chips = Array.from(document.querySelectorAll('#widget-overview .widget-screen-chip'));
    const transparent = (c) => !c || c === 'transparent' || /^rgba\(0, 0, 0, 0\)$/.test(c);
    w.capacityPaint = outputMeter.ok && layerMeter.ok && w.auxOrangeOnly &&
      chips.every((c) => !transparent(getComputedStyle(c).backgroundColor));

    const overview = el('widget-overview');
    const rows = overview ? Array.from(overview.querySelectorAll('.widget-resource-row')) : [];
    const firstTrack = overview ? overview.querySelector('.widget-resource-track') : null;
    w.capacityView = widgetView === 'capacity' && shown(overview) && !shown(el('widget-vpus')) &&
      rows.length === 2 && rows[0].textContent.includes('OUTPUTS') && rows[1].textContent.includes('LAYERS') &&
      w.capacityPaint && chips.length === state.screens.length + auxScreens(state).length &&
      !!firstTrack && String(firstTrack.getAttribute('aria-label')).includes(`${budget.free} free`);

    const status = liveLink.status;
    liveLink.status = 'error';
    renderWidget(layout);
    const offline = el('widget-offline');
    w.offlineState = card.classList.contains('offline') && shown(offline) &&
      offline.textContent.includes('Connection offline');
    liveLink.status = status;
    renderWidget(layout);

    await setWidgetView('grid');
    await Promise.all(['capacity', 'grid', 'capacity', 'grid', 'capacity', 'grid'].map((v) => setWidgetView(v)));
    const settledSize = innerSize();
    w.alignment = vpuCards().length > 0 && vpuCards().every((c) => {
      const r = c.getBoundingClientRect();
      const map = c.querySelector('.widget-map');
      const head = c.querySelector('.widget-vpu-head');
      if (!map || !head) return false;
      const m = map.getBoundingClientRect();
      return near(r.height, 178, 1) && near(m.width, m.height, 1) && near(m.height, 129, 1) &&
        near(m.top - head.getBoundingClientRect().bottom, 6, 1);
    }) && sizeNear(settledSize, E, 2);

    const ready = widgetMode && shown(el('widget-shell')) && document.body.classList.contains('widget-mode') &&
      w.cards === state.vpus && w.controlsIntegrated && w.draggable && w.glassCards && w.doubleGlass &&
      w.backdropSlabGone && w.regionPaint && w.capacityView && w.offlineState && w.scaling && w.viewSizing &&
      w.alignment && w.zoomLocked && w.boundaryResize &&
      nativeWidgetWindow.resizable === true && nativeWidgetWindow.decorated === false;

    await setWidgetMode(false);
    await wait(350);
    const nativeMainWindow = await invoke('window_mode_state');
    const restored = !widgetMode && !shown(el('widget-shell')) && !document.body.classList.contains('widget-mode') &&
      window.innerWidth >= 900 && nativeMainWindow.resizable === true && nativeMainWindow.decorated === true;

    await setWidgetMode(true);
    await wait(350);
    const repeatedWidgetWindow = await invoke('window_mode_state');
    await setWidgetMode(false);
    await wait(350);
    const repeatedMainWindow = await invoke('window_mode_state');
    const repeatRestore = !widgetMode && window.innerWidth >= 900 &&
      repeatedWidgetWindow.resizable === true && repeatedWidgetWindow.decorated === false &&
      repeatedMainWindow.resizable === true && repeatedMainWindow.decorated === true;

    return {
      ready, restored, repeatRestore,
      zoomLocked: w.zoomLocked, boundaryResize: w.boundaryResize,
      nativeWidgetWindow, nativeMainWindow, repeatedWidgetWindow, repeatedMainWindow,
      cards: w.cards, controlsIntegrated: w.controlsIntegrated, draggable: w.draggable,
      glassCards: w.glassCards, doubleGlass: w.doubleGlass, backdropSlabGone: w.backdropSlabGone,
      regionPaint: w.regionPaint, capacityView: w.capacityView, capacityPaint: w.capacityPaint,
      auxOrangeOnly: w.auxOrangeOnly, offlineState: w.offlineState, scaling: w.scaling,
      viewSizing: w.viewSizing, alignment: w.alignment, sizes1to4, size: measured, resizedSize: resized,
      capacitySize, settledSize,
    };
  }

  // ---- the checks, after the live link is up ----

  async function checks({ zoom, socketReady, nativeSocketReady, invoke }) {
    let layout = computeLayout(state);
    const rotationMathReady = probeRotation();
    const bridge = probeBridge();
    const identity = probeScreenIdentity();
    const cutFillMathReady = probeCutFill();
    const regionMathReady = probeRegions();

    const capacityScreen = el('capacity-screen');
    const connectionScreen = el('connection-screen');
    const capacityVisible = appView === 'capacity' && shown(capacityScreen) && !shown(connectionScreen);
    const manualControlsGone = !['inputs', 'outputs', 'aux', 'screens']
      .some((v) => document.querySelector(`[data-open="${v}"]`)) && !document.querySelector('[data-act="reset"]');
    const stats = el('stats');
    const head = document.querySelector('.capacity-head');
    const statsInline = !!stats && !!head && stats.parentElement === head.parentElement;
    const statsTiles = stats ? Array.from(stats.children).filter((c) => c.classList.contains('stat')).length : 0;

    const event = await timedReRead(() => scheduleLiveRefresh());
    const recovery = await timedReRead(() => { invalidateLiveDeviceCache(); scheduleLiveRefresh(true); });
    layout = computeLayout(state);
    const sync = {
      ready: event.ok && recovery.ok && nativeSocketReady && !!liveLink.reconcile && !!liveLink.heartbeat &&
        liveLink.socketSeenAt > 0 && liveLink.lastReadAt > 0 && LIVE_EVENT_SYNC_MS === 100 &&
        LIVE_EVENT_RETRY_MS === 180 && LIVE_EVENT_RETRY_LIMIT === 2 && LIVE_RECONCILE_MS === 5000,
      eventCadenceMs: LIVE_EVENT_SYNC_MS,
      eventRetryMs: LIVE_EVENT_RETRY_MS,
      eventRetryLimit: LIVE_EVENT_RETRY_LIMIT,
      eventRoundTripMs: event.ms,
      reconciliationMs: LIVE_RECONCILE_MS,
      recoveryRoundTripMs: recovery.ms,
      socketStaleMs: LIVE_SOCKET_STALE_MS,
    };

    const widget = await checkWidget(layout, invoke);
    const built = liveLink.built || {};
    const report = {
      runtime: el('lp-origin') ? el('lp-origin').textContent : '',
      status: liveLink.status,
      socketReady,
      nativeSocketReady,
      view: appView,
      capacityVisible,
      manualControlsGone,
      statsInline,
      statsTiles,
      zoom,
      sync,
      widget: {
        ready: widget.ready,
        restored: widget.restored,
        repeatRestore: widget.repeatRestore,
        zoomLocked: widget.zoomLocked,
        boundaryResize: widget.boundaryResize,
        nativeWidgetWindow: widget.nativeWidgetWindow,
        nativeMainWindow: widget.nativeMainWindow,
        repeatedWidgetWindow: widget.repeatedWidgetWindow,
        repeatedMainWindow: widget.repeatedMainWindow,
        cards: widget.cards,
        controlsIntegrated: widget.controlsIntegrated,
        draggable: widget.draggable,
        glassCards: widget.glassCards,
        doubleGlass: widget.doubleGlass,
        backdropSlabGone: widget.backdropSlabGone,
        regionPaint: widget.regionPaint,
        capacityView: widget.capacityView,
        capacityPaint: widget.capacityPaint,
        auxOrangeOnly: widget.auxOrangeOnly,
        offlineState: widget.offlineState,
        scaling: widget.scaling,
        viewSizing: widget.viewSizing,
        alignment: widget.alignment,
        sizes1to4: widget.sizes1to4,
        size: widget.size,
        resizedSize: widget.resizedSize,
        capacitySize: widget.capacitySize,
        settledSize: widget.settledSize,
      },
      stats: built.stats,
      warnings: built.warnings,
      problems: built.problems,
      layerCounts: state.screens.map((s) => s.layers.length),
      demandLinks: layout.demandLinks,
      demandCells: layout.demandCells,
      rotationMathReady,
      bridgeMathReady: bridge.ready,
      bridgeProbe: bridge.probe,
      screenIdentityReady: identity.ready,
      screenIdentityProbe: identity.probe,
      cutFillMathReady,
      regionMathReady,
      layoutProblems: layout.problems,
    };
    const ok = capacityVisible && manualControlsGone && statsInline && statsTiles === 6 &&
      noProblems(layout.problems) && rotationMathReady && bridge.ready && identity.ready &&
      cutFillMathReady && regionMathReady && zoom.ready && sync.ready && widget.ready &&
      widget.restored && widget.repeatRestore;
    return { ok, report };
  }
})();
