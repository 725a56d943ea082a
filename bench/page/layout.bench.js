'use strict';
// Times computeLayout of the page's own script on the largest states the planner holds:
//   largest   4 VPUs, 64 inputs, 64 outputs, 8 screens (one with 32 regions, overflow feeds, Cut & Fill,
//             bridges) and Aux screens;
//   heaviest  4 VPUs, 64 inputs and outputs, 8 screens each with 32 regions and full layer stacks
//             (heaviest-state.js);
//   dormant   the heaviest state with every layer also in three regions without outputs.
// The live sync runs the layout up to five times per read, so one call must stay at or below 0.2 ms
// (median) on each of them.
//   node bench/page/layout.bench.js [calls]
//
// The budget is checked in the real engine (WebKitGTK through page_snapshot, taken from $PAGE_SNAPSHOT, else
// from build/ or any build-*/; without $DISPLAY it runs under tests/e2e/xrun) and on the model, rules and
// layout files of the page (web/model.js, rules.js, layout.js) run as one classic script in node's own global scope. Without
// page_snapshot only the second is checked. The jsdom page of the tests is timed for comparison only: global
// lookups inside a node vm context are several times slower than in a browser.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { loadPage, WEB } = require('../../tests/page/harness');

const ROOT = path.join(__dirname, '..', '..');

const CALLS = Number(process.argv[2]) || 20000;
const LIMIT_MS = 0.2;
const HEAVIEST = fs.readFileSync(path.join(__dirname, 'heaviest-state.js'), 'utf8');

// The model, the rules and the layout engine, as one script: the page's own files, in the page's order.
const LAYOUT_FILES = ['model.js', 'rules.js', 'layout.js'];
function layoutScript() {
  return LAYOUT_FILES.map((f) => fs.readFileSync(path.join(WEB, f), 'utf8')).join('');
}

function largestState(P) {
  const st = P.blankState();
  st.vpus = 4;
  st.inSlots = P.SLOT_MAX;
  st.outSlots = P.SLOT_MAX;
  P.resizeSlots(st);
  st.inputs.forEach((inp, i) => {
    inp.cap = i % 8 === 2 ? 2 : i % 16 === 5 ? 4 : 1;
    inp.fmt = P.fmtOfCap(inp.cap);
    inp.label = `Source ${i + 1}`;
  });
  const out = (i) => st.outputs[i].id;
  const input = (i) => ({ type: 'input', id: st.inputs[i].id });
  const layer = (src, mode, extra = {}) => ({ src, mode, cutFill: false, region: 'all', ...extra });
  let next = 0;
  const screen = (n, stack, extra = {}) => {
    const plugs = Array.from({ length: n }, () => next++);
    const s = {
      id: st.nextId++,
      tag: `S${st.screens.length + 1}`,
      label: `Screen ${st.screens.length + 1}`,
      colorIdx: st.screens.length % 8,
      outs: plugs.map(out),
      regions: [],
      outRegion: {},
      layers: stack,
      ...extra,
    };
    st.screens.push(s);
    return s;
  };

  // 32 regions, the first eight with one output each; sixteen layers spread over them.
  const regions = Array.from({ length: 32 }, (_, i) => ({ id: i + 1, key: i + 1 }));
  const wall = screen(
    8,
    Array.from({ length: 16 }, (_, i) => layer(input(i), i % 3 ? 'split' : 'mix', { regions: [(i % 8) + 1, ((i + 3) % 32) + 1] })),
    { regions },
  );
  wall.outs.forEach((id, i) => (wall.outRegion[id] = i + 1));
  wall.layers.forEach((l) => delete l.region);

  screen(4, [
    layer(input(1), 'mix', { cutFill: true }),
    layer(input(2), 'split', { cutFill: true }),
    layer(input(6), 'mix'),
  ]);
  screen(4, [layer({ type: 'screen', id: wall.id }, 'split'), layer(input(8), 'split'), layer(input(12), 'split')]);
  const left = screen(2, [layer(input(3), 'split'), layer(input(9), 'mix'), layer(input(11), 'split')]);
  screen(2, [layer({ type: 'screen', id: left.id }, 'split'), layer(input(0), 'mix'), layer(input(4), 'split')], {
    regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
  });
  st.screens[4].outs.forEach((id, i) => (st.screens[4].outRegion[id] = (i % 2) + 1));
  screen(3, [layer(input(16), 'mix'), layer(input(17), 'mix'), layer(input(20), 'split', { cutFill: true })]);
  screen(2, [layer(input(6), 'mix'), layer(input(10), 'split'), layer(input(14), 'split')]);
  screen(2, [layer(input(18), 'split'), layer(input(22), 'mix')]);

  // Aux screens on the plugs left over, one of them a whole card deep, and rotated Cap 2 outputs.
  for (const i of [32, 36, 44]) {
    const o = st.outputs[i];
    o.role = 'aux';
    o.auxLabel = `Aux ${i}`;
    o.auxLayers = [{ src: input(i - 30), capacity: 2 }, { src: { type: 'clock' } }];
  }
  st.outputs[40].role = 'aux';
  st.outputs[40].auxLayers = [1, 2, 3, 4].map((k) => ({ src: input(k), capacity: 2 }));
  for (const i of [48, 52, 56]) {
    const o = st.outputs[i];
    o.cap = 2;
    o.fmt = P.fmtOfCap(2);
    o.rotationEnabled = true;
    o.rotation = '90_DEGREE';
  }
  return st;
}

// The benchmark's states, built with the page's own functions (P).
function statesOf(P) {
  return [['largest', largestState(P)], ['heaviest', P.heaviestState(P, false)], ['dormant', P.heaviestState(P, true)]];
}

