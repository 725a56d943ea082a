// The host's script bridge, injected at document start before the page's own script.
(function () {
  'use strict';
  if (window.__TARNWICK_HOST__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tarnwick;
  if (!channel) return;
  // Kept from before the page's script runs, so a page that replaces them cannot break the bridge.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const consoleError = console.error.bind(console);

  function send(message) {
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return post(text).then((answer) => {
      const reply = parse(answer);
      if (reply.ok === true) return reply.value;
      throw String(reply.error);
    });
  }

  function invoke(command, args) {
    if (typeof command !== 'string') return Promise.reject('The command name must be a string.');
    let argsText = null;
    if (args !== undefined && args !== null) {
      try {
        argsText = stringify(args);
      } catch (e) {
        return Promise.reject('The arguments of ' + command + ' cannot be sent: ' + String((e && e.message) || e));
      }
    }
    return send({ kind: 'invoke', command, args: argsText });
  }

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  let nextListener = 1;

  function listen(event, handler) {
    if (typeof event !== 'string') return Promise.reject('The event name must be a string.');
    if (typeof handler !== 'function') return Promise.reject('The event handler must be a function.');
    return send({ kind: 'listen', event }).then(() => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      let active = true;
      return function unlisten() {
        if (!active) return Promise.resolve();
        active = false;
        const set = listeners.get(event);
        if (set) {
          set.delete(id);
          if (set.size === 0) listeners.delete(event);
        }
        return send({ kind: 'unlisten', event });
      };
    });
  }

  // Called by the native side, never by the page: hands one event to every handler of its name.
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event, payload });
      } catch (e) {
        consoleError(e);
      }
    }
  }

  const host = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    webview: Object.freeze({ setZoom: (scale) => send({ kind: 'setZoom', scale }) }),
    window: Object.freeze({
      startResizeDragging: (direction) => send({ kind: 'startResizeDragging', direction }),
    }),
  });
  Object.defineProperty(window, '__TARNWICK_HOST__', { value: host, enumerable: true });
  Object.defineProperty(window, '__TARNWICK_HOST_DISPATCH__', { value: dispatch });
})();
