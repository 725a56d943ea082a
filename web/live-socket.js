// The live socket and refresh scheduling: the host's socket or the page's own WebSocket, its handlers,
// patches of the cached device store, the refresh scope and the 100 ms window, the reconcile and
// the reconnect.
// Uses model.js, device-reader.js and live-sync.js.
const LIVE_SOCKET_CONNECTING = 0;
const LIVE_SOCKET_OPEN = 1;
const LIVE_SOCKET_CLOSED = 3;
const LIVE_SOCKET_TICK_MS = 2500;
const LIVE_RECONNECT_MS = 1500;
const LIVE_SOCKET_EVENT = 'live-premier-socket';
// Telemetry and logs share the socket; only paths naming these can change what the planner shows.
const LIVE_EVENT_RELEVANT = [
  'inputList', 'outputList', 'screenList', 'auxiliaryList', 'auxiliaryScreenList', 'preset', 'layerList',
  'canUseMask', '$layer', 'source', 'mapping', 'canvas', 'format', 'system/deviceList', 'hardware/cardList',
].map((text) => text.toLowerCase());
const LIVE_PATCH_ROOTS = [
  'inputList', 'outputList', 'screenList', 'auxiliaryList', 'auxiliaryScreenList', 'system', 'hardwareSummary',
].map((text) => text.toLowerCase());

let nativeLiveSocketSequence = 0;
let nativeLiveSocketUnlisten = null;
let nativeLiveSocketListenPromise = null;

function liveSocketUrl(origin) {
  return origin.replace(/^http:/i, 'ws:').replace(/^https:/i, 'wss:');
}

function liveEventPath(data) {
  if (!data || !Array.isArray(data.path)) return [];
  return data.path.map((entry) => String(entry)).filter((entry) => entry !== '');
}

function liveSocketLive(socket) {
  return socket.readyState === LIVE_SOCKET_OPEN || socket.readyState === LIVE_SOCKET_CONNECTING;
}

function connectLiveSocket() {
  const origin = liveEndpoint();
  if (hasNativeLiveBridge()) {
    connectNativeLiveSocket(origin).catch((err) => {
      console.warn('Tarnwick could not open the LivePremier socket:', liveReadFailureText(err) || err);
    });
    return;
  }
  const held = liveLink.socket;
  if (held && liveLink.socketEndpoint === origin && liveSocketLive(held)) return;
  stopLiveSocket();
  liveLink.manualClose = false;
  liveLink.socketEndpoint = origin;
  const socket = new WebSocket(liveSocketUrl(origin));
  liveLink.socket = socket;
  socket.onopen = () => handleLiveSocketOpen(socket, origin);
  socket.onmessage = (event) => handleLiveSocketMessage(event.data);
  socket.onerror = () => {};
  socket.onclose = () => handleLiveSocketClose(socket, origin, '');
}

async function connectNativeLiveSocket(origin) {
  await ensureNativeLiveSocketListener();
  const held = liveLink.socket;
  if (held && liveLink.socketEndpoint === origin && liveSocketLive(held)) return;
  stopLiveSocket();
  liveLink.manualClose = false;
  liveLink.socketEndpoint = origin;
  nativeLiveSocketSequence += 1;
  const handle = { native: true, id: nativeLiveSocketSequence, endpoint: origin, readyState: LIVE_SOCKET_CONNECTING };
  liveLink.socket = handle;
  try {
    await window.__TARNWICK_HOST__.core.invoke('live_premier_socket_connect', {
      url: liveSocketUrl(origin),
      socketId: handle.id,
    });
  } catch (err) {
    const reason = (err && err.message) || (err ? String(err) : '') || 'The native LivePremier socket failed.';
    handleLiveSocketClose(handle, origin, reason);
  }
}

function ensureNativeLiveSocketListener() {
  if (nativeLiveSocketUnlisten) return Promise.resolve();
  if (nativeLiveSocketListenPromise) return nativeLiveSocketListenPromise;
  const host = window.__TARNWICK_HOST__;
  if (!host || !host.event || typeof host.event.listen !== 'function') {
    return Promise.reject(new Error('The native LivePremier event bridge is unavailable.'));
  }
  nativeLiveSocketListenPromise = (async () => {
    try {
      const unlisten = await host.event.listen(LIVE_SOCKET_EVENT, handleNativeLiveSocketEvent);
      // Registered even if the host answered no function: a second listener would double every event.
      nativeLiveSocketUnlisten = typeof unlisten === 'function' ? unlisten : () => {};
    } finally {
      nativeLiveSocketListenPromise = null;
    }
  })();
  return nativeLiveSocketListenPromise;
}

