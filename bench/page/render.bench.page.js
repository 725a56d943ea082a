// In-page half of render.bench.js, run by page_snapshot in the real engine: installs the largest planner
// state (4 VPUs, 64 inputs and outputs, 8 screens all with layers, regions, overflow feeds, Cut & Fill,
// core bridges, Aux screens and rotated outputs), shows the Capacity view and times render().
// args: { calls }.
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

state = st;
setAppView('capacity');
const check = computeLayout(state);
if (check.problems.length) throw new Error('the benchmark state does not lay out cleanly: ' + check.problems.join(' | '));

for (let i = 0; i < 30; i++) render();
const renderOnly = [];
const withLayout = [];
for (let i = 0; i < CALLS; i++) {
  const t0 = performance.now();
  render();
  const t1 = performance.now();
  void document.body.offsetHeight; // style and layout of the new markup
  const t2 = performance.now();
  renderOnly.push(t1 - t0);
  withLayout.push(t2 - t0);
}
// A batch, in case the clock is coarse.
const BATCH = 100;
const b0 = performance.now();
for (let i = 0; i < BATCH; i++) render();
const batchMean = (performance.now() - b0) / BATCH;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
  return { median: q(0.5), p90: q(0.9), p99: q(0.99), max: s[s.length - 1] };
};
return {
  engine: navigator.userAgent,
  state: { vpus: state.vpus, inputs: state.inputs.length, outputs: state.outputs.length, screens: state.screens.length,
    layers: state.screens.reduce((n, s) => n + s.layers.length, 0) },
  placed: check.placed.length,
  bridges: check.placed.reduce((n, p) => n + p.segs.length - 1, 0),
  cells: `${check.demandCells}/${check.totalCells}`,
  svgElements: document.querySelectorAll('#matrix svg *').length,
  calls: CALLS,
  render: stats(renderOnly),
  renderAndLayout: stats(withLayout),
  batchMean,
};
