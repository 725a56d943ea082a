'use strict';
// Times render() of the page on the largest planner state in the real engine (WebKitGTK, through
// page_snapshot, on the page the build embeds): the same state drawn again, and two pairs of states that
// differ in a layer or in a screen drawn alternately, each alone and with the style and layout it causes.
// Checks the median and p95 of render() with its style and layout against 16 ms and 24 ms.
//   node bench/page/render.bench.js [calls] [--widget]
// --widget draws with the widget shown (widget mode) instead of the Capacity view.
// page_snapshot is taken from $PAGE_SNAPSHOT, else from $BUILD_DIR (build/ by default, scripts/build). Without $DISPLAY
// the run goes through tests/e2e/xrun, which starts a private Xvfb.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const MEDIAN_LIMIT_MS = 16;
const P95_LIMIT_MS = 24;
const calls = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a))) || 300;
const widget = process.argv.includes('--widget');
const tool = process.env.PAGE_SNAPSHOT || path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'tests', 'e2e', 'snapshot', 'page_snapshot');
if (!fs.existsSync(tool)) {
  console.error(`page_snapshot not found at ${tool}: build it first (scripts/build) or set PAGE_SNAPSHOT`);
  process.exit(2);
}

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'render-bench-'));
const resultFile = path.join(out, 'result.json');
const argv = [
  '--page', path.resolve(path.dirname(tool), '..', '..', '..', 'web', 'index.html'),
  '--script', path.join(__dirname, 'render.bench.page.js'),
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
console.log(`state: ${r.state.vpus} VPUs, ${r.state.inputs} inputs, ${r.state.outputs} outputs, ${r.state.screens} screens ` +
  `with ${r.state.layers} layers; placed ${r.placed}, ${r.bridges} core bridge(s), ${r.cells} cells; the matrix holds ` +
  `${r.svgElements} SVG elements in ${(r.markupBytes / 1024).toFixed(1)} KB of markup${r.widget ? '; widget shown' : ''}`);
const series = [
  ['unchanged', 'the same state again'],
  ['layer', 'alternating: one layer differs'],
  ['screen', 'alternating: one screen differs'],
];
let failed = false;
for (const [key, what] of series) {
  const s = r[key];
  console.log(`${what} (${r.calls} calls):`);
  console.log(`  render():                ${line(s.render)}`);
  console.log(`  render() + style/layout: ${line(s.renderAndLayout)}`);
  console.log(`  render() + style/layout, batch of 100: mean ${ms(s.batchMean)}`);
  if (!(s.renderAndLayout.median <= MEDIAN_LIMIT_MS && s.renderAndLayout.p95 <= P95_LIMIT_MS)) {
    console.error(`  ${what}: median ${ms(s.renderAndLayout.median)} / p95 ${ms(s.renderAndLayout.p95)} of render() with ` +
      `style and layout is over the ${MEDIAN_LIMIT_MS} ms / ${P95_LIMIT_MS} ms budget`);
    failed = true;
  }
}
if (failed) process.exit(1);
console.log(`every series within ${MEDIAN_LIMIT_MS} ms median and ${P95_LIMIT_MS} ms p95`);
