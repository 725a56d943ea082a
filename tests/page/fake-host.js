'use strict';
// The one fake host of the page tests. The page meets the native host only through the host's script
// bridge (src/host/bridge.js), which the host injects before the page's script runs and which talks to
// the host over one channel, window.webkit.messageHandlers.tarnwick: a JSON message in, a promise of a
// JSON reply out, and events handed back through window.__TARNWICK_HOST_DISPATCH__. Here the real bridge
// is loaded over a fake of that channel, so every command call, event subscription, zoom and resize
// drag of the page runs through the bridge's own code and reaches the handlers a test gives.
const fs = require('node:fs');
const path = require('node:path');

const BRIDGE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'host', 'bridge.js'), 'utf8');

// handlers (each may answer a value or a promise; a throw or a rejection is the host's refusal, sent to
// the page as one sentence, as the native host sends it):
//   invoke(command, args)        args: the parsed argument object, or undefined when the page gave none;
//                                without it every command is refused as the native host refuses an unknown one
//   listen(event), unlisten(event), setZoom(scale), startResizeDragging(direction)   accepted when absent
// Call from loadPage's beforeParse (options.host of harness.loadPage does). Answers the host's handle:
// `messages` (every message of the bridge, parsed), `emit(event, payload)` (an event to the page) and
// `listening(event)` (subscriptions held).
function installFakeHost(window, handlers = {}) {
  const host = {
    messages: [],
    emit(event, payload) {
      window.__TARNWICK_HOST_DISPATCH__(event, payload);
    },
    listening(event) {
      let n = 0;
      for (const m of host.messages) {
        if (m.event !== event) continue;
        if (m.kind === 'listen') n++;
        else if (m.kind === 'unlisten') n--;
      }
      return n;
    },
  };
  const answer = (message) => {
    switch (message.kind) {
      case 'invoke': {
        const args = message.args === null ? undefined : JSON.parse(message.args);
        if (!handlers.invoke) throw `The command ${message.command} was not found.`;
        return handlers.invoke(message.command, args);
      }
      case 'listen': return handlers.listen ? handlers.listen(message.event) : null;
      case 'unlisten': return handlers.unlisten ? handlers.unlisten(message.event) : null;
      case 'setZoom': return handlers.setZoom ? handlers.setZoom(message.scale) : null;
      case 'startResizeDragging': return handlers.startResizeDragging ? handlers.startResizeDragging(message.direction) : null;
      default: throw `The host bridge received an unknown kind of message.`;
    }
  };
  const reply = (value) => JSON.stringify({ ok: true, value: value === undefined ? null : value });
  const refusal = (error) => JSON.stringify({ ok: false, error: String(error && typeof error === 'object' && 'message' in error ? error.message : error) });
  window.webkit = {
    messageHandlers: {
      tarnwick: {
        postMessage(text) {
          const message = JSON.parse(text);
          host.messages.push(message);
          return new window.Promise((resolve) => {
            let value;
            try {
              value = answer(message);
            } catch (error) {
              resolve(refusal(error));
              return;
            }
            window.Promise.resolve(value).then((v) => resolve(reply(v)), (error) => resolve(refusal(error)));
          });
        },
      },
    },
  };
  window.eval(BRIDGE);
  return host;
}

module.exports = { installFakeHost };
