// In-page half of render.bench.js, run by page_snapshot in the real engine (after heaviest-state.js):
// shows the Capacity view and times render(), alone and with the style and layout it causes, on two
// states: the bench's own (4 VPUs, 64 inputs and outputs, 8 screens all with layers, regions, overflow
// feeds, Cut & Fill, core bridges, Aux screens and rotated outputs) and the heaviest valid one
// (heaviestState: 8 screens each with 32 regions and full layer stacks). Three series on each:
//   unchanged  the same state drawn again and again;
//   layer      two states that differ in one layer's mixer mode (screen S1), alternating;
//   screen     two states that differ in one screen (S3 present or taken out, which moves the screens
//              after it), alternating.
// args: { calls, widget } (widget: draw with the widget shown, as in widget mode).
const CALLS = (args && args.calls) || 300;

const st = blankState();
st.vpus = 4;
st.inSlots = SLOT_MAX;
st.outSlots = SLOT_MAX;
resizeSlots(st);
st.inputs.forEach((inp, i) => {
  inp.cap = i % 8 === 2 ? 2 : 1;
  inp.fmt = fmtOfCap(inp.cap);
  inp.label = `Source ${i + 1}`;
});
st.outputs.forEach((o, i) => { o.label = `Output ${i + 1}`; });
const input = (i) => ({ type: 'input', id: st.inputs[i].id });
const layer = (src, mode, extra = {}) => ({ src, mode, cutFill: false, region: 'all', capacity: 0, ...extra });
let nextPlug = 0;
const screen = (n, layers, extra = {}) => {
  const outs = Array.from({ length: n }, () => st.outputs[nextPlug++].id);
  const s = { id: st.nextId++, tag: `S${st.screens.length + 1}`, label: `Screen ${st.screens.length + 1}`,
    colorIdx: st.screens.length % 8, outs, regions: [], outRegion: {}, layers, ...extra };
  st.screens.push(s);
  return s;
};

// S1: four outputs in four regions, eight layers spread over them.
const wall = screen(4, Array.from({ length: 8 }, (_, i) => {
  const l = layer(input(i), i % 3 ? 'split' : 'mix', { regions: [(i % 4) + 1, ((i + 1) % 4) + 1] });
  delete l.region;
  return l;
}), { regions: [1, 2, 3, 4].map((k) => ({ id: k, key: k })) });
wall.outs.forEach((id, i) => { wall.outRegion[id] = i + 1; });
// S2 fills the rest of VPU 1 and continues on a core bridge on VPU 2.
screen(4, [layer(input(8), 'mix', { cutFill: true }), layer(input(9), 'split', { cutFill: true }), layer(input(11), 'mix'), layer(input(12), 'mix'), layer(input(13), 'mix')]);
// S3 shows S1 on a split layer (an overflow feed).
screen(3, [layer({ type: 'screen', id: wall.id }, 'split'), layer(input(14), 'split')]);
// S4 crosses from VPU 2 into VPU 3; S5 shows S4 and has two regions.
const left = screen(2, [layer(input(17), 'mix')]);
const pair = screen(2, [layer({ type: 'screen', id: left.id }, 'split'), layer(input(20), 'split', { regions: [2] })],
  { regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }] });
pair.outs.forEach((id, i) => { pair.outRegion[id] = i + 1; });
screen(3, [layer(input(21), 'mix'), layer(input(22), 'mix'), layer(input(23), 'split', { cutFill: true })]);
screen(3, [layer(input(24), 'mix'), layer(input(25), 'split'), layer(input(27), 'split'), layer(input(28), 'mix')]);
screen(2, [layer(input(29), 'split'), layer(input(30), 'split'), layer(input(31), 'mix')]);
for (const i of [32, 36, 44]) {
  Object.assign(st.outputs[i], { role: 'aux', auxLabel: `Aux ${i}`, auxLayers: [{ src: input(i - 30), capacity: 2 }, { src: { type: 'clock' } }] });
}
for (const i of [48, 52, 56]) Object.assign(st.outputs[i], { cap: 2, fmt: fmtOfCap(2), rotationEnabled: true, rotation: '90_DEGREE' });

const checkOf = (s) => {
  const l = computeLayout(s);
  if (l.problems.length) throw new Error('a benchmark state does not lay out cleanly: ' + l.problems.join(' | '));
  return l;
};
// A state and its two variants: one layer of S1 changes its mixer mode; S3 is taken out (its outputs stay).
function variants(base) {
  const layerVariant = clone(base);
  layerVariant.screens[0].layers[0].mode = layerVariant.screens[0].layers[0].mode === 'mix' ? 'split' : 'mix';
  const screenVariant = clone(base);
  screenVariant.screens.splice(2, 1);
  checkOf(layerVariant);
  checkOf(screenVariant);
  return { base, layerVariant, screenVariant, check: checkOf(base) };
}
setAppView('capacity');
if (args && args.widget) showWidgetDom(true);
const P = { blankState, resizeSlots, fmtOfCap, SLOT_MAX };
const benches = [['bench', variants(st)], ['heaviest', variants(heaviestState(P, false))]];


const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.max(0, Math.ceil(f * s.length) - 1))];
  return { median: q(0.5), p95: q(0.95), p99: q(0.99), max: s[s.length - 1] };
};

function series(states) {
  for (let i = 0; i < 30; i++) { state = states[i % states.length]; render(); }
  void document.body.offsetHeight;
  const renderOnly = [];
  const withLayout = [];
  for (let i = 0; i < CALLS; i++) {
    state = states[i % states.length];
    const t0 = performance.now();
    render();
    const t1 = performance.now();
    void document.body.offsetHeight; // style and layout of what render() changed
    const t2 = performance.now();
    renderOnly.push(t1 - t0);
    withLayout.push(t2 - t0);
  }
  // A batch with style and layout after each call, in case the clock is coarse.
  const BATCH = 100;
  const b0 = performance.now();
  for (let i = 0; i < BATCH; i++) {
    state = states[i % states.length];
    render();
    void document.body.offsetHeight;
  }
  const batchMean = (performance.now() - b0) / BATCH;
  return { render: stats(renderOnly), renderAndLayout: stats(withLayout), batchMean };
}

const result = { engine: navigator.userAgent, widget: !!(args && args.widget), calls: CALLS, states: [] };
for (const [name, { base, layerVariant, screenVariant, check }] of benches) {
  state = base;
  render();
  result.states.push({
    name,
    state: { vpus: base.vpus, inputs: base.inputs.length, outputs: base.outputs.length, screens: base.screens.length,
      layers: base.screens.reduce((n, s) => n + s.layers.length, 0),
      regions: base.screens.reduce((n, s) => n + s.regions.length, 0) },
    placed: check.placed.length,
    bridges: check.placed.reduce((n, p) => n + p.segs.length - 1, 0),
    cells: `${check.demandCells}/${check.totalCells}`,
    svgElements: document.querySelectorAll('#matrix svg *').length,
    markupBytes: $('#matrix').innerHTML.length,
    unchanged: series([base]),
    layer: series([base, layerVariant]),
    screen: series([base, screenVariant]),
  });
}
return result;
