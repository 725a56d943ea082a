// The layout engine: `computeLayout` places the screens across the VPUs with their bridges and link
// segments and lists the problems of a state that does not fit.
// Uses model.js and rules.js.
function planPlural(n) {
  return n === 1 ? '' : 's';
}

// Checks that concern the whole state, root cause first: the first fault found is the only one reported,
// since everything after it would be noise (a doubly assigned output would be counted twice below).
function planStateFault(st) {
  const outs = st.outputs;
  const validCap = (c) => c === 1 || c === 2 || c === 4;
  for (const inp of st.inputs) {
    if (!validCap(inp.cap)) return `${inputName(st, inp.id)} has an invalid format; no pipeline capacity can carry it.`;
  }
  for (const o of outs) {
    if (!validCap(o.cap)) return `${outputName(st, o.id)} has an invalid format; no pipeline capacity can carry it.`;
  }
  for (let i = 0; i < outs.length; i++) {
    const o = outs[i];
    if (o.role !== 'aux') continue;
    const name = outputName(st, o.id);
    const layers = Array.isArray(o.auxLayers) ? o.auxLayers : [];
    if (layers.some((layer) => layerCapOf(st, layer) === 0)) return `${name} has an Aux layer with no valid source.`;
    const cap = auxCapOf(st, o);
    const eaten = plugsEaten(cap);
    if (cap > AUX_MAX_CAP) {
      return `${name} Aux layers total ${cap}× capacity; an Aux screen carries at most ${AUX_MAX_CAP} layers of capacity 1.`;
    }
    if (posInCard(i) + eaten >= CARD_SIZE) {
      const first = cardOf(i) * CARD_SIZE + 1;
      const last = cardOf(i) * CARD_SIZE + CARD_SIZE;
      const leaders = [1, 5, 9, 13, 17].filter((n) => n <= outs.length).join(', ');
      return (
        `${name} (plug ${i + 1}) needs ${cap}× Aux capacity, which uses the resources of the next ${eaten} ` +
        `plug${planPlural(eaten)} — but that runs past the end of its card (plugs ${first}–${last}). ` +
        `Only outputs ${leaders} can host an Aux screen that deep.`
      );
    }
    if (i + eaten >= outs.length) {
      return `${name} needs the next ${eaten} plug${planPlural(eaten)}, but the rack ends at plug ${outs.length}.`;
    }
    const user = screenUsingOutput(st, o.id);
    if (user) {
      return `${name} is set as an Aux Screen but is also assigned to ${screenName(st, user.id)}. Release it from that screen first.`;
    }
    if (o.cap > 2) {
      return (
        `${name} is set to ${fmtLabel(fmtOf(o))} (Cap ${o.cap}); an Aux Screen's output plug format is limited ` +
        `to 4K60 (Cap 2), however much bandwidth its layers carry.`
      );
    }
  }
  if (outs.length > 0 && rotationCostsPlug(outs[outs.length - 1])) {
    const name = outputName(st, outs[outs.length - 1].id);
    return `${name} has 1x1 Capacity 2 rotation enabled, which must reserve the next physical output plug, but this rack ends at ${name}.`;
  }
  for (const [plug, res] of unavailablePlugs(st)) {
    const victim = outs[plug];
    const victimName = outputName(st, victim.id);
    const owner = outs[res.owner];
    const ownerName = outputName(st, owner.id);
    const ownerUse =
      res.kind === 'aux' ? `${ownerName}'s Aux layers` : `${ownerName}'s enabled ${rotationLabel(owner)} rotation`;
    if (victim.role === 'aux') return `${victimName} cannot be an Aux Screen: its plug is already reserved by ${ownerUse}.`;
    const user = screenUsingOutput(st, victim.id);
    if (user) {
      const hint = res.kind === 'aux' ? ", or reduce that Aux screen's depth" : ', or disable rotation on the preceding output';
      return `${victimName} is assigned to ${screenName(st, user.id)}, but its plug is reserved by ${ownerUse}. Release it${hint}.`;
    }
  }
  const users = new Map();
  for (const s of st.screens) {
    for (const id of s.outs) {
      if (!outputById(st, id)) continue;
      if (!users.has(id)) users.set(id, []);
      users.get(id).push(screenName(st, s.id));
    }
  }
  for (const [id, names] of users) {
    if (names.length > 1) {
      return `Output "${outputName(st, id)}" is assigned to ${names.join(' and ')}; a physical output can drive only one screen`;
    }
  }
  if (st.screens.length > MAX_SCREENS) {
    return `${st.screens.length} PGM screens requested; the device limit is ${MAX_SCREENS}`;
  }
  return null;
}

