// The long-lived page of the differential redraw run: goes through random steps (planner states with
// screens put in and taken out, layer modes, Cut & Fill, labels with <&>"', rotation, Aux screens,
// regions, 0 to 4 VPUs, resets; the link going up and down; widget mode and, in it, both widget views;
// the pointer resting on a screen, with its glow and tooltip, before about half of the redraws outside
// widget mode) and answers
// the view and the document after each redraw, and what the steps were.
// args: { seed, steps }, or { reduced: true } for the reduced case: redraw A, B, A; the pointer rests
// on the screen; redraw B; redraw A without the pointer.
let seed = args.seed >>> 0 || 1;
function rnd() {
  seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
  return seed / 4294967296;
}
const pick = (list) => list[Math.floor(rnd() * list.length)];
const chance = (p) => rnd() < p;
const NASTY = ['Main <LED>', 'Side & "B"', "Wall 'left'", 'A&B <i>x</i>', '"quoted" > wall', 'Plain', ''];
const out = [];
const trace = [];

async function redrawn(what) {
  trace.push(what);
  out.push({ what, at: trace.length, view: describeView(), doc: await documentMarkup() });
}

// The pointer rests on a screen of the matrix (its glow and tooltip), or leaves the matrix; only while
// the matrix shows (not in widget mode), as with a real pointer.
function hover() {
  if (widgetMode) return;
  const targets = [...document.querySelectorAll('#matrix [data-hover-screen]')];
  const matrix = document.querySelector('#matrix');
  if (!targets.length || chance(0.15)) {
    matrix.dispatchEvent(new PointerEvent('pointerleave'));
    trace.push('pointer leaves');
    return;
  }
  const t = pick(targets);
  const box = t.getBoundingClientRect();
  t.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: box.left + 2, clientY: box.top + 2 }));
  trace.push(`pointer on screen ${t.getAttribute('data-hover-screen')}`);
}

function freshState(vpus) {
  const st = blankState();
  st.vpus = vpus;
  st.inSlots = Math.max(8, 8 * vpus);
  st.outSlots = Math.max(8, 8 * vpus);
  resizeSlots(st);
  st.inputs.forEach((inp, i) => {
    inp.cap = pick([1, 1, 1, 2, 4]);
    inp.fmt = fmtOfCap(inp.cap);
    inp.label = chance(0.3) ? pick(NASTY) : `In ${i + 1}`;
  });
  st.outputs.forEach((o) => { if (chance(0.2)) o.label = pick(NASTY); });
  const screens = Math.floor(rnd() * 5);
  for (let k = 0; k < screens; k++) addScreen(st);
  return st;
}

function randomLayer(st) {
  const ly = { src: { type: 'input', id: pick(st.inputs).id }, mode: pick(['mix', 'split']), cutFill: chance(0.2), region: 'all', capacity: 0 };
  if (st.screens.length && chance(0.1)) ly.src = { type: 'screen', id: pick(st.screens).id };
  return ly;
}

function addScreen(st) {
  const used = new Set(st.screens.flatMap((s) => s.outs));
  const free = st.outputs.filter((o) => !used.has(o.id) && o.role !== 'aux');
  if (!free.length) return;
  const start = Math.floor(rnd() * free.length);
  const outs = free.slice(start, start + 1 + Math.floor(rnd() * 3)).map((o) => o.id);
  const layers = Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => randomLayer(st));
  const s = { id: st.nextId++, tag: `S${st.screens.length + 1}`, label: chance(0.6) ? pick(NASTY) : '',
    colorIdx: st.screens.length % 8, outs, regions: [], outRegion: {}, layers };
  if (outs.length > 1 && chance(0.3)) {
    s.regions = [{ id: 1, key: 1 }, { id: 2, key: 2 }];
    outs.forEach((id, i) => { s.outRegion[id] = (i % 2) + 1; });
    s.layers.forEach((l) => { delete l.region; l.regions = [pick([1, 2])]; });
  }
  st.screens.splice(Math.floor(rnd() * (st.screens.length + 1)), 0, s);
}

