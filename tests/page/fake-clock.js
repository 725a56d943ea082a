'use strict';
// Fake timers for the page under jsdom: install with loadPage({ beforeParse: (w) => { clock = installFakeClock(w); } }).
// Replaces the window's setTimeout/clearTimeout/setInterval/clearInterval, requestAnimationFrame/
// cancelAnimationFrame, Date.now and performance.now. Time moves only through tick()/runFor(), which run
// the due callbacks in time order and let the page's promises settle between them.

const FRAME_MS = 16;

function settle(rounds = 8) {
  // Promise jobs of the page run in Node's own job queue; a macrotask turn drains them.
  let p = Promise.resolve();
  for (let i = 0; i < rounds; i++) p = p.then(() => new Promise((resolve) => setImmediate(resolve)));
  return p;
}

function installFakeClock(window, { start = 1_767_000_000_000 } = {}) {
  let now = start;
  let nextId = 1;
  const timers = new Map(); // id -> { at, every, fn, args, kind }

  function add(kind, fn, delay, args, every) {
    const id = nextId++;
    const wait = Math.max(0, Number(delay) || 0);
    timers.set(id, { id, at: now + wait, every: every ? Math.max(1, wait) : 0, fn, args, kind });
    return id;
  }

  window.setTimeout = (fn, delay, ...args) => add('timeout', fn, delay, args, false);
  window.setInterval = (fn, delay, ...args) => add('interval', fn, delay, args, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };
  window.requestAnimationFrame = (fn) => add('frame', fn, FRAME_MS - (now % FRAME_MS) || FRAME_MS, [], false);
  window.cancelAnimationFrame = (id) => { timers.delete(id); };
  window.Date.now = () => now;
  if (window.performance) {
    Object.defineProperty(window.performance, 'now', { configurable: true, value: () => now - start });
  }

  function nextDue(limit) {
    let best = null;
    for (const t of timers.values()) {
      if (t.at <= limit && (!best || t.at < best.at || (t.at === best.at && t.id < best.id))) best = t;
    }
    return best;
  }

  function fire(t) {
    if (t.every) t.at += t.every;
    else timers.delete(t.id);
    if (t.kind === 'frame') t.fn(now - start);
    else if (typeof t.fn === 'function') t.fn(...t.args);
  }

  const clock = {
    get now() { return now; },
    // Advances by ms, running every callback that falls due on the way (also ones scheduled meanwhile).
    async tick(ms = 0) {
      const end = now + ms;
      await settle();
      for (;;) {
        const t = nextDue(end);
        if (!t) break;
        now = Math.max(now, t.at);
        fire(t);
        await settle();
      }
      now = end;
      await settle();
    },
    // Pending timers of one kind ('timeout', 'interval', 'frame'), with the time left until each fires.
    pending(kind) {
      return [...timers.values()].filter((t) => !kind || t.kind === kind).map((t) => ({ kind: t.kind, in: t.at - now }));
    },
    settle,
  };
  return clock;
}

module.exports = { installFakeClock, settle };