function planCapacityFault(totals, vpus) {
  const vs = vpus > 1 ? 's' : '';
  if (totals.demandCells > totals.totalCells) {
    return `Capacity exceeded: ${fx(totals.demandCells)} cells required, ${totals.totalCells} available (${vpus} VPU${vs} × 64)`;
  }
  if (totals.demandLinks > totals.totalCols) {
    return `Program links exceeded: ${totals.demandLinks} required, ${totals.totalCols} available (${vpus} VPU${vs} × 8)`;
  }
  return null;
}

// The first problem of one screen that keeps it from being placed, or null.
function planScreenFault(st, s, name, dims) {
  if (s.outs.some((id) => !outputById(st, id))) return `${name} references an output that does not exist`;
  if (s.layers.some((layer) => !layer || !layer.src || (layer.src.type === 'input' && !inputById(st, layer.src.id)))) {
    return `${name} references an input that does not exist`;
  }
  const bad = dims.layers.find((e) => e.cutFill && e.mode === 'mix' && layerCapOf(st, s.layers[e.li]) === 4);
  if (bad) {
    return `${name} L${bad.li + 1} is a Capacity 4 MIXING layer with Cut & Fill, which LivePremier does not support.`;
  }
  for (const e of dims.layers) {
    if (!e.overflow) continue;
    const n = e.li + 1;
    const src = screenById(st, e.src.id);
    if (!src) return `${name} L${n} takes an overflow feed from a screen that no longer exists`;
    if (e.src.id === s.id) return `${name} L${n} is fed from ${name}'s own output; a screen cannot overflow into itself`;
    const source = screenName(st, src.id);
    if (e.mode === 'mix') {
      return (
        `${name} L${n} is fed from ${source}'s output, but it is a MIXING layer. A Program Screen can only be ` +
        `displayed on a SPLIT layer — a mixing layer carries a preview buffer as well as program, and an ` +
        `overflow feed cannot fill both. Set L${n} to SPLIT first.`
      );
    }
    if (feedsInto(st, src.id).has(s.id)) {
      return (
        `${name} L${n} is fed from ${source}, which is itself fed (directly or through other screens) from ` +
        `${name}. That is a feedback loop and has no picture.`
      );
    }
  }
  if (dims.w === 0) return `${name} has 0 outputs assigned; a PGM screen requires at least 1 program link`;
  return null;
}

// Fills the rows still free at the allocation point, then continues the same stack on further w-wide spans
// to the right (core bridges). Works on a copy of the row cursors, so a failed search changes nothing.
function planBridge(w, h, colCursor, rowCursor, totalCols) {
  const rc = rowCursor.slice();
  let cc = colCursor;
  let remaining = h;
  const segs = [];
  let anyPosition = false;
  let best = -1;
  let found = true;
  while (remaining > 0 && found) {
    found = false;
    best = -1;
    while (cc + w <= totalCols) {
      anyPosition = true;
      const v0 = Math.floor(cc / GRID);
      const v1 = Math.floor((cc + w - 1) / GRID);
      let rr = 0;
      for (let v = v0; v <= v1; v++) if (rc[v] > rr) rr = rc[v];
      const free = ROWSH - rr;
      if (free > best) best = free;
      if (free > 0) {
        const take = Math.min(remaining, free);
        segs.push({ c0: cc, r0: rr, hH: take });
        for (let v = v0; v <= v1; v++) rc[v] = rr + take;
        remaining -= take;
        cc += w;
        found = true;
        break;
      }
      cc = (v0 + 1) * GRID;
    }
  }
  return { ok: remaining === 0, segs, rowCursor: rc, colCursor: cc, remaining, anyPosition, best: Math.max(0, best) };
}

