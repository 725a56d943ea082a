'use strict';
// The differential redraw run in the real engine (WebKitGTK, through page_snapshot, on the page the build
// embeds): one long-lived page goes through random steps (live.page.js) and, after each redraw, its
// document must be exactly that of a fresh page that drew the same view once (fresh.page.js), as markup,
// attribute order included. First the reduced case of a stale badge title (redraw A, B, A; the pointer
// on the screen; redraw B; redraw A without the pointer: the title is A's), then the random run.
//   node tests/e2e/redraw/redraw-diff.js [--steps 300] [--seeds 1,2] [--jobs 4]
// page_snapshot from $PAGE_SNAPSHOT, else $BUILD_DIR (build/ by default); needs a display ($DISPLAY, or
// run it under tests/e2e/xrun).
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const STEPS = Number(opt('steps', 150));
const SEEDS = String(opt('seeds', '1,2')).split(',').map(Number);
const JOBS = Number(opt('jobs', 4));
const build = path.resolve(ROOT, process.env.BUILD_DIR || 'build');
const tool = process.env.PAGE_SNAPSHOT || path.join(build, 'tests', 'e2e', 'snapshot', 'page_snapshot');
const page = process.env.PAGE || path.join(build, 'web', 'index.html');
for (const f of [tool, page]) {
  if (!fs.existsSync(f)) { console.error(`${f} is not built (scripts/build)`); process.exit(2); }
}
if (!process.env.DISPLAY) { console.error('no display: run under tests/e2e/xrun'); process.exit(2); }

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'redraw-diff-'));
const common = fs.readFileSync(path.join(__dirname, 'common.page.js'), 'utf8');
const script = (name) => {
  const file = path.join(work, name);
  fs.writeFileSync(file, common + fs.readFileSync(path.join(__dirname, name), 'utf8'));
  return file;
};
const LIVE = script('live.page.js');
const FRESH = script('fresh.page.js');
let files = 0;

// One run of page_snapshot: the script on `runs` fresh loads, with args from a file; answers the results.
function snapshot(scriptFile, args, runs = 1) {
  const n = files++;
  const argsFile = path.join(work, `args-${n}.json`);
  const resultFile = path.join(work, `result-${n}.json`);
  fs.writeFileSync(argsFile, JSON.stringify(args));
  const argv = ['--page', page, '--script', scriptFile, '--args-file', argsFile, '--result', resultFile,
    '--runs', String(runs), '--timeout-ms', String(60000 + runs * 5000)];
  return new Promise((resolve, reject) => {
    execFile(tool, argv, { maxBuffer: 1 << 26 }, (error, stdout, stderr) => {
      if (error) { reject(new Error(`page_snapshot failed: ${stderr || error.message}`)); return; }
      const result = JSON.parse(fs.readFileSync(resultFile, 'utf8'));
      resolve(runs === 1 ? [result] : result);
    });
  });
}

// The fresh documents of the views, each view drawn once on a page of its own, in JOBS runs at a time.
async function freshDocuments(views) {
  const chunk = Math.ceil(views.length / JOBS);
  const parts = [];
  for (let i = 0; i < views.length; i += chunk) parts.push(views.slice(i, i + chunk));
  const docs = await Promise.all(parts.map((p) => snapshot(FRESH, { views: p }, p.length)));
  return docs.flat();
}

// Where two documents first differ, with some context.
function difference(got, want) {
  let at = 0;
  while (at < got.length && at < want.length && got[at] === want[at]) at++;
  const from = Math.max(0, at - 160);
  return `at character ${at}:\n    redrawn: …${got.slice(from, at + 160)}…\n    fresh:   …${want.slice(from, at + 160)}…`;
}

// Compares every redraw of a run with its fresh page; answers the number of differences.
async function check(name, run) {
  const keys = run.out.map((o) => JSON.stringify(o.view));
  const unique = [...new Set(keys)];
  const fresh = new Map();
  (await freshDocuments(unique.map((k) => JSON.parse(k)))).forEach((doc, i) => fresh.set(unique[i], doc));
  let differences = 0;
  run.out.forEach((o, i) => {
    const want = fresh.get(keys[i]);
    if (o.doc === want) return;
    differences++;
    if (differences <= 3) {
      console.log(`not ok - ${name}, redraw ${i + 1} (${o.what}) differs from a fresh page ${difference(o.doc, want)}`);
      console.log(`    the steps up to it: ${run.trace.slice(Math.max(0, o.at - 8), o.at).join(' | ')}`);
    }
  });
  console.log(`${differences ? 'not ok' : 'ok'} - ${name}: ${run.out.length} redraws (${unique.length} distinct views), ` +
    `${differences} differ from a fresh page`);
  return differences;
}

(async () => {
  let failed = 0;
  let passed = 0;
  const [reduced] = await snapshot(LIVE, { reduced: true });
  const title = reduced.title === 'Alpha';
  console.log(`${title ? 'ok' : 'not ok'} - reduced case: after A, B, A, the pointer on the screen, B, then A without it, ` +
    `the screen's badge title is "${reduced.title}" (A's is "Alpha")`);
  if (title) passed++; else failed++;
  if (await check('reduced case', reduced)) failed++; else passed++;
  for (const seed of SEEDS) {
    const [run] = await snapshot(LIVE, { seed, steps: STEPS });
    if (await check(`random run, seed ${seed}, ${STEPS} steps`, run)) failed++; else passed++;
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
