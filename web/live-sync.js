// Live sync and the connection status: `liveLink`, the stored address and bus, Connect, Disconnect and
// settings changes, the read cycle (`fetchLivePremier`) with its generations and settling, applying a
// clean import and the Connection card (`renderLivePremier`).
// Uses model.js, layout.js, device-reader.js, device-import.js, live-socket.js, widget.js (the offline
// state) and boot.js (`render`, `setAppView`).
const LIVE_CONFIG_KEY = 'zovudir.livepremier.runtime.v1';
const LIVE_DEFAULT_ADDRESS = '127.0.0.1:3000';
const LIVE_EVENT_SYNC_MS = 100;
const LIVE_EVENT_RETRY_MS = 180;
const LIVE_EVENT_RETRY_LIMIT = 2;
const LIVE_RECONCILE_MS = 5000;
const LIVE_SOCKET_STALE_MS = 12000;
const LIVE_NOTES_SHOWN = 10;

const liveLink = {
  busy: false,
  visibleBusy: false,
  auto: false,
  timer: null,
  snapshot: null,
  built: null,
  dirty: false,
  socket: null,
  socketEndpoint: '',
  heartbeat: null,
  reconnect: null,
  reconcile: null,
  manualClose: false,
  socketSeenAt: 0,
  lastReadAt: 0,
  renderFrame: null,
  generation: 0,
  appliedFingerprint: '',
  eventRevision: 0,
  appliedEventRevision: 0,
  pendingFull: false,
  pendingPaths: new Set(),
  settleAttempts: 0,
  authKey: '',
  status: 'idle',
  message: 'Start the simulator or enter an Zovudir address, then connect.',
};

function liveFingerprint(planner) {
  return JSON.stringify(planner);
}

function readLiveConfig() {
  try {
    const raw = localStorage.getItem(LIVE_CONFIG_KEY);
    const stored = raw ? JSON.parse(raw) : {};
    const address = stored.address == null ? '' : String(stored.address);
    return {
      target: stored.target === 'preview' ? 'preview' : 'program',
      address: address || LIVE_DEFAULT_ADDRESS,
    };
  } catch (err) {
    return { target: 'program', address: LIVE_DEFAULT_ADDRESS };
  }
}

// Only the bus and the address are remembered; the login never leaves the form.
function saveLiveConfig() {
  try {
    localStorage.setItem(LIVE_CONFIG_KEY, JSON.stringify({
      target: $('#lp-target').value,
      address: $('#lp-address').value.trim(),
    }));
  } catch (err) {
    console.warn('Tarnwick could not remember the connection settings:', err);
  }
}

function initLiveFields() {
  const config = readLiveConfig();
  $('#lp-target').value = config.target;
  $('#lp-address').value = config.address;
  takeLiveSettings();
  $('#lp-origin').textContent = hasNativeLiveBridge()
    ? 'Tarnwick · REST + WebSocket'
    : 'Browser · same-origin REST required';
}

function invalidateLiveDeviceCache() {
  liveDeviceCache.value = null;
  liveDeviceCache.at = 0;
  liveDeviceCache.endpoint = '';
}

// Forgets everything tied to the previous connection; Connect and Disconnect share it.
function resetLiveLink(auto) {
  liveLink.generation += 1;
  liveLink.auto = auto;
  liveLink.busy = false;
  liveLink.visibleBusy = false;
  if (liveLink.timer !== null) clearTimeout(liveLink.timer);
  liveLink.timer = null;
  if (!auto && liveLink.renderFrame !== null) cancelAnimationFrame(liveLink.renderFrame);
  if (!auto) liveLink.renderFrame = null;
  stopLiveReconcile();
  liveLink.lastReadAt = 0;
  liveLink.dirty = false;
  liveLink.pendingFull = false;
  liveLink.pendingPaths.clear();
  liveLink.eventRevision = 0;
  liveLink.appliedEventRevision = 0;
  liveLink.settleAttempts = 0;
  liveLink.authKey = '';
  stopLiveSocket();
  liveLink.snapshot = null;
  liveLink.built = null;
  liveLink.status = 'idle';
  liveLink.appliedFingerprint = '';
}

