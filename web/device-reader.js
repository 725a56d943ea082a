// The device reader: reads one device snapshot over REST, through the host's request bridge when it is
// there, with the login, the device-store cache and scoped re-reads (`readLivePremierRuntime`).
// Uses model.js and device-values.js; live-sync.js for `liveLink`, live-socket.js for the refresh scope.
// Reads one device snapshot over REST (through the host's request bridge when it is there).
const LIVE_DEVICE_CACHE_MS = 5000;
const LIVE_TPP = '/api/tpp/v1';
// The same example as the address field's placeholder.
const LIVE_ADDRESS_EXAMPLE = '192.168.1.50';

let liveDeviceCache = { value: null, at: 0, endpoint: '' };

function liveEndpoint() {
  const field = document.getElementById('lp-address');
  let text = field ? String(field.value || '').trim() : '';
  if (!text) text = '127.0.0.1:3000';
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    if (/^(localhost|127(\.\d+){3})(:\d+)?$/i.test(text) && !/:\d+$/.test(text)) text += ':3000';
    text = 'http://' + text;
  }
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    throw new Error('Enter a valid LivePremier address, such as 127.0.0.1:3000 or ' + LIVE_ADDRESS_EXAMPLE + '.');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error('The LivePremier address must use HTTP or HTTPS.');
  }
  return url.origin;
}

function hasNativeLiveBridge() {
  const host = window.__TARNWICK_HOST__;
  return !!(host && host.core && typeof host.core.invoke === 'function');
}

// Resolves with a fetch-like response record, or with null when the page runs without the host.
// A refused request rejects with the host's own sentence (plain text).
async function nativeLiveRequest(url, options) {
  if (!hasNativeLiveBridge()) return null;
  const method = (options && options.method) || 'GET';
  const answer = await window.__TARNWICK_HOST__.core.invoke('live_premier_request', {
    request: { url, method, headers: { Accept: 'application/json' } },
  });
  const status = Number(answer && answer.status) || 0;
  const body = answer ? answer.body : undefined;
  return {
    status,
    ok: status >= 200 && status <= 299,
    text: () => Promise.resolve(body === undefined || body === null ? '' : String(body)),
  };
}

async function liveApi(path, options) {
  const url = new URL(path, liveEndpoint()).href;
  const init = {
    method: (options && options.method) || 'GET',
    credentials: 'include',
    cache: 'no-store',
    headers: { Accept: 'application/json' },
  };
  let response = await nativeLiveRequest(url, init);
  if (!response) response = await fetch(url, init);
  const text = await response.text();
  let body = null;
  if (text !== '') {
    try { body = JSON.parse(text); } catch (e) { body = text; }
  }
  const status = response.status;
  if (!(status >= 200 && status <= 299)) {
    let reason;
    if (liveIsObject(body) && !Array.isArray(body)) reason = body.error || body.message;
    else reason = body;
    reason = reason ? String(reason) : '';
    // The query is cut off: the login carries its credentials there.
    throw new Error('LivePremier returned HTTP ' + status + ' for ' + path.split('?')[0] + (reason ? ' — ' + reason : ''));
  }
  return body;
}

async function liveDeviceStore() {
  const origin = liveEndpoint();
  const cache = liveDeviceCache;
  if (cache.value && cache.endpoint === origin && Date.now() - cache.at < LIVE_DEVICE_CACHE_MS) return cache.value;
  const revision = liveLink.eventRevision;
  const body = await liveApi('/api/stores/device');
  const device = liveIsObject(body) ? body.device : null;
  if (!liveIsObject(device)) throw new Error('The Web RCS device snapshot had an unfamiliar shape.');
  // A change message that arrived while the store was on its way may be missing from it. Such a store
  // serves this read only; kept in the cache, it would hide the change from the read the change asks
  // for (and from every read after it while socket patches keep the cache fresh).
  if (liveLink.eventRevision === revision) {
    liveDeviceCache.value = device;
    liveDeviceCache.at = Date.now();
    liveDeviceCache.endpoint = origin;
  }
  return device;
}

// A failure's own sentence: host failures arrive as plain text, page failures as errors.
function liveFailureText(failure) {
  return liveIsObject(failure) && 'message' in failure ? String(failure.message) : String(failure);
}

function livePreviousById(list) {
  const map = new Map();
  if (Array.isArray(list)) {
    for (const entry of list) if (liveIsObject(entry)) map.set(Number(entry.id), entry);
  }
  return map;
}

// Layers of one screen or Aux screen: a copy of the previous ones when the scope leaves it alone,
// else its layer list read anew with every preset at once. makeLayer(row, layerId, source).
async function liveReadLayers(kind, id, target, scope, ids, previous, readPreset, makeLayer) {
  const prev = previous.get(id);
  if (!scope.full && prev && !ids.has(id)) return Array.isArray(prev.layers) ? clone(prev.layers) : [];
  const base = LIVE_TPP + '/' + kind + '/' + id + '/layers';
  const rows = liveCollection(await liveApi(base)).filter((row) => Number(row.capacity) > 0);
  return Promise.all(rows.map(async (row) => {
    const layerId = Number(row.id);
    const preset = await readPreset(base + '/' + layerId + '/presets/' + encodeURIComponent(target));
    return makeLayer(row, layerId, livePresetSource(preset));
  }));
}