function handleNativeLiveSocketEvent(event) {
  const payload = (event && event.payload) || {};
  const handle = liveLink.socket;
  if (!handle || !handle.native || Number(payload.socketId) !== handle.id) return;
  if (payload.kind === 'open') handleLiveSocketOpen(handle, handle.endpoint);
  else if (payload.kind === 'message') handleLiveSocketMessage(payload.data ? String(payload.data) : '');
  else if (payload.kind === 'close') handleLiveSocketClose(handle, handle.endpoint, payload.message ? String(payload.message) : '');
}

function clearLiveHeartbeat() {
  if (liveLink.heartbeat !== null && liveLink.heartbeat !== 'native') clearInterval(liveLink.heartbeat);
  liveLink.heartbeat = null;
}

function stopLiveSocket() {
  liveLink.manualClose = true;
  clearLiveHeartbeat();
  if (liveLink.reconnect !== null) clearTimeout(liveLink.reconnect);
  liveLink.reconnect = null;
  const socket = liveLink.socket;
  if (socket) {
    liveLink.socket = null;
    if (socket.native) {
      socket.readyState = LIVE_SOCKET_CLOSED;
      const host = window.__TARNWICK_HOST__;
      if (host && host.core && typeof host.core.invoke === 'function') {
        // The host answers an unknown or older id with nothing to stop; any failure changes nothing here.
        try {
          const answer = host.core.invoke('live_premier_socket_disconnect', { socketId: socket.id });
          if (answer && typeof answer.catch === 'function') answer.catch(() => {});
        } catch (ignored) { /* see above */ }
      }
    } else {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onerror = null;
      socket.onclose = null;
      try { socket.close(); } catch (ignored) { /* already closing */ }
    }
  }
  liveLink.socketEndpoint = '';
  liveLink.socketSeenAt = 0;
}

function handleLiveSocketOpen(socket, origin) {
  if (socket !== liveLink.socket) return;
  if (socket.native) socket.readyState = LIVE_SOCKET_OPEN;
  liveLink.socketSeenAt = Date.now();
  clearLiveHeartbeat();
  if (socket.native) {
    liveLink.heartbeat = 'native';
  } else {
    liveLink.heartbeat = setInterval(() => {
      if (socket.readyState !== LIVE_SOCKET_OPEN) return;
      if (Date.now() - liveLink.socketSeenAt > LIVE_SOCKET_STALE_MS) {
        try { socket.close(); } catch (ignored) { /* the close event reports it */ }
        return;
      }
      try { socket.send('0x9'); } catch (err) { console.warn('LivePremier keep-alive failed:', err); }
    }, LIVE_SOCKET_TICK_MS);
  }
  startLiveReconcile();
  // A reconnect may have missed change messages; a snapshot this fresh already has them.
  if (liveLink.snapshot && Date.now() - liveLink.lastReadAt > LIVE_EVENT_SYNC_MS) {
    invalidateLiveDeviceCache();
    scheduleLiveRefresh(true, true);
  }
  if (liveLink.snapshot && liveLink.built && !liveLink.built.problems.length) {
    liveLink.status = 'ready';
    liveLink.message = `Connected read-only to ${origin} · Web RCS live socket ready.`;
  } else if (liveLink.status !== 'error') {
    liveLink.status = 'idle';
  }
  renderLivePremier();
}

function handleLiveSocketClose(socket, origin, message) {
  if (socket !== liveLink.socket) return;
  liveLink.socket = null;
  liveLink.socketSeenAt = 0;
  clearLiveHeartbeat();
  if (liveLink.manualClose) return;
  if (!liveLink.snapshot && !liveLink.auto) return;
  liveLink.status = 'error';
  liveLink.message = message || `Live socket disconnected from ${origin}; reconnecting…`;
  renderLivePremier();
  if (liveLink.reconnect !== null) clearTimeout(liveLink.reconnect);
  liveLink.reconnect = setTimeout(() => {
    liveLink.reconnect = null;
    try {
      connectLiveSocket();
    } catch (err) {
      console.warn('LivePremier socket reconnect failed:', liveReadFailureText(err) || err);
    }
  }, LIVE_RECONNECT_MS);
}