// The bus and address that the last Connect or settings change took. The field's change event may come
// after an Enter that already connected with the new value (or at the blur that follows); it must not
// overtake that read.
const liveSettingsTaken = { target: '', address: '' };

function takeLiveSettings() {
  liveSettingsTaken.target = $('#lp-target').value;
  liveSettingsTaken.address = $('#lp-address').value.trim();
}

function connectLivePremier() {
  takeLiveSettings();
  resetLiveLink(true);
  invalidateLiveDeviceCache();
  setAppView('connect');
  fetchLivePremier({ full: true, paths: [], revision: 0 });
}

function disconnectLivePremier() {
  resetLiveLink(false);
  liveLink.message = 'Enter a simulator or Zovudir address, then connect.';
  invalidateLiveDeviceCache();
  state = blankState();
  $('#lp-password').value = '';
  setAppView('connect');
  render();
}

function changeLiveSettings(field) {
  const taken = field === 'address' ? liveSettingsTaken.address : liveSettingsTaken.target;
  const value = field === 'address' ? $('#lp-address').value.trim() : $('#lp-target').value;
  if (value === taken) return;
  takeLiveSettings();
  // An overtaken visible read never draws again: without a redraw here the pip would read "reading"
  // and Connect would stay disabled for good.
  const overtakesVisibleRead = liveLink.visibleBusy;
  liveLink.generation += 1;
  liveLink.busy = false;
  liveLink.visibleBusy = false;
  saveLiveConfig();
  if (field === 'address') {
    stopLiveReconcile();
    stopLiveSocket();
    invalidateLiveDeviceCache();
  }
  if (liveLink.snapshot || overtakesVisibleRead) {
    liveLink.snapshot = null;
    liveLink.built = null;
    liveLink.status = 'idle';
    liveLink.appliedFingerprint = '';
    liveLink.message = 'Connection settings changed. Connect when ready.';
    renderLivePremier();
  }
}