async function readLivePremierRuntime(target, username, password, refresh, previous) {
  const user = username === undefined || username === null ? '' : String(username);
  const pass = password === undefined || password === null ? '' : String(password);
  if (user || pass) {
    if (!user || !pass) throw new Error('Enter both username and password, or leave both blank.');
    const key = liveEndpoint() + '\n' + user;
    if (key !== liveLink.authKey) {
      const query = new URLSearchParams([['identifier', user], ['password', pass]]).toString();
      await liveApi('/auth/login?' + query, { method: 'POST' });
      liveLink.authKey = key;
    }
  }

  const scope = liveRefreshScope(refresh, previous);
  const storeRead = liveDeviceStore().then(
    (value) => ({ ok: true, value }),
    (failure) => ({ ok: false, failure }),
  );
  const [store, system, inputRows, screenRows, auxRows] = await Promise.all([
    storeRead,
    liveApi(LIVE_TPP + '/system'),
    liveApi(LIVE_TPP + '/inputs'),
    liveApi(LIVE_TPP + '/screens'),
    liveApi(LIVE_TPP + '/auxiliary-screens'),
  ]);
  // Socket changes keep patching the cached store; this read builds from the store as it was read.
  const view = store.ok ? clone(store.value) : {};
  const warnings = [];
  if (!store.ok) warnings.push('Physical output enrichment unavailable: ' + liveFailureText(store.failure));

  const hardware = liveHardwareSummary(view, system);

  const storeInputs = liveStoreInputs(view);
  const inputs = liveCollection(inputRows).map((row) => {
    const id = Number(row.id);
    const storeInput = storeInputs.get(id);
    const capacity = Number(row.capacity) || 1;
    return {
      id,
      enabled: row.isEnabled !== false,
      capacity: Math.max(1, capacity),
      label: row.label || (storeInput && storeInput.label) || '',
      format: storeInput ? storeInput.format : null,
    };
  });

  const storeScreens = liveStoreMap(view.screenList);
  const storeAux = liveStoreMap(liveOwn(view, 'auxiliaryList') ? view.auxiliaryList : view.auxiliaryScreenList);
  const prevScreens = livePreviousById(previous && previous.screens);
  const prevAux = livePreviousById(previous && previous.auxiliaryScreens);
  const byId = (a, b) => a.id - b.id;

  const screens = await Promise.all(liveCollection(screenRows).filter((row) => row.isEnabled !== false).map(async (row) => {
    const id = Number(row.id);
    const layers = await liveReadLayers('screens', id, target, scope, scope.screenIds, prevScreens, liveApi,
      (layer, layerId, source) => ({ id: layerId, capacity: Number(layer.capacity), cutFill: liveTrue(layer.canUseMask), source }));
    const storeScreen = storeScreens.get(id);
    const status = livePP(storeScreen && storeScreen.status);
    const control = livePP(storeScreen && storeScreen.control);
    const storeLayers = new Map();
    for (const [key, item] of liveOrderedItems(storeScreen && storeScreen.layerList)) {
      const n = liveItemNumber(key);
      if (key.toUpperCase() !== 'NATIVE' && n !== null) storeLayers.set(n, item);
    }
    for (const layer of layers) {
      const storeLayer = storeLayers.get(Number(layer.id));
      const layerStatus = livePP(storeLayer && storeLayer.status);
      layer.mixing = !!(storeLayer && layerStatus.isMixerModeEnabled);
      layer.regions = Array.isArray(layerStatus.usedInRegions) ? layerStatus.usedInRegions.map(String) : null;
    }
    return {
      id,
      enabled: true,
      label: row.label || control.label || '',
      outputCount: Math.max(0, Number(status.outputCount) || 0),
      mixingMode: status.mixingMode ? String(status.mixingMode) : '',
      regions: Array.isArray(status.regionValidity) ? status.regionValidity.map(String) : [],
      layers,
    };
  }));
  screens.sort(byId);

  // An Aux preset is read at its /source first; any failure there falls back to the preset itself.
  const readAuxPreset = (path) => liveApi(path + '/source').catch(() => liveApi(path));
  const auxiliaryScreens = await Promise.all(liveCollection(auxRows).filter((row) => row.isEnabled !== false).map(async (row) => {
    const id = Number(row.id);
    const layers = await liveReadLayers('auxiliary-screens', id, target, scope, scope.auxIds, prevAux, readAuxPreset,
      (layer, layerId, source) => ({ id: layerId, capacity: Number(layer.capacity), source }));
    const storeScreen = storeAux.get(id);
    const status = livePP(storeScreen && storeScreen.status);
    const control = livePP(storeScreen && storeScreen.control);
    return {
      id,
      enabled: true,
      label: row.label || control.label || '',
      outputCount: Math.max(1, Number(status.outputCount) || 1),
      layers,
    };
  }));
  auxiliaryScreens.sort(byId);

  const outputs = store.ok ? liveStoreOutputs(view, warnings) : [];
  return {
    ok: true,
    endpoint: liveEndpoint(),
    target,
    fetchedAt: new Date().toISOString(),
    system,
    hardware,
    inputs,
    outputs,
    screens,
    auxiliaryScreens,
    warnings,
    sources: { tppRest: true, webRcsDeviceStore: store.ok },
  };
}