function planLinkSegs(st, placed) {
  const linkSegs = [];
  for (const p of placed) {
    const s = p.s;
    const members = [];
    let c = p.c0;
    for (const id of s.outs) {
      const o = outputById(st, id);
      const cap = Number(o.cap) || 0;
      const name = outputName(st, id);
      const plug = planIndex(st.outputs, id) + 1;
      linkSegs.push({
        c0: c,
        w: cap,
        name,
        plug,
        kind: 'pgm',
        colorIdx: s.colorIdx,
        owner: p.name,
        rotationEnabled: rotationEnabledOf(o),
        rotation: rotationLabel(o),
        rotationReservesNext: rotationCostsPlug(o),
      });
      members.push({ off: c - p.c0, w: cap, name, plug });
      c += cap;
    }
    for (let k = 1; k < p.segs.length; k++) {
      const sg = p.segs[k];
      linkSegs.push({
        c0: sg.c0,
        w: p.w,
        name: 'Span',
        plug: '',
        kind: 'core',
        colorIdx: s.colorIdx,
        owner: p.name,
        spanOutputs: members.map((m) => m.plug),
        spanMembers: members.map((m) => ({ c0: sg.c0 + m.off, w: m.w, name: m.name, plug: m.plug })),
      });
    }
  }
  return linkSegs;
}

// Validates a planner state and places its screens in list order; the result's problems are empty exactly
// when the state can run on its VPUs.
function computeLayout(st) {
  const vpus = Math.max(0, Math.floor(Number(st.vpus) || 0));
  const totalCols = GRID * vpus;
  const totalCells = GRID * GRID * vpus;
  const dims = st.screens.map((s) => screenDims(st, s));
  let demandLinks = 0;
  let demandCells = 0;
  for (const d of dims) {
    demandLinks += d.w;
    demandCells += d.cells;
  }
  const result = {
    placed: [],
    linkSegs: [],
    problems: [],
    rowCursor: new Array(vpus).fill(0),
    totalCols,
    totalCells,
    demandLinks,
    demandCells,
    auxPlugs: 0,
  };
  const fault = planStateFault(st) || planCapacityFault(result, vpus);
  if (fault) {
    result.problems.push(fault);
    return result;
  }
  for (const a of auxScreens(st)) result.auxPlugs += auxBand(st, a).w;

  let colCursor = 0;
  let rowCursor = result.rowCursor;
  st.screens.forEach((s, si) => {
    const d = dims[si];
    const name = screenName(st, s.id);
    const screenFault = planScreenFault(st, s, name, d);
    if (screenFault) {
      result.problems.push(screenFault);
      return;
    }
    const tooWide = () =>
      `${name} requires ${d.w} contiguous program links; only ${totalCols - colCursor} of ${totalCols} remain unallocated`;
    let segs;
    if (d.h === 0) {
      // A screen without rows still holds its links.
      if (colCursor + d.w > totalCols) {
        result.problems.push(tooWide());
        return;
      }
      segs = [{ c0: colCursor, r0: 0, hH: 0 }];
      colCursor += d.w;
    } else {
      const b = planBridge(d.w, d.h, colCursor, rowCursor, totalCols);
      if (!b.ok) {
        if (!b.anyPosition) {
          result.problems.push(tooWide());
        } else {
          result.problems.push(
            `${name} placed ${fxh(d.h - b.remaining)} of ${fxh(d.h)} source rows, then its smart allocation bridge ` +
              `found no ${d.w}-link span for the remaining ${fxh(b.remaining)} row${b.remaining === HU ? '' : 's'} ` +
              `(best offered ${fxh(b.best)}; placement follows LivePremier screen order)`,
          );
        }
        return;
      }
      segs = b.segs;
      colCursor = b.colCursor;
      rowCursor = b.rowCursor;
    }
    result.placed.push({
      s,
      name,
      tag: screenTagAt(st, si),
      idx: si,
      c0: segs[0].c0,
      r0: segs[0].r0,
      w: d.w,
      h: d.h,
      segs,
      layers: d.layers,
      regions: d.regions,
      hAll: d.hAll,
      stackAll: d.stackAll,
      cells: d.cells,
    });
  });
  result.rowCursor = rowCursor;
  result.linkSegs = planLinkSegs(st, result.placed);
  return result;
}
