// The device value readers: small pure readers of the device's answers (TPP lists, presets, the device
// store whole or compact, formats, the system type and the hardware summary).
// Uses model.js.
// Small pure readers of the device's answers: TPP lists, presets, the Web RCS store (whole or compact).
const LIVE_SOURCE_TYPES = ['input', 'screen', 'image', 'color', 'timer', 'clock'];

function liveIsObject(value) {
  return value !== null && typeof value === 'object';
}

function liveOwn(obj, key) {
  return liveIsObject(obj) && Object.prototype.hasOwnProperty.call(obj, key);
}

// Moves the decimal point of n by k places through its shortest decimal text, so no binary error creeps in.
function liveShiftDecimal(n, k) {
  const [mantissa, exponent] = String(n).split('e');
  return Number(`${mantissa}e${Number(exponent || 0) + k}`);
}

// Halves go upward, as Math.round does. Scaling by 1000 in binary would turn a half such as 32.0025
// into 32002.499..., so the scaling is done on the decimal text.
function liveRound3(n) {
  if (!Number.isFinite(n)) return n;
  return liveShiftDecimal(Math.round(liveShiftDecimal(n, 3)), -3);
}

// The run of digits that ends a store key ("IN_12" reads 12), or null.
function liveItemNumber(key) {
  const m = /(\d+)$/.exec(String(key));
  return m ? Number(m[1]) : null;
}

function livePP(section) {
  if (!liveIsObject(section)) return {};
  return liveIsObject(section.pp) ? section.pp : section;
}

function liveTrue(value) {
  if (value === true || value === 1) return true;
  if (value === null || value === undefined || value === false) return false;
  const text = String(value).toLowerCase();
  return text === 'true' || text === 'enabled' || text === 'on' || text === '1';
}

function liveCollection(answer) {
  let rows = null;
  if (Array.isArray(answer)) rows = answer;
  else if (liveIsObject(answer)) {
    for (const key of ['content', 'items', 'data']) {
      if (Array.isArray(answer[key])) { rows = answer[key]; break; }
    }
  }
  return rows ? rows.filter(liveIsObject) : [];
}

// [key, item] pairs of a store list, in the device's order.
function liveOrderedItems(list) {
  if (!liveIsObject(list) || !liveIsObject(list.items)) return [];
  const items = list.items;
  const keys = Array.isArray(list.itemKeys) ? list.itemKeys : Object.keys(items);
  const pairs = [];
  for (const k of keys) {
    const key = String(k);
    // Own members only: a key such as "constructor" must not reach the prototype.
    if (liveOwn(items, key) && liveIsObject(items[key])) pairs.push([key, items[key]]);
  }
  return pairs;
}

function liveStoreFormat(section) {
  const p = livePP(section);
  const width = Math.round(Number(p.sizeH || p.width));
  const height = Math.round(Number(p.sizeV || p.height));
  let rate = Number(p.rate || p.frameRate || 60);
  if (rate > 1000) rate /= 1000; // millihertz
  if (width >= 128 && height >= 128 && rate > 0) return { width, height, rate: liveRound3(rate) };
  return null;
}

function livePresetSource(preset) {
  if (!liveIsObject(preset)) return null;
  const type = preset.sourceType ? String(preset.sourceType).toLowerCase() : '';
  const status = preset.status ? String(preset.status).toLowerCase() : '';
  if (status === 'off' || status === 'disabled' || status === 'none') return null;
  if (!LIVE_SOURCE_TYPES.includes(type)) return null;
  const source = { type: type === 'timer' ? 'clock' : type };
  if (preset.sourceId !== undefined && preset.sourceId !== null) source.id = Number(preset.sourceId);
  return source;
}

function liveStoreMap(list) {
  const map = new Map();
  for (const [key, item] of liveOrderedItems(list)) {
    const n = liveItemNumber(key);
    if (n !== null) map.set(n, item);
  }
  return map;
}

function liveStoreInputs(device) {
  const map = new Map();
  for (const [key, item] of liveOrderedItems(liveIsObject(device) ? device.inputList : null)) {
    const n = liveItemNumber(key);
    if (n === null) continue;
    const label = livePP(item.control).label;
    map.set(n, {
      label: label ? String(label) : '',
      format: liveStoreFormat(item.status) || liveStoreFormat(liveIsObject(item.format) ? item.format.status : null),
    });
  }
  return map;
}

