// The heaviest valid planner state, shared by the page benchmarks: 4 VPUs, 64 inputs and 64 outputs,
// 8 screens of 4 outputs each (every program link taken), each screen with 32 regions of which the 4
// with an output hold full layer stacks (7 layers in 8 half-rows, so every row of every VPU is used), and no
// problems. With `dormant` every layer also belongs to three of the regions without outputs, which
// keep their own stacks but occupy nothing.
// A classic script defining one function: the layout bench runs it in node beside the page's model,
// the render bench in the page. `P` reaches the page's functions and constants by name.
function heaviestState(P, dormant) {
  const st = P.blankState();
  st.vpus = 4;
  st.inSlots = P.SLOT_MAX;
  st.outSlots = P.SLOT_MAX;
  P.resizeSlots(st);
  st.inputs.forEach((inp, i) => {
    inp.cap = i % 2 ? 2 : 1; // the layers below take the Cap 1 ones
    inp.fmt = P.fmtOfCap(inp.cap);
    inp.label = `Source ${i + 1}`;
  });
  st.outputs.forEach((o, i) => { o.label = `Output ${i + 1}`; });
  for (let n = 0; n < 8; n++) {
    const outs = [0, 1, 2, 3].map((k) => st.outputs[n * 4 + k].id);
    const regions = Array.from({ length: 32 }, (_, i) => ({ id: i + 1, key: i + 1 }));
    const outRegion = {};
    outs.forEach((id, k) => { outRegion[id] = k + 1; });
    // 28 layers, 7 in each region with an output, filling its 8 half-rows: six Cap 1 split layers and a
    // Cap 1 mixing layer on top, or in every other region a Cap 1 split layer with Cut & Fill in its place.
    const layers = [];
    for (let r = 0; r < 4; r++) {
      for (let i = 0; i < 7; i++) {
        const input = st.inputs[(n * 28 + r * 7 + i) * 2 % 64];
        const own = dormant ? [r + 1, 5 + (i + n) % 28, 5 + (i + r + 9) % 28, 5 + (i + n + 19) % 28] : [r + 1];
        const odd = i === 0;
        layers.push({ src: { type: 'input', id: input.id }, mode: odd && (r + n) % 2 === 0 ? 'mix' : 'split',
          cutFill: odd && (r + n) % 2 === 1, regions: own, capacity: 0 });
      }
    }
    st.screens.push({ id: st.nextId++, tag: `S${n + 1}`, label: `Screen ${n + 1}`, colorIdx: n, outs, regions,
      outRegion, layers });
  }
  // Aux screens and rotated outputs on the plugs the screens leave free.
  for (const i of [32, 36, 44]) {
    Object.assign(st.outputs[i], { role: 'aux', auxLabel: `Aux ${i}`,
      auxLayers: [{ src: { type: 'input', id: st.inputs[i - 30].id }, capacity: 2 }, { src: { type: 'clock' } }] });
  }
  for (const i of [48, 52, 56]) Object.assign(st.outputs[i], { cap: 2, fmt: P.fmtOfCap(2), rotationEnabled: true, rotation: '90_DEGREE' });
  return st;
}
