'use strict';
// The page under jsdom behind the fake host (fake-host.js, under the real host bridge), playing the
// window: set_widget_mode and resize_widget change the viewport (window.innerWidth/innerHeight) and fire
// "resize", the zoom setter and the resize drag are recorded. Time runs on the fake clock.
const { loadPage } = require('./harness');
const { installFakeClock } = require('./fake-clock');

const NORMAL = { width: 1380, height: 900 };

// options: native (install the host; default true), screen ({ availLeft, availTop, availWidth,
// availHeight, width, height } for window.screen).
function openWidgetPage(options = {}) {
  const native = options.native !== false;
  let clock = null;
  let window = null;
  const host = {
    invocations: [], // { command, args, at, widgetMode }
    zooms: [], // scales given to the webview zoom setter
    resizeDrags: [], // directions given to the start-resize-drag operation
    alerts: [],
    warnings: [],
    // command -> rejection value for its next calls (until removed)
    failures: new Map(),
    zoomFailure: null,
    // How the fake window answers resize_widget: 'now' applies the size at once, 'late' after
    // lateMs, 'never' leaves the viewport as it is.
    resizeMode: 'now',
    lateMs: 40,
    // How long each native command takes to answer.
    commandMs: 0,
    calls(command) { return this.invocations.filter((c) => c.command === command); },
  };

  function setViewport(width, height) {
    window.innerWidth = width;
    window.innerHeight = height;
    window.dispatchEvent(new window.Event('resize'));
  }

  function answer(value, failure) {
    return new Promise((resolve, reject) => {
      const settle = () => (failure === undefined ? resolve(value) : reject(failure));
      if (host.commandMs > 0) window.setTimeout(settle, host.commandMs);
      else settle();
    });
  }

  function invoke(command, args) {
    host.invocations.push({
      command,
      args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
      at: clock.now,
      widgetMode: window.eval('widgetMode'),
    });
    const failure = host.failures.has(command) ? host.failures.get(command) : undefined;
    if (failure === undefined) {
      if (command === 'set_widget_mode') {
        if (args.enabled) setViewport(args.width, args.height);
        else setViewport(NORMAL.width, NORMAL.height);
      } else if (command === 'resize_widget') {
        if (host.resizeMode === 'now') setViewport(args.width, args.height);
        else if (host.resizeMode === 'late') window.setTimeout(() => setViewport(args.width, args.height), host.lateMs);
      }
    }
    return answer(null, failure);
  }

  const page = loadPage({
    width: NORMAL.width,
    height: NORMAL.height,
    beforeParse(w) {
      window = w;
      clock = installFakeClock(w);
      for (const [key, value] of Object.entries(options.screen || {})) {
        Object.defineProperty(w.screen, key, { value, configurable: true });
      }
      w.alert = (text) => { host.alerts.push(String(text)); };
      const warn = w.console.warn.bind(w.console);
      w.console.warn = (...args) => { host.warnings.push(args); if (options.console) warn(...args); };
    },
    host: native ? {
      invoke,
      setZoom(scale) {
        host.zooms.push(scale);
        return answer(null, host.zoomFailure === null ? undefined : host.zoomFailure);
      },
      startResizeDragging(direction) {
        host.resizeDrags.push(direction);
        return answer(null, host.failures.get('startResizeDragging'));
      },
    } : null,
  });

  return {
    page,
    clock,
    host,
    window,
    document: page.document,
    $: (selector) => page.document.querySelector(selector),
    run: (code) => page.run(code),
    // The capacity view of a state (plain data), as a clean import leaves the page.
    showCapacity(st) {
      if (st) page.run(`state = ${JSON.stringify(st)};`);
      page.run("setAppView('capacity'); render();");
    },
    // Runs a page expression that may return a promise and lets the clock run until it settles.
    async settle(code, ms = 5000) {
      let done = false;
      let value;
      let error;
      Promise.resolve(page.run(code)).then((v) => { done = true; value = v; }, (e) => { done = true; error = e; });
      for (let t = 0; !done && t < ms; t += 10) await clock.tick(10);
      if (!done) throw new Error(`${code} did not settle within ${ms} ms`);
      if (error !== undefined) throw error;
      return value;
    },
    close() { page.close(); },
  };
}

module.exports = { openWidgetPage, NORMAL };