function liveStoreOutputs(device, warnings) {
  const pairs = liveOrderedItems(liveIsObject(device) ? device.outputList : null);
  const outputs = [];
  for (const [key, item] of pairs) {
    const mapping = livePP(item.mapping);
    const status = livePP(item.status);
    const control = livePP(item.control);
    const canvas = livePP(liveIsObject(item.canvas) ? item.canvas.status : null);
    const ref = canvas.usedInScreenAux === undefined || canvas.usedInScreenAux === null
      ? '' : String(canvas.usedInScreenAux).trim();
    const m = /^([SA])(\d+)$/i.exec(ref);
    const destination = m ? { type: m[1].toUpperCase() === 'S' ? 'screen' : 'aux', id: Number(m[2]) } : null;
    if (!mapping.isValid && !status.isAvailable) continue;
    const capability = Number(canvas.capability || status.capability);
    const group = canvas.group || status.group;
    outputs.push({
      id: Number(key),
      label: control.label ? String(control.label) : '',
      format: liveStoreFormat(status) || liveStoreFormat(liveIsObject(item.format) ? item.format.status : null),
      available: !!status.isAvailable,
      destination,
      region: canvas.usedInRegion ? String(canvas.usedInRegion) : '',
      capacity: capability === 1 || capability === 2 || capability === 4 ? capability : null,
      rotationEnabled: liveTrue(canvas.canRotate) || liveTrue(status.isRotationEnabled),
      rotation: canvas.rotation ? String(canvas.rotation) : 'NONE',
      outputGroup: group ? String(group) : '1X1',
    });
  }
  if (pairs.length && !outputs.length) {
    warnings.push('The simulator did not mark any physical output mapping as active; physical output formats are unavailable.');
  }
  return outputs;
}

function liveFormat(format, fallbackCap) {
  let w = 0, h = 0, rate = 0;
  if (liveIsObject(format)) {
    w = Math.round(Number(format.width || format.w));
    h = Math.round(Number(format.height || format.h));
    rate = liveRound3(Number(format.rate));
  }
  if (w >= 128 && w <= 8192 && h >= 128 && h <= 4320 && rate >= 23 && rate <= 240) {
    const preset = FORMATS.find((f) => f.w === w && f.h === h);
    const candidate = { preset: preset ? preset.name : 'custom', w, h, rate, customRate: !RATES.includes(rate) };
    const cap = capOfFmt(candidate);
    if (cap === 1 || cap === 2 || cap === 4) return candidate;
  }
  const c = Number(fallbackCap);
  return fmtOfCap(c === 1 || c === 2 || c === 4 ? c : 1);
}

function liveSystemType(system) {
  return liveIsObject(system) ? system.type : undefined;
}

function liveModelVpus(system) {
  const type = liveSystemType(system);
  const t = (type ? String(type) : '').toUpperCase().replace(/[^A-Z0-9]+/g, '');
  if (t.includes('RSALPHA')) return 1;
  if (t.endsWith('RS1')) return 1;
  if (t.endsWith('RS2') || t.endsWith('RS3')) return 2;
  if (t.endsWith('RS4') || t.endsWith('RS5')) return 3;
  if (t.endsWith('RS6')) return 4;
  return null;
}

function liveHardwareSummary(device, system) {
  const type = liveSystemType(system);
  const clampVpus = (n) => Math.min(4, Math.max(0, n));
  const summary = liveIsObject(device) ? device.hardwareSummary : null;
  if (liveIsObject(summary) && summary.vpuCount !== null && summary.vpuCount !== undefined
      && Number.isInteger(Number(summary.vpuCount))) {
    return {
      model: String(type || summary.model || 'LivePremier'),
      vpuCount: clampVpus(Number(summary.vpuCount)),
      source: 'hardware',
    };
  }
  const sys = liveIsObject(device) ? device.system : null;
  const candidates = liveOrderedItems(liveIsObject(sys) ? sys.deviceList : null).map((pair) => pair[1]);
  if (candidates.length) {
    const primary = candidates.find((d) => String(livePP(d).dev) !== 'NLC_DBG') || candidates[0];
    const hardware = primary.hardware;
    let count = 0;
    for (const [, card] of liveOrderedItems(liveIsObject(hardware) ? hardware.cardList : null)) {
      const p = livePP(card);
      if (p.type === 'PROC' && p.isAvailable === true && p.isPlugged === true && p.isEnabled === true) count++;
    }
    return {
      model: String(type || livePP(primary).dev || 'LivePremier'),
      vpuCount: clampVpus(count),
      source: 'hardware',
    };
  }
  const vpuCount = liveModelVpus(system);
  return { model: String(type || 'LivePremier'), vpuCount, source: vpuCount === null ? 'unknown' : 'model' };
}
