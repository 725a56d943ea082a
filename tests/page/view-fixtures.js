'use strict';
// Hand-built planner states for the capacity view tests. The states are plain data built on the
// page's own blankState/resizeSlots, then installed as the page's `state`.

// A rack of `vpus` VPUs with the default 8 inputs and 8 outputs per VPU (or `slots` of each).
function rack(page, vpus, slots = 8 * vpus) {
  const st = JSON.parse(page.run(`JSON.stringify((() => {
    const s = blankState();
    s.vpus = ${vpus}; s.inSlots = ${slots}; s.outSlots = ${slots};
    resizeSlots(s);
    return s;
  })())`));
  return st;
}

// One layer on input `input` (0-based slot), with the declared capacity.
function layer(st, { input = 0, cap = 1, mode = 'mix', cutFill = false, regions } = {}) {
  const ly = { src: { type: 'input', id: st.inputs[input].id }, mode, cutFill, region: 'all', capacity: cap };
  if (regions) {
    delete ly.region;
    ly.regions = regions;
  }
  return ly;
}

// A screen on the outputs at the given 0-based plug positions; returns the record (already added).
function screen(st, { plugs, layers = [], label = '', colorIdx = st.screens.length % 8, regions, outRegion }) {
  const s = { id: st.nextId++, label, colorIdx, outs: plugs.map((i) => st.outputs[i].id), layers };
  if (regions) s.regions = regions;
  if (outRegion) s.outRegion = outRegion;
  st.screens.push(s);
  return s;
}

function install(page, st) {
  page.run(`state = ${JSON.stringify(st)};`);
}

// The example of a screen that bridges from VPU 1 onto VPU 2: A (six Cap 1 MIX layers) fills 12
// half-rows of VPU 1, B (four) gets the 4 left there and continues on a core span of VPU 2.
function bridgeExample(page) {
  const st = rack(page, 2);
  const a = screen(st, { plugs: [0], label: 'Alpha', layers: Array.from({ length: 6 }, () => layer(st)) });
  const b = screen(st, { plugs: [1], label: 'Bravo', layers: Array.from({ length: 4 }, () => layer(st)) });
  return { st, a, b };
}

module.exports = { rack, layer, screen, install, bridgeExample };
