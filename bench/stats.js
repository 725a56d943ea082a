'use strict';
// Shared by the benchmarks: the p-th percentile (nearest rank) of an ascending list.
function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

module.exports = { percentile };
