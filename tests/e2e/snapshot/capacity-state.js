// Drives the page for page_snapshot: installs a hand-built state on two VPUs (a rotated output,
// a screen with regions bridged onto VPU 2, an overflow feed, a wasted half cell, an Aux screen),
// shows the Capacity view, and optionally hovers one screen so the tooltip is in the picture.
// args: { hover: 'S2' } hovers that screen; without it nothing is hovered.
//   tests/e2e/xrun -- build/tests/e2e/snapshot/page_snapshot --page build/web/index.html \
//     --script tests/e2e/snapshot/capacity-state.js --width 1380,700 --out /tmp/capacity.png
const st = blankState();
st.vpus = 2;
st.inSlots = 16;
st.outSlots = 16;
resizeSlots(st);
st.inputs[0].label = 'Camera 1';
st.inputs[1].label = 'Playback A';
st.inputs[2].label = 'Graphics';
st.inputs[3].label = 'Stage left camera';
Object.assign(st.outputs[0], { cap: 2, label: 'Main LED wall', rotationEnabled: true, rotation: '90_DEGREE' });
st.outputs[2].label = 'Main LED edge';
st.outputs[3].label = 'Side left';
st.outputs[4].label = 'Side right';
st.outputs[5].label = 'Delay';
st.outputs[6].label = 'Monitor A';
st.outputs[7].label = 'Monitor B';
Object.assign(st.outputs[12], {
  role: 'aux', auxLabel: 'Confidence',
  auxLayers: [{ src: { type: 'input', id: st.inputs[0].id }, capacity: 1 }, { src: { type: 'clock' }, capacity: 1 }],
});

const input = (i) => ({ type: 'input', id: st.inputs[i].id });
const lay = (i, mode, capacity, extra = {}) => ({ src: input(i), mode, cutFill: false, region: 'all', capacity, ...extra });
const add = (s) => { s.id = st.nextId++; st.screens.push(s); return s; };

const main = add({
  tag: 'S1', label: 'Main stage', colorIdx: 0, outs: [st.outputs[0].id, st.outputs[2].id],
  layers: [lay(0, 'mix', 1), lay(1, 'mix', 1), lay(2, 'split', 2), lay(3, 'mix', 1), lay(1, 'split', 1, { cutFill: true }), lay(0, 'mix', 1)],
});
const side = add({
  tag: 'S2', label: 'Side screens', colorIdx: 2, outs: [st.outputs[3].id, st.outputs[4].id],
  regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  outRegion: { [st.outputs[3].id]: 1, [st.outputs[4].id]: 2 },
  layers: [
    { src: input(1), mode: 'mix', cutFill: false, regions: [1], capacity: 2 },
    lay(2, 'mix', 1),
    { src: input(3), mode: 'split', cutFill: false, regions: [2], capacity: 1 },
  ],
});
add({
  tag: 'S3', label: 'Delay line', colorIdx: 3, outs: [st.outputs[5].id],
  layers: [{ src: { type: 'screen', id: main.id }, mode: 'split', cutFill: false, region: 'all', capacity: 0 }, lay(2, 'split', 1)],
});
add({ tag: 'S4', label: 'Monitors', colorIdx: 4, outs: [st.outputs[6].id, st.outputs[7].id], layers: [lay(0, 'split', 1)] });

state = st;
setAppView('capacity');
render();

const result = { problems: computeLayout(state).problems, width: innerWidth, scrollHeight: document.documentElement.scrollHeight };
if (args && args.hover) {
  const s = state.screens.find((x) => x.tag === args.hover);
  const target = s && [...document.querySelectorAll(`[data-hover-screen="${s.id}"]`)].pop();
  if (target) {
    const r = target.getBoundingClientRect();
    target.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
    const t = document.getElementById('tip').getBoundingClientRect();
    result.tip = { left: t.left, top: t.top, width: t.width, height: t.height };
  }
}
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return result;
