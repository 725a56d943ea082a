// The capacity rules: layer costs and packing into half-rows, regions, Cut & Fill, overflow feeds,
// card and plug arithmetic, Aux screen plugs and output rotation.
// Uses model.js.
// A mixing layer holds a program and a preview buffer, so it costs twice a split layer.
const MODE_COST = { split: 1, mix: 2 };

function planCap(v) {
  const n = Number(v);
  return n === 1 || n === 2 || n === 4 ? n : 0;
}

// Program links of a screen: the capacities of the outputs it claims.
function planScreenWidth(st, s) {
  let w = 0;
  const outs = s && Array.isArray(s.outs) ? s.outs : [];
  for (const id of outs) {
    const o = outputById(st, id);
    if (o) w += Number(o.cap) || 0;
  }
  return w;
}

// sizing: id of the screen whose stack is being sized; a feed back into it closes a loop and has no width.
// A screen's width depends only on its outputs, so no deeper chain can change the result.
function planLayerCap(st, layer, sizing) {
  if (!layer) return 0;
  const declared = planCap(layer.capacity);
  if (declared) return declared;
  const src = layer.src;
  if (!src) return 0;
  switch (src.type) {
    case 'slot':
      return planCap(src.cap);
    case 'input': {
      const inp = inputById(st, src.id);
      return inp ? Number(inp.cap) || 0 : 0;
    }
    case 'screen': {
      if (sizing !== undefined && src.id === sizing) return 0;
      const scr = screenById(st, src.id);
      return scr ? planScreenWidth(st, scr) : 0;
    }
    case 'clock':
      return 1;
    default:
      return 0;
  }
}

function layerCapOf(st, layer) {
  return planLayerCap(st, layer, undefined);
}

function auxSrcName(st, src) {
  if (!src) return '—';
  switch (src.type) {
    case 'slot': {
      const n = Number(src.cap);
      return `No bus source · Cap ${Number.isNaN(n) ? 0 : n} assigned layer`;
    }
    case 'input':
      return inputName(st, src.id);
    case 'screen':
      return `Screen ${screenName(st, src.id)}`;
    case 'clock':
      return 'Clock/Timer';
    default:
      return '—';
  }
}

function modeOf(layer) {
  return layer && layer.mode === 'mix' ? 'mix' : 'split';
}

function cutFillOf(layer) {
  return !!(layer && layer.cutFill);
}

function isOverflow(layer) {
  return !!(layer && layer.src && layer.src.type === 'screen');
}

// Every screen reachable from sid through overflow feeds, sid included.
function feedsInto(st, sid) {
  const seen = new Set([sid]);
  const walk = (id) => {
    const s = screenById(st, id);
    if (!s || !Array.isArray(s.layers)) return;
    for (const layer of s.layers) {
      if (!isOverflow(layer)) continue;
      const next = layer.src.id;
      if (seen.has(next)) continue;
      seen.add(next);
      walk(next);
    }
  };
  walk(sid);
  return seen;
}

// Packs layers top-down in half-rows. A lone half layer opens a cell row; the other half is lost unless
// the next layer is also a half.
function packStack(entries) {
  return planPack(entries, (e, r, h) => ({ ...e, r, h }));
}

// Layer entries have a fixed shape; copying it field by field keeps the layout fast.
function planLayerStrip(e, r, h) {
  return {
    li: e.li,
    src: e.src,
    srcCap: e.srcCap,
    srcName: e.srcName,
    overflow: e.overflow,
    mode: e.mode,
    cutFill: e.cutFill,
    regionIds: e.regionIds,
    rows: e.rows,
    r,
    h,
  };
}

function planPack(entries, strip) {
  const strips = [];
  const waste = [];
  let cur = 0;
  let lone = null;
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const rows = e.rows;
    if (typeof rows !== 'number' || !(rows > 0)) continue;
    if (rows === 1) {
      strips.push(strip(e, cur, 1));
      lone = cur % 2 === 1 ? null : e.li;
      cur += 1;
      continue;
    }
    if (cur % 2 === 1) {
      waste.push({ r: cur, by: lone });
      cur += 1;
      lone = null;
    }
    strips.push(strip(e, cur, rows));
    cur += rows;
  }
  if (cur % 2 === 1) {
    waste.push({ r: cur, by: lone });
    cur += 1;
  }
  return { strips, waste, h: cur };
}

// The positions of the regions by their ids as text (several regions may share one).
function planRegionIndex(regions) {
  const index = new Map();
  regions.forEach((rg, i) => {
    const text = String(rg.id);
    if (index.has(text)) index.get(text).push(i);
    else index.set(text, [i]);
  });
  return index;
}

