'use strict';
// Times render() of the page on the largest planner state in the real engine (WebKitGTK, through
// page_snapshot, on the page the build embeds) and checks the median against the 16 ms frame budget.
//   node bench/page/render.bench.js [calls]
// page_snapshot is taken from $PAGE_SNAPSHOT, else from $BUILD_DIR (build/ by default, scripts/build). Without $DISPLAY the run
// goes through tests/e2e/xrun, which starts a private Xvfb.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const LIMIT_MS = 16;
const calls = Number(process.argv[2]) || 300;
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
  '--args', JSON.stringify({ calls }),
  '--result', resultFile,
  '--width', '1380', '--height', '900',
  '--timeout-ms', '120000',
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
const line = (s) => `median ${ms(s.median)}, p90 ${ms(s.p90)}, p99 ${ms(s.p99)}, max ${ms(s.max)}`;
console.log(`engine: ${r.engine}`);
console.log(`state: ${r.state.vpus} VPUs, ${r.state.inputs} inputs, ${r.state.outputs} outputs, ${r.state.screens} screens ` +
  `with ${r.state.layers} layers; placed ${r.placed}, ${r.bridges} core bridge(s), ${r.cells} cells, ${r.svgElements} SVG elements`);
console.log(`render():                ${line(r.render)} over ${r.calls} calls`);
console.log(`render() + style/layout: ${line(r.renderAndLayout)}`);
console.log(`render(), batch of 100:  mean ${ms(r.batchMean)}`);
if (!(r.render.median < LIMIT_MS)) {
  console.error(`median ${ms(r.render.median)} is not below the ${LIMIT_MS} ms budget`);
  process.exit(1);
}
console.log(`within the ${LIMIT_MS} ms budget`);
