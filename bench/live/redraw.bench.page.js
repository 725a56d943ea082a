// In-page half of redraw.bench.js, run by page_snapshot in the real engine. args: { snapshot, changes }.
// Applies a device snapshot as the live sync does, then flips one layer's mixer mode `changes` times and
// times each step of the way to the screen: the import, the apply, the frame that runs the redraw, and the
// frame after it, which the engine reaches only once the redraw has been painted.
const changes = (args && args.changes) || 30;
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
let renderMs = 0;
const realRender = render;
window.render = () => {
  const begin = performance.now();
  realRender();
  void document.body.offsetHeight;
  renderMs = performance.now() - begin;
};
liveLink.auto = true;
liveLink.snapshot = args.snapshot;
liveLink.built = buildLiveState(args.snapshot);
if (!applyLiveBuilt()) return { error: 'the snapshot does not apply cleanly' };
await frame();
await frame();
const samples = [];
for (let i = 0; i < changes; i++) {
  const next = JSON.parse(JSON.stringify(args.snapshot));
  next.screens[0].layers[1].mixing = i % 2 === 0;
  await frame();
  const t0 = performance.now();
  liveLink.snapshot = next;
  liveLink.built = buildLiveState(next);
  const t1 = performance.now();
  const applied = applyLiveBuilt();
  const t2 = performance.now();
  const redrawFrame = await frame();
  const paintedFrame = await frame();
  samples.push({ applied, importMs: t1 - t0, applyMs: t2 - t1, renderMs, redrawFrame: redrawFrame - t0, paintedFrame: paintedFrame - t0 });
}
return { engine: navigator.userAgent, samples };