// regionIndex: planRegionIndex of the regions, when the caller has it already.
function layerRegionIds(layer, regions, regionIndex) {
  if (!regions || regions.length === 0) return [];
  let wanted = null;
  if (layer && Array.isArray(layer.regions)) wanted = layer.regions;
  else if (layer && layer.region !== undefined && layer.region !== null && layer.region !== 'all') wanted = [layer.region];
  if (wanted) {
    const index = regionIndex || planRegionIndex(regions);
    const at = [];
    for (const w of wanted) {
      const found = index.get(String(w));
      if (found) for (const i of found) if (!at.includes(i)) at.push(i);
    }
    // In the regions' own order.
    if (at.length) return at.sort((a, b) => a - b).map((i) => regions[i].id);
  }
  return regions.map((rg) => rg.id);
}

// The counted regions of a screen with their column spans; screenDims adds the stacks.
function planRegions(st, s) {
  if (!Array.isArray(s.regions) || s.regions.length === 0) return [];
  const regions = s.regions.slice(0, 32).map((rg, i) => {
    const raw = Number(rg.key === undefined ? rg.id : rg.key);
    const key = Number.isInteger(raw) && raw >= 1 && raw <= 32 ? raw : i + 1;
    return { id: rg.id, key, name: `R${key}`, spans: [], w: 0, stack: null, hR: 0 };
  });
  const outRegion = s.outRegion && typeof s.outRegion === 'object' ? s.outRegion : {};
  let off = 0;
  for (const id of s.outs) {
    const o = outputById(st, id);
    const cap = o ? Number(o.cap) || 0 : 0;
    if (cap > 0) {
      let rg = null;
      if (Object.prototype.hasOwnProperty.call(outRegion, id)) {
        const want = outRegion[id];
        if (want !== undefined && want !== null) rg = regions.find((x) => String(x.id) === String(want)) || null;
      }
      if (!rg) rg = regions[0];
      const last = rg.spans[rg.spans.length - 1];
      if (last && last.off + last.w === off) last.w += cap;
      else rg.spans.push({ off, w: cap });
      rg.w += cap;
    }
    off += cap;
  }
  return regions;
}

function screenDims(st, s) {
  const outs = s.outs.map((id) => outputById(st, id));
  let w = 0;
  for (const o of outs) if (o) w += Number(o.cap) || 0;
  const regions = planRegions(st, s);
  const regionIndex = planRegionIndex(regions);
  const layers = s.layers.map((layer, li) => {
    const srcCap = planLayerCap(st, layer, s.id);
    const mode = modeOf(layer);
    const cutFill = cutFillOf(layer);
    return {
      li,
      src: layer ? layer.src : undefined,
      srcCap,
      srcName: auxSrcName(st, layer ? layer.src : undefined),
      overflow: isOverflow(layer),
      mode,
      cutFill,
      regionIds: layerRegionIds(layer, regions, regionIndex),
      rows: srcCap * MODE_COST[mode] * (cutFill ? 2 : 1),
    };
  });
  const wastedBy = new Set();
  const noteWaste = (stack) => {
    for (const x of stack.waste) if (x.by !== null) wastedBy.add(x.by);
  };
  if (regions.length === 0) {
    const stackAll = planPack(layers, planLayerStrip);
    noteWaste(stackAll);
    return {
      w,
      h: stackAll.h,
      layers,
      outs,
      regions,
      hAll: stackAll.h,
      stackAll,
      cells: (w * stackAll.h) / 2,
      wasted: (w * stackAll.waste.length) / 2,
      wastedBy,
    };
  }
  let h = 0;
  let cells2 = 0;
  let wasted2 = 0;
  // Each region's layers, in layer order, gathered in one pass over the layers.
  const members = new Map(regions.map((rg) => [rg.id, []]));
  for (const e of layers) {
    for (const id of e.regionIds) {
      const list = members.get(id);
      if (list[list.length - 1] !== e) list.push(e);
    }
  }
  for (const rg of regions) {
    rg.stack = planPack(members.get(rg.id), planLayerStrip);
    rg.hR = rg.stack.h;
    noteWaste(rg.stack);
    // A region without outputs keeps its layers but occupies nothing.
    if (rg.w > 0) {
      if (rg.hR > h) h = rg.hR;
      cells2 += rg.w * rg.hR;
      wasted2 += rg.w * rg.stack.waste.length;
    }
  }
  return {
    w,
    h,
    layers,
    outs,
    regions,
    hAll: 0,
    stackAll: { strips: [], waste: [], h: 0 },
    cells: cells2 / 2,
    wasted: wasted2 / 2,
    wastedBy,
  };
}

// Strips in the columns of the first segment; segPieces lays them over the bridges.
function stripsOf(p) {
  const out = [];
  for (const ly of p.stackAll.strips) out.push({ c: p.c0, w: p.w, r: ly.r, h: ly.h, ly, li: ly.li, tag: '' });
  for (const rg of p.regions) {
    if (!(rg.w > 0)) continue;
    for (const sp of rg.spans) {
      for (const ly of rg.stack.strips) {
        out.push({ c: p.c0 + sp.off, w: sp.w, r: ly.r, h: ly.h, ly, li: ly.li, tag: rg.name });
      }
    }
  }
  return out;
}

