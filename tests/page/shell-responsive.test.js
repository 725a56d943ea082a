'use strict';
// The responsive rules in the real engine (WebKitGTK through page_snapshot): jsdom has no layout, so
// the bounds (each including its width) are checked where media queries are really evaluated.
// page_snapshot comes from $PAGE_SNAPSHOT or $BUILD_DIR (build/ by default, scripts/build); without $DISPLAY the run goes
// through tests/e2e/xrun. The test is skipped, with the reason, when the tool is not built.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const { writePage } = require('./harness');
const PAGE_FILE = writePage();
test.after(() => fs.rmSync(path.dirname(PAGE_FILE), { recursive: true, force: true }));
const TOOL = process.env.PAGE_SNAPSHOT || path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'tests', 'e2e', 'snapshot', 'page_snapshot');

function probe(widths, vpus) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shell-responsive-'));
  const result = path.join(dir, 'result.json');
  const argv = ['--page', PAGE_FILE,
    '--script', path.join(ROOT, 'tests', 'e2e', 'snapshot', 'responsive-probe.js'),
    '--args', JSON.stringify({ vpus }), '--width', widths.join(','), '--height', '800',
    '--result', result, '--timeout-ms', '60000'];
  const run = () => {
    if (process.env.DISPLAY) execFileSync(TOOL, argv, { stdio: ['ignore', 'ignore', 'inherit'] });
    else execFileSync(path.join(ROOT, 'tests', 'e2e', 'xrun'), ['-t', '90', '--', TOOL, ...argv], { stdio: ['ignore', 'ignore', 'inherit'] });
  };
  try {
    // The engine now and then fails to hand a script's result back under heavy load ("Unsupported
    // result type"); a second run tells that apart from a page that really breaks.
    try {
      run();
    } catch {
      run();
    }
    return JSON.parse(fs.readFileSync(result, 'utf8'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const skip = fs.existsSync(TOOL) ? false : `page_snapshot is not built (${TOOL})`;

test('the responsive rules switch at their bounds, each bound included', { skip }, () => {
  const full = { stats: 6, matrix: 2, label: 'block', rule: '42px', body: '18px 22px 46px', radius: '22px', card: '14px 16px',
    gap: '14px', headGap: '13px', spacer: 'block', push: [false, false], stat: '8px 11px 9px', val: '19px', panel: '10px' };
  const at760 = { label: 'none', rule: '24px', spacer: 'none', push: [true, true] };
  const at700 = { body: '12px 12px 30px', radius: '17px', card: '12px', gap: '10px' };
  const at520 = { body: '8px 8px 24px', headGap: '7px', push: [true, false], stat: '7px 8px', val: '17px', panel: '6px' };
  const cases = [
    [1380, {}],
    [1100, {}],
    [1099, { matrix: 1 }],
    [1001, { matrix: 1 }],
    [1000, { matrix: 1, stats: 3 }],
    [761, { matrix: 1, stats: 3 }],
    [760, { matrix: 1, stats: 3, ...at760 }],
    [701, { matrix: 1, stats: 3, ...at760 }],
    [700, { matrix: 1, stats: 3, ...at760, ...at700 }],
    [621, { matrix: 1, stats: 3, ...at760, ...at700 }],
    [620, { matrix: 1, stats: 2, ...at760, ...at700 }],
    [521, { matrix: 1, stats: 2, ...at760, ...at700 }],
    [520, { matrix: 1, stats: 2, ...at760, ...at700, ...at520 }],
    [480, { matrix: 1, stats: 2, ...at760, ...at700, ...at520 }],
  ];
  const results = probe(cases.map(([w]) => w), 2);
  cases.forEach(([width, changes], i) => {
    const r = results[i];
    const want = { ...full, ...changes };
    assert.strictEqual(r.viewport, width);
    assert.deepStrictEqual({
      stats: r.statsColumns, matrix: r.matrixColumns, label: r.stepLabel, rule: r.stepRule, body: r.bodyPadding,
      radius: r.cardRadius, card: r.cardPadding, gap: r.wrapGap, headGap: r.headGap, spacer: r.headSpacer,
      push: r.ghostPush, stat: r.statPadding, val: r.valSize, panel: r.panelPadding,
    }, want, `at ${width} px`);
    assert.strictEqual(r.overflowX, false, `nothing sticks out sideways at ${width} px`);
    // The Connection card's title follows its own clamp, not the size of every card heading.
    assert.ok(Math.abs(r.connectionTitleSize - Math.min(32, Math.max(23, width * 0.03))) < 0.5,
      `connection title ${r.connectionTitleSize} px at ${width} px`);
  });
});

test('one VPU stays one centred column of at most 620 px, also where two columns apply', { skip }, () => {
  const results = probe([1380, 700], 1);
  for (const r of results) {
    assert.strictEqual(r.matrixColumns, 1);
    assert.ok(r.matrixWidth <= 620, `matrix ${r.matrixWidth} px wide at ${r.viewport} px`);
    assert.ok(r.matrixOffCentre < 1, `matrix ${r.matrixOffCentre} px off centre at ${r.viewport} px`);
  }
});
