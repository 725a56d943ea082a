'use strict';
// Time of one device import (buildLiveState) on a large snapshot: 64 inputs, 8 screens of 16 layers,
// 64 outputs, 8 Aux screens, no hardware VPU count, so the search runs all four layouts.
//   node bench/device-import.js [runs]
const { loadPage } = require('../tests/page/harness');

const runs = Number(process.argv[2]) || 2000;
const page = loadPage();

const snapshot = {
  ok: true,
  warnings: [],
  system: { type: 'AQL RS6' },
  hardware: { model: 'AQL RS6', vpuCount: null, source: 'unknown' },
  inputs: Array.from({ length: 64 }, (_, i) => ({
    id: i + 1, enabled: true, capacity: 1 + (i % 2), label: `Input ${i + 1}`,
    format: { width: i % 2 ? 3840 : 1920, height: i % 2 ? 2160 : 1080, rate: 59.94 },
  })),
  outputs: Array.from({ length: 64 }, (_, i) => ({
    id: i + 1, label: `Out ${i + 1}`, format: { width: 1920, height: 1080, rate: 60 }, available: true,
    destination: i < 48 ? { type: 'screen', id: 1 + Math.floor(i / 6) } : i % 2 ? null : { type: 'aux', id: 1 + (i - 48) / 2 },
    region: String(1 + (i % 3)), capacity: 1, rotationEnabled: false, rotation: 'NONE', outputGroup: '1X1',
  })),
  screens: Array.from({ length: 8 }, (_, s) => ({
    id: s + 1, enabled: true, label: `Screen ${s + 1}`, outputCount: 6, mixingMode: 'MIXING', regions: ['1', '2', '3'],
    layers: Array.from({ length: 16 }, (_, l) => ({
      id: l + 1, capacity: 1, cutFill: l % 5 === 0, source: { type: 'input', id: 1 + ((s * 16 + l) % 64) },
      mixing: l % 2 === 0, regions: [String(1 + (l % 3))],
    })),
  })),
  auxiliaryScreens: Array.from({ length: 8 }, (_, a) => ({
    id: a + 1, enabled: true, label: `Aux ${a + 1}`, outputCount: 1,
    layers: [{ id: 1, capacity: 1, source: { type: 'input', id: 1 } }, { id: 2, capacity: 1, source: { type: 'clock' } }],
  })),
  sources: { tppRest: true, webRcsDeviceStore: true },
};
page.run(`window.benchSnapshot = ${JSON.stringify(snapshot)}`);

const result = page.run(`(() => {
  for (let i = 0; i < 50; i++) buildLiveState(benchSnapshot);
  const t0 = performance.now();
  let built;
  for (let i = 0; i < ${runs}; i++) built = buildLiveState(benchSnapshot);
  const ms = (performance.now() - t0) / ${runs};
  return JSON.stringify({ ms, vpus: built.state.vpus, problems: built.problems.length, outputs: built.state.outputs.length, first: built.problems[0] });
})()`);
const r = JSON.parse(result);
console.log(`buildLiveState: ${(r.ms * 1000).toFixed(1)} µs per import over ${runs} runs `
  + `(${r.vpus} VPUs after the search, ${r.outputs} outputs, ${r.problems} problem${r.problems === 1 ? '' : 's'}: ${r.first || 'none'})`);
page.close();