function wasteOf(p) {
  const out = [];
  for (const x of p.stackAll.waste) out.push({ c: p.c0, w: p.w, r: x.r });
  for (const rg of p.regions) {
    if (!(rg.w > 0)) continue;
    for (const sp of rg.spans) {
      for (const x of rg.stack.waste) out.push({ c: p.c0 + sp.off, w: sp.w, r: x.r });
    }
  }
  return out;
}

function segPieces(p, rect) {
  const pieces = [];
  let base = 0;
  const top = rect.r;
  const bottom = rect.r + rect.h;
  p.segs.forEach((sg, k) => {
    const a = Math.max(top, base);
    const b = Math.min(bottom, base + sg.hH);
    if (b > a) {
      pieces.push({ seg: k, c: sg.c0 + (rect.c - p.c0), w: rect.w, rAbs: sg.r0 + (a - base), h: b - a, first: a === top });
    }
    base += sg.hH;
  });
  return pieces;
}

function cardOf(i) {
  return Math.floor(i / CARD_SIZE);
}

function posInCard(i) {
  return i % CARD_SIZE;
}

// Each plug of a card contributes capacity 2 to an Aux screen.
function plugsEaten(cap) {
  return Math.max(0, Math.ceil(cap / 2) - 1);
}

function auxCapOf(st, o) {
  if (!o || !Array.isArray(o.auxLayers)) return 0;
  let cap = 0;
  for (const layer of o.auxLayers) cap += layerCapOf(st, layer);
  return cap;
}

function auxScreens(st) {
  const out = [];
  planList(st, 'outputs').forEach((o, idx) => {
    if (!o || o.role !== 'aux') return;
    const tag = `A${out.length + 1}`;
    out.push({ out: o, idx, tag, name: planText(o.auxLabel) || tag });
  });
  return out;
}

function auxBand(st, a) {
  const cap = auxCapOf(st, a.out);
  return { w: 1 + plugsEaten(cap), cap };
}

function disabledPlugs(st) {
  const map = new Map();
  const outs = planList(st, 'outputs');
  outs.forEach((o, i) => {
    if (!o || o.role !== 'aux') return;
    const eaten = plugsEaten(auxCapOf(st, o));
    for (let k = 1; k <= eaten; k++) {
      const j = i + k;
      if (j >= outs.length || cardOf(j) !== cardOf(i)) break;
      map.set(j, i);
    }
  });
  return map;
}

function outputGroupOf(o) {
  const raw = o && o.outputGroup !== undefined && o.outputGroup !== null ? String(o.outputGroup) : '1X1';
  const g = raw.toUpperCase().replace(/[^0-9X]/g, '');
  return g || '1X1';
}

function rotationEnabledOf(o) {
  return !!(o && o.rotationEnabled);
}

function rotationAngleOf(o) {
  const raw = o && o.rotation !== undefined && o.rotation !== null ? String(o.rotation) : 'NONE';
  const m = raw.toUpperCase().match(/90|180|270/);
  return m ? Number(m[0]) : 0;
}

function rotationLabel(o) {
  return `${rotationAngleOf(o)}°`;
}

// Only a rotated single-output Cap 2 plug needs its neighbour's resources; the angle plays no part.
function rotationCostsPlug(o) {
  return rotationEnabledOf(o) && outputGroupOf(o) === '1X1' && Number(o.cap) === 2;
}

function rotationDisabledPlugs(st) {
  const map = new Map();
  const outs = planList(st, 'outputs');
  outs.forEach((o, i) => {
    if (o && rotationCostsPlug(o) && i + 1 < outs.length) map.set(i + 1, i);
  });
  return map;
}

// A plug reserved both by an Aux screen and by a rotation counts as an Aux reservation.
function unavailablePlugs(st) {
  const map = new Map();
  for (const [plug, owner] of disabledPlugs(st)) map.set(plug, { owner, kind: 'aux' });
  for (const [plug, owner] of rotationDisabledPlugs(st)) {
    if (!map.has(plug)) map.set(plug, { owner, kind: 'rotation' });
  }
  return map;
}

function screenUsingOutput(st, outId) {
  for (const s of planList(st, 'screens')) {
    if (s && Array.isArray(s.outs) && s.outs.includes(outId)) return s;
  }
  return null;
}

function unassignedOutputs(st) {
  const reserved = unavailablePlugs(st);
  return planList(st, 'outputs').filter(
    (o, i) => o && o.role === 'pgm' && !screenUsingOutput(st, o.id) && !reserved.has(i),
  );
}
