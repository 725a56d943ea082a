'use strict';
// The page's share of the change-to-redraw latency in the real engine (WebKitGTK through page_snapshot):
// reads one snapshot of the simulator's large device (through tests/page/live-sim-bridge.js), then in the
// engine imports, applies and redraws it with one layer's mixer mode flipped, N times, and reports the
// import, the apply, render() with style and layout, the frame that runs the redraw and the next frame,
// which comes only after the redraw has been painted.
//   node bench/live/redraw.bench.js [changes=30]
// page_snapshot is taken from $PAGE_SNAPSHOT, else from $BUILD_DIR (build/ by default). Without $DISPLAY
// the run goes through tests/e2e/xrun, which starts a private Xvfb.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPage } = require('../../tests/page/harness');
const { installSimHost } = require('../../tests/page/live-sim-bridge');
const { ROOT, startSimulator } = require('../../tests/page/sim-process');
const { percentile } = require('../stats');

const CHANGES = Number(process.argv[2]) || 30;
const tool = process.env.PAGE_SNAPSHOT
  || path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'tests', 'e2e', 'snapshot', 'page_snapshot');

async function deviceSnapshot() {
  const sim = await startSimulator({ device: path.join(ROOT, 'tools', 'simulator', 'devices', 'large.json') });
  let host = null;
  const page = loadPage({ beforeParse: (w) => { host = installSimHost(w); } });
  try {
    page.document.getElementById('lp-address').value = `127.0.0.1:${sim.port}`;
    return await page.run("readLivePremierRuntime('program', '', '', { full: true, paths: [], revision: 0 }, null)");
  } finally {
    host.shutdown();
    page.close();
    await sim.stop();
  }
}

async function main() {
  if (!fs.existsSync(tool)) throw new Error(`page_snapshot not found at ${tool}: build it or set PAGE_SNAPSHOT`);
  const snapshot = JSON.parse(JSON.stringify(await deviceSnapshot()));
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'redraw-bench-'));
  try {
    const resultFile = path.join(out, 'result.json');
    const argv = ['--page', path.resolve(path.dirname(tool), '..', '..', '..', 'web', 'index.html'), '--script', path.join(__dirname, 'redraw.bench.page.js'),
      '--args', JSON.stringify({ snapshot, changes: CHANGES }), '--result', resultFile,
      '--width', '1380', '--height', '900', '--timeout-ms', '120000'];
    const [cmd, args] = process.env.DISPLAY ? [tool, argv] : [path.join(ROOT, 'tests', 'e2e', 'xrun'), ['--', tool, ...argv]];
    execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
    const r = JSON.parse(fs.readFileSync(resultFile, 'utf8'));
    if (r.error) throw new Error(r.error);
    const applied = r.samples.filter((s) => s.applied).length;
    const line = (key) => {
      const v = r.samples.map((s) => s[key]).sort((a, b) => a - b);
      return `median ${percentile(v, 50).toFixed(1)} ms, p95 ${percentile(v, 95).toFixed(1)} ms`;
    };
    console.log(`engine: ${r.engine}`);
    console.log(`${r.samples.length} redraws of the large device (${applied} applied)`);
    console.log(`  import (buildLiveState):              ${line('importMs')}`);
    console.log(`  apply (applyLiveBuilt, layout check): ${line('applyMs')}`);
    console.log(`  render() with style and layout:       ${line('renderMs')}`);
    console.log(`  from the import to the redraw frame:  ${line('redrawFrame')}`);
    console.log(`  from the import to the next frame:    ${line('paintedFrame')} (the redraw painted)`);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
