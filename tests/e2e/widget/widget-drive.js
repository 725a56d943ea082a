// Drives the page for page_snapshot: a hand-built state on 1 or 4 VPUs shown as the widget in the
// grid or the capacity view, online or offline, and answers what the self-test measures in the
// real engine (card and map geometry, the meters' pixel shares, the chips' colours).
// args: { vpus: 1 | 4, view: 'grid' | 'capacity', online: true | false, desk: true | false }
// With desk, a desktop-like backdrop stands behind the transparent page, so the glass shows in the PNG.
const vpus = args && args.vpus === 4 ? 4 : 1;
const st = blankState();
st.vpus = vpus;
st.inSlots = 8 * vpus;
st.outSlots = 8 * vpus;
resizeSlots(st);
const input = (i) => ({ type: 'input', id: st.inputs[i].id });
const lay = (i, mode, capacity, extra = {}) => ({ src: input(i), mode, cutFill: false, region: 'all', capacity, ...extra });
const add = (s) => { s.id = st.nextId++; st.screens.push(s); return s; };
st.outputs[7].role = 'aux';
st.outputs[7].auxLabel = 'Confidence';
st.outputs[7].auxLayers = [{ src: input(0), capacity: 1 }];
Object.assign(st.outputs[0], { cap: 2, rotationEnabled: true, rotation: '90_DEGREE' });

add({
  tag: 'S1', label: 'Main stage', colorIdx: 0, outs: [st.outputs[0].id, st.outputs[2].id],
  layers: [lay(0, 'mix', 1), lay(1, 'mix', 1), lay(2, 'split', 2), lay(3, 'split', 1)],
});
add({
  tag: 'S2', label: 'Side screens', colorIdx: 2, outs: [st.outputs[3].id, st.outputs[4].id],
  regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  outRegion: { [st.outputs[3].id]: 1, [st.outputs[4].id]: 2 },
  layers: [
    { src: input(1), mode: 'mix', cutFill: false, regions: [1], capacity: 2 },
    lay(2, 'mix', 1),
    { src: input(3), mode: 'split', cutFill: false, regions: [2], capacity: 1 },
  ],
});
add({ tag: 'S3', label: 'Monitors', colorIdx: 3, outs: [st.outputs[5].id], layers: [lay(0, 'split', 1)] });
if (vpus === 4) {
  for (let v = 1; v < 4; v++) {
    const base = 8 * v;
    add({
      tag: `S${3 + v}`, label: `Wall ${v}`, colorIdx: 3 + v,
      outs: [st.outputs[base].id, st.outputs[base + 1].id, st.outputs[base + 2].id],
      layers: Array.from({ length: 2 + v }, (_, k) => lay(k % 4, k % 2 ? 'split' : 'mix', 1)),
    });
  }
}

if (args && args.desk) {
  document.documentElement.style.background = 'linear-gradient(135deg, #1d3b5a 0%, #4f7394 45%, #c98b5a 100%)';
}
state = st;
liveLink.status = args && args.online ? 'ready' : 'error';
setAppView('capacity');
render();
await setWidgetMode(true);
await setWidgetView(args && args.view === 'capacity' ? 'capacity' : 'grid');
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

const layout = computeLayout(state);
const rect = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; };
const cards = [...document.querySelectorAll('#widget-vpus .widget-vpu')].map((c) => ({
  card: rect(c),
  head: rect(c.querySelector('.widget-vpu-head')),
  map: rect(c.querySelector('.widget-map')),
}));
const meter = (id) => {
  const track = document.getElementById(id);
  if (!track) return null;
  const fills = [...track.querySelectorAll('.widget-meter-fill')];
  const tw = track.getBoundingClientRect().width;
  return {
    trackWidth: tw,
    logical: fills.reduce((s, f) => s + parseFloat(f.getAttribute('width')), 0) / 1000,
    pixel: tw > 0 ? fills.reduce((s, f) => s + f.getBoundingClientRect().width, 0) / tw : 0,
    fills: fills.map((f) => [f.getAttribute('class'), f.getAttribute('fill'), f.getBoundingClientRect().width]),
  };
};
const budget = widgetOutputBudget();
return {
  problems: layout.problems,
  viewport: [innerWidth, innerHeight],
  widgetCard: rect(document.querySelector('.widget-card')),
  rail: rect(document.querySelector('.widget-rail')),
  cards,
  outputs: meter('widget-output-meter'),
  outputsExpected: budget.total ? (budget.program + budget.aux) / budget.total : 0,
  layers: meter('widget-layer-meter'),
  layersExpected: layout.totalCells ? layout.demandCells / layout.totalCells : 0,
  chips: [...document.querySelectorAll('#widget-overview .widget-screen-chip')].map((c) => [c.className, getComputedStyle(c).backgroundColor]),
  offlineShown: getComputedStyle(document.getElementById('widget-offline')).display !== 'none',
};
