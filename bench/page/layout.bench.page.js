// In-page half of layout.bench.js, run by page_snapshot in the real engine: times computeLayout of the
// page on each planner state given in args. args: { states: [{ name, state }], blocks, perBlock }.
// The engine's clock may be coarse, so calls are timed in blocks and the median block mean is reported.
const results = [];
for (const { name, state: st } of args.states) {
  const check = computeLayout(st);
  if (check.problems.length) throw new Error(`the benchmark state ${name} does not lay out cleanly: ` + check.problems.join(' | '));
  let sink = 0;
  for (let i = 0; i < 2000; i++) sink += computeLayout(st).placed.length;
  const means = [];
  for (let b = 0; b < args.blocks; b++) {
    const t0 = performance.now();
    for (let i = 0; i < args.perBlock; i++) sink += computeLayout(st).placed.length;
    means.push((performance.now() - t0) / args.perBlock);
  }
  means.sort((a, b) => a - b);
  const q = (f) => means[Math.min(means.length - 1, Math.floor(f * means.length))];
  results.push({ name, placed: check.placed.length, sink, median: q(0.5), p90: q(0.9), max: means[means.length - 1] });
}
return { engine: navigator.userAgent, results };
