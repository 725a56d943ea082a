// Page side of paint_test: a hand-built planner state on 1 or 4 VPUs, the widget views, and what the
// test reads back from the engine. Evaluated once in the loaded page; everything is under `paint`.
window.paint = (() => {
  const frames = (n) => new Promise((resolve) => {
    const step = () => (n-- > 0 ? requestAnimationFrame(step) : resolve());
    step();
  });

  // Three screens on VPU 1 (one with regions, one rotated output, an Aux output) and, with 4 VPUs, one
  // wall per further VPU.
  function build(vpus) {
    const st = blankState();
    st.vpus = vpus;
    st.inSlots = 8 * vpus;
    st.outSlots = 8 * vpus;
    resizeSlots(st);
    const input = (i) => ({ type: 'input', id: st.inputs[i].id });
    const lay = (i, mode, capacity) => ({ src: input(i), mode, cutFill: false, region: 'all', capacity });
    const add = (s) => { s.id = st.nextId++; st.screens.push(s); };
    st.outputs[7].role = 'aux';
    st.outputs[7].auxLabel = 'Confidence';
    st.outputs[7].auxLayers = [{ src: input(0), capacity: 1 }];
    Object.assign(st.outputs[0], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE' });
    add({ tag: 'S1', label: 'Main stage', colorIdx: 0, outs: [st.outputs[0].id, st.outputs[2].id],
      layers: [lay(0, 'mix', 1), lay(1, 'mix', 1), lay(2, 'split', 2), lay(3, 'split', 1)] });
    add({ tag: 'S2', label: 'Side screens', colorIdx: 2, outs: [st.outputs[3].id, st.outputs[4].id],
      regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
      outRegion: { [st.outputs[3].id]: 1, [st.outputs[4].id]: 2 },
      layers: [{ src: input(1), mode: 'mix', cutFill: false, regions: [1], capacity: 2 }, lay(2, 'mix', 1),
        { src: input(3), mode: 'split', cutFill: false, regions: [2], capacity: 1 }] });
    add({ tag: 'S3', label: 'Monitors', colorIdx: 3, outs: [st.outputs[5].id], layers: [lay(0, 'split', 1)] });
    for (let v = 1; v < vpus; v++) {
      const base = 8 * v;
      add({ tag: `S${3 + v}`, label: `Wall ${v}`, colorIdx: 3 + v,
        outs: [st.outputs[base].id, st.outputs[base + 1].id, st.outputs[base + 2].id],
        layers: Array.from({ length: 2 + v }, (_, k) => lay(k % 4, k % 2 ? 'split' : 'mix', 1)) });
    }
    return st;
  }

  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };

  return {
    // Shows the built state (or `st`) in the capacity view, online or offline.
    use(vpus, online, st) {
      state = st || build(vpus);
      liveLink.status = online ? 'ready' : 'error';
      setAppView('capacity');
      render();
      return computeLayout(state).problems.length;
    },
    build,
    async settled() {
      await document.fonts.ready;
      await frames(3);
      return [innerWidth, innerHeight];
    },
    async widget(view) {
      if (!widgetMode) await setWidgetMode(true);
      if (widgetView !== view) await setWidgetView(view);
      const size = widgetWindowSize(view);
      await waitForWidgetViewport(size.width, size.height, 3000);
      return this.settled();
    },
    async leave() {
      await setWidgetMode(false);
      return this.settled();
    },
    // The widget window at another size than its view's (as the user's resize leaves it).
    async size(width, height) {
      await window.__TARNWICK_HOST__.core.invoke('resize_widget', { width, height });
      await waitForWidgetViewport(width, height, 3000);
      return this.settled();
    },
    rect(selector) {
      const el = document.querySelector(selector);
      return el ? rect(el) : null;
    },
    // The offline pill of the widget: its box, the overlay's and the card's, and on how many lines its
    // text stands.
    offlinePill() {
      const pill = document.querySelector('#widget-offline span');
      const range = document.createRange();
      range.selectNodeContents(pill);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      return { pill: rect(pill), overlay: rect(document.querySelector('#widget-offline')), card: rect(document.querySelector('.widget-card')), lines };
    },
    // Every link bubble's label whose drawn text reaches past its bubble (drawing units).
    labelFaults() {
      const faults = [];
      let labels = 0;
      for (const text of document.querySelectorAll('#matrix svg text')) {
        const bubble = text.previousElementSibling;
        if (!bubble || bubble.tagName !== 'rect' || bubble.getAttribute('y') !== '32' || bubble.getAttribute('height') !== '21') continue;
        labels++;
        const box = text.getBBox();
        const x = Number(bubble.getAttribute('x')), w = Number(bubble.getAttribute('width'));
        if (box.x < x || box.x + box.width > x + w) {
          faults.push(`"${text.textContent}" spans ${box.x.toFixed(1)} to ${(box.x + box.width).toFixed(1)}, its bubble ${x} to ${x + w}`);
        }
      }
      return { labels, faults, baloo: document.fonts.check('800 11px "Baloo 2"') && [...document.fonts].some((f) => f.family.includes('Baloo 2') && f.status === 'loaded') };
    },
  };
})();
'ok';
