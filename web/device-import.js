// The device import: `buildLiveState` turns one device snapshot into a fresh planner state, with its
// warnings, problems and statistics.
// Uses model.js, rules.js, layout.js and device-values.js.
// Turns one device snapshot into a fresh planner state. Snapshot output n is planner output n (plug n).
const LIVE_LABEL_MAX = 24;

function liveList(value) {
  return Array.isArray(value) ? value.filter((entry) => entry !== null && entry !== undefined) : [];
}

function liveLabel(value) {
  return value ? String(value).slice(0, LIVE_LABEL_MAX) : '';
}

// "1" to "32", with no sign, blank or leading zero.
function liveIsRegionKey(text) {
  return /^([1-9]|[12][0-9]|3[0-2])$/.test(text);
}

function liveLayerCapacity(layer) {
  const c = Number(layer.capacity);
  return c === 1 || c === 2 || c === 4 ? c : 1;
}

function buildLiveState(snapshot) {
  const snap = liveIsObject(snapshot) ? snapshot : {};
  const warnings = liveList(snap.warnings).map(String);
  const problems = [];

  const selScreens = liveList(snap.screens).filter((s) => s.enabled !== false);
  const selAux = liveList(snap.auxiliaryScreens).filter((a) => a.enabled !== false);
  const selInputs = liveList(snap.inputs).filter((i) => i.enabled !== false)
    .map((input, order) => ({ input, order, id: Number(input.id) }))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : a.order - b.order))
    .map((entry) => entry.input);
  if (selInputs.length > SLOT_MAX) {
    problems.push(`${selInputs.length} active/referenced inputs were returned; this planner supports ${SLOT_MAX} physical input slots.`);
  }
  if (selScreens.length > MAX_SCREENS) {
    problems.push(`${selScreens.length} Program Screens were returned; this Zovudir planner supports ${MAX_SCREENS}.`);
  }

  const hardware = liveIsObject(snap.hardware) ? snap.hardware : {};
  let hwVpus = null;
  if (hardware.vpuCount !== null && hardware.vpuCount !== undefined && Number.isInteger(Number(hardware.vpuCount))) {
    hwVpus = Math.min(4, Math.max(0, Number(hardware.vpuCount)));
  }

  const st = {
    vpus: hwVpus === null ? 1 : hwVpus,
    inSlots: Math.min(SLOT_MAX, Math.max(1, selInputs.length)),
    outSlots: 1,
    inputs: [],
    outputs: [],
    screens: [],
    nextId: 1000,
  };

  const inputIds = new Map();
  for (const input of selInputs.slice(0, SLOT_MAX)) {
    const fmt = liveFormat(input.format, Number(input.capacity));
    const planned = { id: st.nextId++, cap: capOfFmt(fmt), fmt, label: liveLabel(input.label) };
    st.inputs.push(planned);
    inputIds.set(Number(input.id), planned.id);
  }
  while (st.inputs.length < st.inSlots) st.inputs.push(newInput(st.nextId++));

  // Per imported screen: its native record, planner record, region keys and wanted output count.
  const screenIds = new Map();
  const work = selScreens.slice(0, MAX_SCREENS).map((native, i) => {
    const given = native.tag === undefined || native.tag === null ? '' : String(native.tag).trim();
    const nativeId = Number(native.id);
    let tag;
    if (/^s\d+$/i.test(given)) tag = given.toUpperCase();
    else if (Number.isInteger(nativeId) && nativeId >= 1) tag = 'S' + nativeId;
    else tag = fallbackScreenTagAt(i);
    const screen = {
      id: st.nextId++, tag, label: liveLabel(native.label), colorIdx: i % 8,
      outs: [], regions: [], outRegion: {}, layers: [],
    };
    st.screens.push(screen);
    screenIds.set(nativeId, screen.id);
    return {
      native, nativeId, screen,
      name: screen.label || 'Screen ' + (i + 1),
      regionKeys: Array.isArray(native.regions) ? native.regions.map(String) : [],
      wanted: Math.max(1, Math.round(Number(native.outputCount) || 1)),
      layerKeys: [],
    };
  });

  // An id that reads as no number names nothing, also where an input or screen without an id was
  // imported (the maps would find NaN under NaN).
  const mapSource = (source) => {
    if (!liveIsObject(source)) return null;
    const native = Number(source.id);
    if (source.type === 'input') {
      const id = Number.isNaN(native) ? undefined : inputIds.get(native);
      return id === undefined ? null : { type: 'input', id };
    }
    if (source.type === 'screen') {
      const id = Number.isNaN(native) ? undefined : screenIds.get(native);
      return id === undefined ? null : { type: 'screen', id };
    }
    if (source.type === 'clock') return { type: 'clock' };
    return null;
  };

  for (const w of work) {
    for (const layer of liveList(w.native.layers)) {
      const capacity = liveLayerCapacity(layer);
      let src = mapSource(layer.source);
      if (!src || src.type === 'clock') src = { type: 'slot', cap: capacity };
      const mode = src.type === 'screen' ? 'split' : layer.mixing ? 'mix' : 'split';
      const planned = { src, mode, cutFill: liveTrue(layer.cutFill || layer.canUseMask), region: 'all', capacity };
      w.screen.layers.push(planned);
      w.layerKeys.push(Array.isArray(layer.regions) ? layer.regions.map(String) : null);
    }
  }

  const snapOuts = liveList(snap.outputs);
  const ensureOutput = (plug) => {
    if (plug >= SLOT_MAX) return null;
    while (st.outputs.length <= plug) {
      const o = snapOuts[st.outputs.length] || {};
      const fmt = liveFormat(o.format, o.capacity);
      st.outputs.push({
        id: st.nextId++,
        cap: capOfFmt(fmt),
        fmt,
        label: liveLabel(o.label),
        auxLabel: '',
        role: 'pgm',
        auxLayers: [],
        rotationEnabled: liveTrue(o.rotationEnabled),
        rotation: o.rotation ? String(o.rotation) : 'NONE',
        outputGroup: o.outputGroup ? String(o.outputGroup) : '1X1',
      });
    }
    return st.outputs[plug];
  };
  if (snapOuts.length) ensureOutput(Math.min(snapOuts.length, SLOT_MAX) - 1);

  const used = new Set();
  const reserved = new Set();
  snapOuts.forEach((o, plug) => { if (o.destination) reserved.add(plug); });
  const destinedPlugs = (type, nativeId) => {
    const plugs = [];
    snapOuts.forEach((o, plug) => {
      const d = o.destination;
      if (liveIsObject(d) && d.type === type && Number(d.id) === nativeId) plugs.push(plug);
    });
    return plugs;
  };
  const firstFreeBlock = (size) => {
    const blocked = unavailablePlugs(st);
    for (let start = 0; start < SLOT_MAX; start++) {
      if (posInCard(start) + size - 1 >= CARD_SIZE) continue;
      let free = true;
      for (let p = start; p < start + size && free; p++) {
        free = !used.has(p) && !reserved.has(p) && !blocked.has(p);
      }
      if (free) return start;
    }
    return null;
  };
  let fallbackUsed = false;

  for (const w of work) {
    const screen = w.screen;
    const exact = destinedPlugs('screen', w.nativeId);
    for (const plug of exact) {
      const out = ensureOutput(plug);
      if (!out) {
        problems.push(`${w.name} is assigned beyond the planner's ${SLOT_MAX}-output limit.`);
        continue;
      }
      screen.outs.push(out.id);
      used.add(plug);
      const region = snapOuts[plug].region;
      const key = region === undefined || region === null ? '' : String(region).trim();
      if (liveIsRegionKey(key)) screen.outRegion[out.id] = Number(key);
    }
    const want = Math.max(w.wanted, exact.length);
    while (screen.outs.length < want) {
      const plug = firstFreeBlock(1);
      if (plug === null) {
        problems.push(`Program Screen output assignment needs more than ${SLOT_MAX} output slots.`);
        break;
      }
      screen.outs.push(ensureOutput(plug).id);
      used.add(plug);
      fallbackUsed = true;
    }

    const gathered = [...w.regionKeys];
    for (const id of screen.outs) {
      if (Object.prototype.hasOwnProperty.call(screen.outRegion, id)) gathered.push(String(screen.outRegion[id]));
    }
    for (const keys of w.layerKeys) if (keys) gathered.push(...keys);
    const keys = [...new Set(gathered.filter(liveIsRegionKey))].sort((a, b) => Number(a) - Number(b));
    if (keys.length > 1) {
      const numbers = keys.map(Number);
      screen.regions = numbers.map((n) => ({ id: n, key: n }));
      for (const id of screen.outs) {
        if (!numbers.includes(screen.outRegion[id])) screen.outRegion[id] = numbers[0];
      }
      screen.layers.forEach((layer, li) => {
        const own = w.layerKeys[li];
        const mine = own ? keys.filter((k) => own.includes(k)).map(Number) : numbers;
        if (mine.length >= 1 && mine.length < numbers.length) {
          // The region list takes the place of region "all", so the layer's fields keep their order.
          screen.layers[li] = { src: layer.src, mode: layer.mode, cutFill: layer.cutFill, regions: mine, capacity: layer.capacity };
        }
      });
    } else {
      screen.outRegion = {};
    }
  }

  selAux.forEach((native, ai) => {
    const name = native.label ? String(native.label) : 'Aux ' + (ai + 1);
    const layers = liveList(native.layers).map((layer) => {
      const capacity = liveLayerCapacity(layer);
      return { src: mapSource(layer.source) || { type: 'slot', cap: capacity }, capacity };
    });
    const span = 1 + plugsEaten(auxCapOf(st, { auxLayers: layers }));
    let host = null;
    const named = destinedPlugs('aux', Number(native.id));
    if (named.length) {
      host = named[0];
      for (let p = host; p < host + span; p++) {
        if (used.has(p) || (p > host && reserved.has(p))) {
          problems.push(`${name} is physically assigned to an output block already held by another destination.`);
          host = null;
          break;
        }
      }
    } else {
      host = firstFreeBlock(span);
      if (host !== null) fallbackUsed = true;
    }
    if (host === null) {
      problems.push(`${name} cannot be placed in the ${SLOT_MAX}-output planner rack.`);
      return;
    }
    if (host >= SLOT_MAX) {
      problems.push(`${name} needs an output slot outside the planner limit.`);
      return;
    }
    for (let p = host; p < host + span; p++) {
      ensureOutput(p);
      used.add(p);
    }
    const out = st.outputs[host];
    out.role = 'aux';
    out.auxLabel = liveLabel(native.label);
    out.auxLayers = layers.slice(0, AUX_MAX_CAP);
  });

  st.outSlots = Math.max(1, st.outputs.length);
  if (!st.outputs.length) st.outputs.push(newOutput(st.nextId++));
  const synthesized = st.outSlots - snapOuts.length;
  if (synthesized === 1) {
    warnings.push('1 planner output slot was synthesized because the device snapshot did not expose enough active physical mappings.');
  } else if (synthesized > 1) {
    warnings.push(`${synthesized} planner output slots were synthesized because the device snapshot did not expose enough active physical mappings.`);
  }
  if (fallbackUsed) {
    warnings.push('One or more destination connector assignments were unavailable; only those unmatched destinations were assigned remaining connectors in device order.');
  }

  let layout;
  if (hwVpus !== null) {
    layout = computeLayout(st);
  } else {
    for (let v = 1; v <= 4; v++) {
      st.vpus = v;
      layout = computeLayout(st);
      if (!layout.problems.length) break;
    }
  }
  problems.push(...layout.problems);

  const tidy = (texts) => [...new Set(texts.filter((t) => t !== ''))];
  const system = snap.system;
  return {
    state: st,
    warnings: tidy(warnings),
    problems: tidy(problems),
    stats: {
      model: String(hardware.model || liveSystemType(system) || 'LivePremier'),
      vpus: st.vpus,
      inputs: st.inputs.length,
      outputs: st.outputs.length,
      screens: st.screens.length,
      aux: auxScreens(st).length,
      rotatedOutputs: st.outputs.filter((o) => rotationEnabledOf(o)).length,
      rotationReservedPlugs: rotationDisabledPlugs(st).size,
      cutFillLayers: st.screens.reduce((n, s) => n + s.layers.filter((l) => cutFillOf(l)).length, 0),
    },
  };
}
