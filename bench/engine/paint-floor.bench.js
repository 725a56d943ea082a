'use strict';
// The engine's floor under the application's redraw: paint_floor (a window of the application's size,
// painting as the application's does) changes one 200 x 200 box every 500 to 700 ms inside an animation
// frame; the screen watcher (../live/screen_watch.py) notes when the box changes on the X screen. Prints
// the wait for the animation frame and the time from the frame to the first changed pixel, median and
// p95. A page that does nothing else cannot reach the screen sooner, so these times bound from below
// what the application's own redraw can take after its read.
//
//   DISPLAY=:14 node bench/engine/paint-floor.bench.js [changes=40] [--never]
// Needs a display with a window manager (tests/e2e/xrun gives one). --never runs the engine without
// compositing, for comparison; WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 in the environment paints the tiles
// through GL instead of on the processor. paint_floor is taken from $BUILD_DIR (build/ by default).
const path = require('node:path');
const fs = require('node:fs');
const { spawn, execFileSync } = require('node:child_process');
const { percentile } = require('../stats');

const ROOT = path.join(__dirname, '..', '..');
const changes = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a))) || 40;
const never = process.argv.includes('--never');
const tool = path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'bench', 'engine', 'paint_floor');
if (!fs.existsSync(tool)) {
  console.error(`paint_floor not found at ${tool}: build it first (scripts/build)`);
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('no DISPLAY: run under tests/e2e/xrun');
  process.exit(2);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function lines(stream, onLine) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    parts.forEach(onLine);
  });
}
async function main() {
  const page = [];
  const app = spawn(tool, [...(never ? ['--never'] : []), String(changes)], { stdio: ['ignore', 'ignore', 'pipe'] });
  // The run ends when paint_floor closes after its last change, or when the watcher's log runs out.
  let finish;
  const finished = new Promise((resolve) => { finish = resolve; });
  app.on('exit', () => finish());
  lines(app.stderr, (l) => {
    const m = /CONSOLE LOG change (\S+) (\S+)/.exec(l);
    if (m) page.push({ at: Number(m[1]), frameWait: Number(m[2]) });
  });
  try {
    let win = '';
    for (let i = 0; i < 100 && !win; i++) {
      await sleep(50);
      try {
        win = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Paint floor$']).toString().trim().split('\n')[0];
      } catch (e) { /* not mapped yet */ }
    }
    if (!win) throw new Error('the paint_floor window did not appear');
    const g = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', win]).toString().trim()
      .split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const watcher = spawn('python3', [path.join(ROOT, 'bench', 'live', 'screen_watch.py'), String(g.X + 250), String(g.Y + 450), '100', '100'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const pixels = [];
    lines(watcher.stdout, (l) => {
      if (l.startsWith('at ')) pixels.push(Number(l.slice(3)));
      if (l === 'end') finish();
    });
    watcher.stdin.write(`log ${Math.ceil(changes * 0.7 + 10)}\n`);
    await finished;
    await sleep(200);
    watcher.kill('SIGTERM');
    const toScreen = [];
    for (const c of page) {
      const seen = pixels.find((t) => t >= c.at - 1);
      if (seen !== undefined && seen - c.at < 400) toScreen.push(seen - c.at);
    }
    const stats = (values) => {
      const s = values.slice().sort((a, b) => a - b);
      return `median ${percentile(s, 50).toFixed(1)} ms, p95 ${percentile(s, 95).toFixed(1)} ms, min ${s[0].toFixed(1)} ms`;
    };
    const mode = never ? 'not composited'
      : process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === '0' ? 'composited, tiles painted through GL' : 'composited as the application paints';
    console.log(`engine floor, ${mode}, 1380 x 900, ${page.length} changes`);
    console.log(`  animation frame asked for to its callback: ${stats(page.map((c) => c.frameWait))}`);
    console.log(`  frame callback to first changed pixel (${toScreen.length} seen): ${toScreen.length ? stats(toScreen) : 'n/a'}`);
  } finally {
    app.kill('SIGTERM');
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
