'use strict';
// Small builders for planner states, shared by the model, rules and layout tests. The functions under test
// always come from the real page (harness.loadPage); nothing here re-implements them.
const { loadPage } = require('./harness');

// The page's globals by name: P.computeLayout(st), P.state, ...
function planPage() {
  const page = loadPage();
  const P = new Proxy({}, { get: (_, name) => page.run(String(name)) });
  return { page, P };
}

// Page objects come from another realm; compare them as plain JSON data.
function plain(x) {
  return JSON.parse(JSON.stringify(x));
}

function mapEntries(m) {
  return [...m].map(([k, v]) => [k, plain(v)]);
}

function slotLayer(cap, mode = 'split', extra = {}) {
  return { src: { type: 'slot', cap }, capacity: cap, mode, region: 'all', ...extra };
}

function layers(n, cap, mode) {
  return Array.from({ length: n }, () => slotLayer(cap, mode));
}

// A blank state of `vpus` VPUs with the default slot counts, resized through the page's own resizeSlots.
function rack(P, vpus = 1, outSlots) {
  const st = P.blankState();
  st.vpus = vpus;
  st.inSlots = P.DEF_SLOTS(Math.max(vpus, 1));
  st.outSlots = outSlots === undefined ? P.DEF_SLOTS(Math.max(vpus, 1)) : outSlots;
  P.resizeSlots(st);
  return st;
}

// A screen on the given 0-based plugs of st.
function screenOn(st, id, plugs, stack, extra = {}) {
  return {
    id,
    label: '',
    colorIdx: 0,
    outs: plugs.map((i) => st.outputs[i].id),
    regions: [],
    outRegion: {},
    layers: stack,
    ...extra,
  };
}

module.exports = { planPage, plain, mapEntries, slotLayer, layers, rack, screenOn };