let removed = [];
const STATE_STEPS = [
  ['a screen is put in', (st) => addScreen(st)],
  ['a screen is taken out', (st) => { if (st.screens.length) removed.push(...st.screens.splice(Math.floor(rnd() * st.screens.length), 1)); }],
  ['a screen taken out comes back', (st) => { if (removed.length) st.screens.splice(Math.floor(rnd() * (st.screens.length + 1)), 0, removed.pop()); }],
  ['a layer changes its mode', (st) => { const s = pick(st.screens); if (s && s.layers.length) { const l = pick(s.layers); l.mode = l.mode === 'mix' ? 'split' : 'mix'; } }],
  ['a layer changes Cut & Fill', (st) => { const s = pick(st.screens); if (s && s.layers.length) { const l = pick(s.layers); l.cutFill = !l.cutFill; } }],
  ['a layer is added', (st) => { const s = pick(st.screens); if (s) s.layers.push(randomLayer(st)); }],
  ['a layer is removed', (st) => { const s = pick(st.screens); if (s && s.layers.length > 1) s.layers.splice(Math.floor(rnd() * s.layers.length), 1); }],
  ['a label changes', (st) => {
    const kind = pick(['screen', 'output', 'input']);
    const list = kind === 'screen' ? st.screens : kind === 'output' ? st.outputs : st.inputs;
    if (list.length) pick(list).label = pick(NASTY);
  }],
  ['an output turns its rotation', (st) => {
    const o = pick(st.outputs);
    if (!o) return;
    o.cap = o.rotationEnabled ? 1 : 2;
    o.fmt = fmtOfCap(o.cap);
    o.rotationEnabled = !o.rotationEnabled;
    o.rotation = pick(['90_DEGREE', '180_DEGREE', '270_DEGREE']);
  }],
  ['an output becomes an Aux screen or stops being one', (st) => {
    const o = pick(st.outputs);
    if (!o) return;
    if (o.role === 'aux') { o.role = 'pgm'; o.auxLayers = []; return; }
    Object.assign(o, { role: 'aux', auxLabel: pick(NASTY), auxLayers: [{ src: { type: 'clock' }, capacity: pick([1, 2]) }] });
  }],
  ['the VPU count changes', (st) => {
    st.vpus = Math.floor(rnd() * 5);
    st.inSlots = Math.max(8, 8 * st.vpus);
    st.outSlots = Math.max(8, 8 * st.vpus);
    resizeSlots(st);
    const ids = new Set(st.outputs.map((o) => o.id));
    st.screens.forEach((s) => { s.outs = s.outs.filter((id) => ids.has(id)); });
  }],
];

setAppView('capacity');
if (args.reduced) {
  // A and B differ only in the screen's label.
  const a = freshState(1);
  a.screens = [];
  addScreen(a);
  a.screens[0].label = 'Alpha';
  const b = clone(a);
  b.screens[0].label = 'Beta';
  for (const [st, what] of [[a, 'A'], [b, 'B'], [a, 'A']]) { state = clone(st); render(); await redrawn(`redraw ${what}`); }
  const target = document.querySelector('#matrix [data-hover-screen]');
  const box = target.getBoundingClientRect();
  target.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: box.left + 2, clientY: box.top + 2 }));
  trace.push('pointer on the screen');
  state = clone(b); render(); await redrawn('redraw B');
  state = clone(a); render(); await redrawn('redraw A');
  const title = document.querySelector('#matrix g.screen-g circle ~ title').textContent;
  return { out, trace, title };
}

state = freshState(2);
render();
await redrawn('first drawing');
for (let n = 0; n < args.steps; n++) {
  if (chance(0.5)) hover();
  const r = rnd();
  if (r < 0.06) {
    await setWidgetMode(!widgetMode);
    trace.push(`widget mode ${widgetMode ? 'on' : 'off'}`);
    await redrawn('widget mode switched');
  } else if (r < 0.14 && widgetMode) {
    // The view buttons are in the widget.
    await setWidgetView(widgetView === 'grid' ? 'capacity' : 'grid');
    await redrawn(`widget view ${widgetView}`);
  } else if (r < 0.2) {
    liveLink.status = pick(['ready', 'idle', 'error']);
    render();
    await redrawn(`link ${liveLink.status}`);
  } else if (r < 0.24) {
    state = freshState(Math.floor(rnd() * 5));
    removed = [];
    render();
    await redrawn('reset to a new state');
  } else {
    const st = clone(state);
    const steps = 1 + Math.floor(rnd() * 3);
    const names = [];
    for (let k = 0; k < steps; k++) {
      const [name, change] = pick(STATE_STEPS);
      change(st);
      names.push(name);
    }
    state = st;
    render();
    await redrawn(names.join('; '));
  }
}
return { out, trace };
