// Self-test: drives the page and reports once through smoke_report.
(function () {
  'use strict';
  if (window.__TARNWICK_SMOKE_STARTED__) return;
  window.__TARNWICK_SMOKE_STARTED__ = true;
  const invoke = (command, args) => window.__TARNWICK_HOST__.core.invoke(command, args);
  const report = (ok, text) => invoke('smoke_report', { ok, report: text });
  function run() {
    Promise.resolve()
      .then(() => invoke('window_mode_state'))
      .then((mode) => {
        const ok = mode.resizable === true && mode.decorated === true && mode.maximized === false;
        return report(ok, JSON.stringify({ window: mode }));
      })
      .catch((e) => report(false, String((e && e.message) || e)));
  }
  if (document.readyState === 'complete') run();
  else window.addEventListener('load', run, { once: true });
})();