function measure(P, now, st, calls = CALLS) {
  const CALLS = calls;
  const check = P.computeLayout(st);
  if (check.problems.length) {
    console.error('the benchmark state does not lay out cleanly:', [...check.problems]);
    process.exit(1);
  }
  const computeLayout = P.computeLayout;
  for (let i = 0; i < 2000; i++) computeLayout(st);
  const samples = new Float64Array(CALLS);
  let sink = 0;
  for (let i = 0; i < CALLS; i++) {
    const t0 = now();
    sink += computeLayout(st).placed.length;
    samples[i] = now() - t0;
  }
  samples.sort();
  const q = (f) => samples[Math.min(CALLS - 1, Math.floor(f * CALLS))];
  const t0 = now();
  for (let i = 0; i < CALLS; i++) sink += computeLayout(st).placed.length;
  const mean = (now() - t0) / CALLS;
  if (!sink) throw new Error('nothing placed');
  return { st, check, median: q(0.5), p90: q(0.9), p99: q(0.99), mean };
}

const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;
const line = (r) => `median ${us(r.median)}, p90 ${us(r.p90)}, p99 ${us(r.p99)}, mean of a run ${us(r.mean)}`;

vm.runInThisContext(layoutScript(), { filename: 'web/layout.js' });
vm.runInThisContext(HEAVIEST, { filename: 'bench/page/heaviest-state.js' });
const P = new Proxy({}, { get: (_, name) => vm.runInThisContext(String(name)) });
const states = statesOf(P);
const native = new Map();
for (const [name, st] of states) {
  const r = measure(P, () => performance.now(), st);
  native.set(name, r);
  const { check } = r;
  const bridges = check.placed.reduce((n, p) => n + p.segs.length - 1, 0);
  const regions = st.screens.map((s) => s.regions.length).join('/');
  console.log(
    `${name}: ${st.vpus} VPUs, ${st.inputs.length} inputs, ${st.outputs.length} outputs, ${st.screens.length} screens ` +
      `with ${st.screens.reduce((n, s) => n + s.layers.length, 0)} layers, regions ${regions}; placed ${check.placed.length}, ` +
      `${bridges} core bridge(s), ${check.demandCells}/${check.totalCells} cells, rows ${check.rowCursor.join('/')}, ` +
      `${check.auxPlugs} Aux plugs`,
  );
  console.log(`  computeLayout (page script, global scope): ${line(r)} over ${CALLS} calls`);
}

const page = loadPage();
page.run(HEAVIEST);
const inPageP = new Proxy({}, { get: (_, name) => page.run(String(name)) });
for (const [name, st] of statesOf(inPageP)) {
  const r = measure(inPageP, () => page.window.performance.now(), st, Math.ceil(CALLS / 10));
  console.log(`${name}: computeLayout (jsdom page, for comparison): ${line(r)}`);
}
page.close();

function pageSnapshot() {
  if (process.env.PAGE_SNAPSHOT) return process.env.PAGE_SNAPSHOT;
  const dirs = ['build', ...fs.readdirSync(ROOT).filter((d) => d.startsWith('build-')).sort()];
  for (const d of dirs) {
    const tool = path.join(ROOT, d, 'tests', 'e2e', 'snapshot', 'page_snapshot');
    if (fs.existsSync(tool)) return tool;
  }
  return null;
}

// The same states, timed inside WebKitGTK; null when page_snapshot is not built.
function inEngine(list) {
  const tool = pageSnapshot();
  if (!tool) return null;
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'layout-bench-'));
  const resultFile = path.join(out, 'result.json');
  const blocks = 100;
  const perBlock = Math.max(200, Math.round(CALLS / blocks));
  const argv = [
    '--page', path.resolve(path.dirname(tool), '..', '..', '..', 'web', 'index.html'),
    '--script', path.join(__dirname, 'layout.bench.page.js'),
    '--args', JSON.stringify({ states: list, blocks, perBlock }),
    '--result', resultFile,
    '--timeout-ms', '120000',
  ];
  const [cmd, args] = process.env.DISPLAY
    ? [tool, argv]
    : [path.join(ROOT, 'tests', 'e2e', 'xrun'), ['--', tool, ...argv]];
  try {
    execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
    return { ...JSON.parse(fs.readFileSync(resultFile, 'utf8')), blocks, perBlock };
  } catch (e) {
    console.error(`the run in the real engine failed (${e.status})`);
    process.exit(1);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

const engine = inEngine(states.map(([name, state]) => ({ name, state })));
if (engine) {
  console.log(`engine: ${engine.engine}`);
  for (const r of engine.results) {
    console.log(`${r.name}: computeLayout (WebKitGTK): median ${us(r.median)}, p90 ${us(r.p90)}, max ${us(r.max)} ` +
      `(block means, ${engine.blocks} blocks of ${engine.perBlock} calls)`);
  }
} else {
  console.log('page_snapshot not built: the real engine was not measured');
}

let failed = false;
const medians = [...native].map(([name, r]) => [`${name}, global scope`, r.median]);
if (engine) for (const r of engine.results) medians.push([`${r.name}, WebKitGTK`, r.median]);
for (const [name, median] of medians) {
  if (!(median <= LIMIT_MS)) {
    console.error(`${name}: median ${(median * 1000).toFixed(1)} µs is over the ${LIMIT_MS * 1000} µs budget`);
    failed = true;
  }
}
if (failed) process.exit(1);
console.log(`every state within the ${LIMIT_MS * 1000} µs budget`);