function handleLiveSocketMessage(text) {
  liveLink.socketSeenAt = Date.now();
  const frame = String(text);
  if (frame === '0xA') return;
  let message;
  try { message = JSON.parse(frame); } catch (ignored) { return; }
  if (!message || typeof message !== 'object' || message.channel !== 'DEVICE') return;
  const path = liveEventPath(message.data).join('/');
  const lower = path.toLowerCase();
  if (path && !LIVE_EVENT_RELEVANT.some((key) => lower.includes(key))) return;
  liveLink.eventRevision += 1;
  liveLink.pendingPaths.add(path || '*');
  liveLink.settleAttempts = 0;
  if (!patchLiveDeviceCache(message.data)) invalidateLiveDeviceCache();
  scheduleLiveRefresh();
}

function patchLiveDeviceCache(data) {
  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  if (!liveDeviceCache.value || !data || typeof data !== 'object') return false;
  const path = liveEventPath(data);
  const root = path.findIndex((entry) => LIVE_PATCH_ROOTS.includes(entry.toLowerCase()));
  if (root < 0) return false;
  const patchPath = path.slice(root);
  const operation = String(data.operation || data.op || data.type || '').toLowerCase();
  const removal = /delete|remove|unset/.test(operation);
  if (!removal && !own(data, 'value') && !own(data, 'newValue')) return false;
  // Keys come from the device: walk own members only, so no path can reach a prototype.
  let place = liveDeviceCache.value;
  for (const key of patchPath.slice(0, -1)) {
    if (!own(place, key)) return false;
    place = place[key];
    if (!place || typeof place !== 'object') return false;
  }
  const key = patchPath[patchPath.length - 1];
  if (!key || key === '__proto__' || !place || typeof place !== 'object') return false;
  if (removal) {
    delete place[key];
  } else {
    const value = own(data, 'value') ? data.value : data.newValue;
    place[key] = value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }
  liveDeviceCache.at = Date.now();
  return true;
}

function liveRefreshScope(refresh, previous) {
  const scope = { full: false, screenIds: new Set(), auxIds: new Set() };
  if (!previous || !refresh || refresh.full) {
    scope.full = true;
    return scope;
  }
  const paths = Array.isArray(refresh.paths) ? refresh.paths : [];
  if (!paths.length) {
    scope.full = true;
    return scope;
  }
  // A path naming both a screen and an Aux screen counts as the screen's.
  const screenItem = /(?:^|\/)screenList(?:\/items)?\/[^/]*?(\d+)(?=\/|$)/i;
  const auxItem = /(?:^|\/)(?:auxiliaryList|auxiliaryScreenList)(?:\/items)?\/[^/]*?(\d+)(?=\/|$)/i;
  const ioList = /(?:^|\/)(inputList|outputList)(?=\/|$)/i;
  for (const path of paths) {
    const text = String(path);
    const screen = screenItem.exec(text);
    const aux = screen ? null : auxItem.exec(text);
    if (screen) {
      scope.screenIds.add(Number(screen[1]));
    } else if (aux) {
      scope.auxIds.add(Number(aux[1]));
    } else if (!ioList.test(text)) {
      scope.full = true;
      return scope;
    }
  }
  return scope;
}

function scheduleLiveRefresh(immediate = false, full = false, delay) {
  if (!liveLink.auto) return;
  if (full) liveLink.pendingFull = true;
  if (liveLink.busy) {
    liveLink.dirty = true;
    return;
  }
  if (liveLink.timer !== null) {
    if (!immediate) return;
    clearTimeout(liveLink.timer);
    liveLink.timer = null;
  }
  let wait = immediate ? 0 : LIVE_EVENT_SYNC_MS;
  if (typeof delay === 'number' && Number.isFinite(delay)) wait = Math.max(0, delay);
  liveLink.timer = setTimeout(() => {
    liveLink.timer = null;
    const request = {
      full: liveLink.pendingFull,
      paths: Array.from(liveLink.pendingPaths),
      revision: liveLink.eventRevision,
    };
    liveLink.pendingFull = false;
    liveLink.pendingPaths.clear();
    fetchLivePremier(request);
  }, wait);
}

function startLiveReconcile() {
  if (liveLink.reconcile !== null) return;
  liveLink.reconcile = setInterval(() => {
    if (!liveLink.auto) return;
    invalidateLiveDeviceCache();
    scheduleLiveRefresh(true, true);
  }, LIVE_RECONCILE_MS);
}

function stopLiveReconcile() {
  if (liveLink.reconcile !== null) clearInterval(liveLink.reconcile);
  liveLink.reconcile = null;
}
