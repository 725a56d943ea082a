'use strict';
// Times render() of the page in the real engine (WebKitGTK, through page_snapshot, on the page the build
// embeds) on two states, the bench's own and the heaviest valid one (heaviest-state.js): the same state
// drawn again, and two pairs of states that differ in a layer or in a screen drawn alternately, each
// alone and with the style and layout it causes. Checks the median and p95 of render() with its style
// and layout, in every series, against 12 ms and 16 ms on the bench's state and 16 ms and 24 ms on the
// heaviest: a redraw, changed screens included, fits in one frame.
//   node bench/page/render.bench.js [calls] [--widget]
// --widget draws with the widget shown (widget mode) instead of the Capacity view.
// page_snapshot is taken from $PAGE_SNAPSHOT, else from $BUILD_DIR (build/ by default, scripts/build). Without $DISPLAY
// the run goes through tests/e2e/xrun, which starts a private Xvfb.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const LIMITS = { bench: { median: 12, p95: 16 }, heaviest: { median: 16, p95: 24 } };
const calls = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a))) || 300;
const widget = process.argv.includes('--widget');
const tool = process.env.PAGE_SNAPSHOT || path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'tests', 'e2e', 'snapshot', 'page_snapshot');
if (!fs.existsSync(tool)) {
  console.error(`page_snapshot not found at ${tool}: build it first (scripts/build) or set PAGE_SNAPSHOT`);
  process.exit(2);
}

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'render-bench-'));
const resultFile = path.join(out, 'result.json');
const script = path.join(out, 'render.bench.page.js');
fs.writeFileSync(script, ['heaviest-state.js', 'render.bench.page.js'].map((f) => fs.readFileSync(path.join(__dirname, f), 'utf8')).join(''));
const argv = [
  '--page', path.resolve(path.dirname(tool), '..', '..', '..', 'web', 'index.html'),
  '--script', script,
  '--args', JSON.stringify({ calls, widget }),
  '--result', resultFile,
  '--width', '1380', '--height', '900',
  '--timeout-ms', '240000',
];
const [cmd, args] = process.env.DISPLAY
  ? [tool, argv]
  : [path.join(ROOT, 'tests', 'e2e', 'xrun'), ['--', tool, ...argv]];
try {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
} catch (e) {
  console.error(`the page run failed (${e.status})`);
  process.exit(1);
}
const r = JSON.parse(fs.readFileSync(resultFile, 'utf8'));
fs.rmSync(out, { recursive: true, force: true });

const ms = (x) => `${x.toFixed(2)} ms`;
const line = (s) => `median ${ms(s.median)}, p95 ${ms(s.p95)}, p99 ${ms(s.p99)}, max ${ms(s.max)}`;
console.log(`engine: ${r.engine}`);
const series = [
  ['unchanged', 'the same state again'],
  ['layer', 'alternating: one layer differs'],
  ['screen', 'alternating: one screen differs'],
];
let failed = false;
for (const st of r.states) {
  const limit = LIMITS[st.name];
  console.log(`${st.name} state: ${st.state.vpus} VPUs, ${st.state.inputs} inputs, ${st.state.outputs} outputs, ` +
    `${st.state.screens} screens with ${st.state.layers} layers and ${st.state.regions} regions; placed ${st.placed}, ` +
    `${st.bridges} core bridge(s), ${st.cells} cells; the matrix holds ${st.svgElements} SVG elements in ` +
    `${(st.markupBytes / 1024).toFixed(1)} KB of markup${r.widget ? '; widget shown' : ''}`);
  for (const [key, what] of series) {
    const s = st[key];
    console.log(`  ${what} (${r.calls} calls):`);
    console.log(`    render():                ${line(s.render)}`);
    console.log(`    render() + style/layout: ${line(s.renderAndLayout)}`);
    console.log(`    render() + style/layout, batch of 100: mean ${ms(s.batchMean)}`);
    if (!(s.renderAndLayout.median <= limit.median && s.renderAndLayout.p95 <= limit.p95)) {
      console.error(`    ${st.name}, ${what}: median ${ms(s.renderAndLayout.median)} / p95 ${ms(s.renderAndLayout.p95)} of ` +
        `render() with style and layout is over the ${limit.median} ms / ${limit.p95} ms budget`);
      failed = true;
    }
  }
}
if (failed) process.exit(1);
console.log('every series within its budget (bench state 12 ms median / 16 ms p95, heaviest 16 ms / 24 ms)');