function liveReadFailureText(err) {
  if (err && typeof err.message === 'string' && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return '';
}

function liveFailureMessage(err, text) {
  const network = (err instanceof TypeError) || (err && err.name === 'TypeError')
    || /failed to fetch|network|load failed/i.test(text);
  if (network) {
    if (!hasNativeLiveBridge()) {
      return 'This browser cannot read LivePremier REST across origins. Open Tarnwick for a direct one-runtime connection.';
    }
    let endpoint = 'that address';
    try { endpoint = liveEndpoint(); } catch (ignored) { /* keep the generic wording */ }
    return `LivePremier is not responding at ${endpoint}. Start the simulator or check the device address.`;
  }
  return text || 'LivePremier connection failed.';
}

// Decides whether a partial read that found nothing new deserves another look: the device may
// announce a change before its REST answers show it.
function settleLiveRead(request, previousFingerprint) {
  if (request.full || !(request.revision > liveLink.appliedEventRevision)) return false;
  if (liveLink.appliedFingerprint !== previousFingerprint) {
    liveLink.appliedEventRevision = request.revision;
    liveLink.settleAttempts = 0;
    return false;
  }
  if (request.revision !== liveLink.eventRevision) return false;
  if (liveLink.settleAttempts < LIVE_EVENT_RETRY_LIMIT) {
    liveLink.settleAttempts += 1;
    return true;
  }
  liveLink.appliedEventRevision = request.revision;
  liveLink.settleAttempts = 0;
  return false;
}

async function fetchLivePremier(refresh) {
  if (liveLink.busy) {
    liveLink.dirty = true;
    return;
  }
  const request = refresh || { full: true, paths: [], revision: liveLink.eventRevision };
  const generation = liveLink.generation;
  const silent = liveLink.snapshot !== null;
  liveLink.dirty = false;
  liveLink.busy = true;
  liveLink.visibleBusy = !silent;
  let drawStatus = !silent;
  let retry = false;
  try {
    if (!silent) {
      liveLink.status = 'busy';
      liveLink.message = 'Reading LivePremier REST resources…';
      renderLivePremier();
    }
    saveLiveConfig();
    const snapshot = await readLivePremierRuntime(
      $('#lp-target').value, $('#lp-username').value.trim(), $('#lp-password').value,
      request, liveLink.snapshot);
    if (generation === liveLink.generation && liveLink.auto) {
      liveLink.lastReadAt = Date.now();
      liveLink.snapshot = snapshot;
      liveLink.built = buildLiveState(snapshot);
      const previousFingerprint = liveLink.appliedFingerprint;
      const wasError = liveLink.status === 'error';
      const problems = liveLink.built.problems.length;
      if (problems) {
        liveLink.status = 'error';
        liveLink.message = `Snapshot read, but ${problems} item${problems === 1 ? '' : 's'} cannot be represented safely. Nothing was applied.`;
        drawStatus = true;
      } else {
        liveLink.status = 'ready';
        if (!applyLiveBuilt()) {
          liveLink.status = 'error';
          liveLink.message = 'The live snapshot changed to a layout the planner cannot represent safely.';
          drawStatus = true;
        } else if (wasError && liveLink.appliedFingerprint === previousFingerprint) {
          // Back to the state already shown: nothing is redrawn for it, yet the error on screen is over.
          liveLink.message = liveAppliedMessage();
          drawStatus = true;
        }
        retry = settleLiveRead(request, previousFingerprint);
      }
      connectLiveSocket();
    }
  } catch (err) {
    // A read overtaken by Connect, Disconnect or a settings change reports nothing: the status
    // and the login key already belong to the newer connection.
    if (generation === liveLink.generation) {
      const text = liveReadFailureText(err);
      if (/HTTP (401|403)/.test(text)) liveLink.authKey = '';
      liveLink.status = 'error';
      liveLink.message = liveFailureMessage(err, text);
      drawStatus = true;
      retry = false;
    }
  }
  if (generation !== liveLink.generation) return;
  liveLink.busy = false;
  liveLink.visibleBusy = false;
  if (drawStatus) renderLivePremier();
  if (!liveLink.auto) return;
  if (liveLink.dirty) {
    scheduleLiveRefresh(true);
  } else if (retry) {
    for (const path of request.paths) liveLink.pendingPaths.add(path);
    scheduleLiveRefresh(false, false, LIVE_EVENT_RETRY_MS);
  }
}

function liveAppliedMessage() {
  const bus = liveLink.snapshot ? liveLink.snapshot.target : $('#lp-target').value;
  return `Connected read-only · ${bus} bus · live sync and auto-apply active.`;
}

function applyLiveBuilt() {
  const built = liveLink.built;
  if (!built || built.problems.length) return false;
  const next = clone(built.state);
  if (computeLayout(next).problems.length) return false;
  const fingerprint = liveFingerprint(next);
  if (fingerprint === liveLink.appliedFingerprint) {
    liveLink.status = 'ready';
    return true;
  }
  state = next;
  liveLink.appliedFingerprint = fingerprint;
  liveLink.status = 'ready';
  liveLink.message = liveAppliedMessage();
  setAppView('capacity');
  queueLiveRender();
  return true;
}

function queueLiveRender() {
  if (liveLink.renderFrame !== null) return;
  liveLink.renderFrame = requestAnimationFrame(() => {
    liveLink.renderFrame = null;
    const scrollY = window.scrollY;
    render();
    if (window.scrollY !== scrollY) window.scrollTo(window.scrollX, scrollY);
  });
}

function liveNotesMarkup(built) {
  if (!built) return '';
  const notes = built.problems.map((text) => ({ text, bad: true }))
    .concat(built.warnings.map((text) => ({ text, bad: false })));
  let html = notes.slice(0, LIVE_NOTES_SHOWN)
    .map((n) => `<div class="live-warning${n.bad ? ' bad' : ''}">${esc(n.text)}</div>`).join('');
  const more = notes.length - LIVE_NOTES_SHOWN;
  if (more > 0) html += `<div class="hint">+ ${more} more note${more === 1 ? '' : 's'}</div>`;
  return html;
}

function liveConnectionLine() {
  let endpoint = liveLink.snapshot && liveLink.snapshot.endpoint ? liveLink.snapshot.endpoint : '';
  if (!endpoint) {
    try { endpoint = liveEndpoint(); } catch (ignored) { endpoint = ''; }
  }
  if (!endpoint) return '';
  let line = '';
  const built = liveLink.built;
  if (built) {
    const s = built.stats;
    line = `${s.model} · ${s.vpus} VPU${s.vpus === 1 ? '' : 's'} · ${s.inputs} inputs · ${s.outputs} outputs`;
    if (s.rotatedOutputs !== 0) line += ` · ${s.rotatedOutputs} rotated / ${s.rotationReservedPlugs} reserved`;
    line += ' · ';
  }
  return `${line}${$('#lp-target').value} bus · read-only · ${endpoint}`;
}

function renderLivePremier() {
  // Every write below leaves alone what already shows the same (showText and showMarkup,
  // capacity-view.js), so that a redraw repaints only what changed.
  const socket = liveLink.socket;
  const socketReady = !!socket && socket.readyState === LIVE_SOCKET_OPEN;
  const pip = $('#pip-live');
  if (pip) {
    const cls = `count-pip live-pip ${liveLink.status}`;
    if (pip.className !== cls) pip.className = cls;
    let text = 'offline';
    if (liveLink.visibleBusy) text = 'reading';
    else if (liveLink.status === 'ready') text = socketReady ? 'live' : 'syncing';
    else if (liveLink.status === 'error') text = 'error';
    showText(pip, text);
  }
  const status = $('#lp-status');
  const statusClass = `live-status ${liveLink.visibleBusy ? 'busy' : liveLink.status}`;
  if (status.className !== statusClass) status.className = statusClass;
  showText(status, liveLink.message);
  const connect = $('#lp-connect');
  if (connect.disabled !== !!liveLink.visibleBusy) connect.disabled = !!liveLink.visibleBusy;
  const summary = $('#lp-summary');
  const built = liveLink.built;
  if (built) {
    const s = built.stats;
    showMarkup(summary, [['Inputs', s.inputs], ['Outputs', s.outputs], ['Screens', s.screens], ['Aux', s.aux]]
      .map(([caption, value]) => `<div class="live-stat"><b>${esc(String(value))}</b><span>${caption}</span></div>`)
      .join(''));
    if (summary.hidden) summary.hidden = false;
  } else {
    showMarkup(summary, '');
    if (!summary.hidden) summary.hidden = true;
  }
  const notes = liveNotesMarkup(built);
  for (const id of ['#lp-warnings', '#capacity-warnings']) {
    const el = $(id);
    if (el) showMarkup(el, notes);
  }
  const line = $('#capacity-connection');
  if (line) showText(line, liveConnectionLine());
  // The widget's offline look follows the link too, not only full redraws.
  renderWidgetLinkState();
}

document.addEventListener('keydown', (event) => {
  const id = event.target && event.target.id;
  if (event.key !== 'Enter' || event.isComposing) return;
  if (id === 'lp-address' || id === 'lp-username' || id === 'lp-password') {
    event.preventDefault();
    connectLivePremier();
  }
});

document.addEventListener('change', (event) => {
  const id = event.target && event.target.id;
  if (id === 'lp-target') changeLiveSettings('target');
  else if (id === 'lp-address') changeLiveSettings('address');
});
