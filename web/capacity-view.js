// The capacity view: the per-VPU matrix (`renderMatrix`, `vpuPanel`, `usedCellsByVpu`), the statistic
// tiles (`renderStats`), the screen tooltip (`screenTip`) and the hover highlight (`bindHover`); and the
// way every redraw's markup reaches the document, parsing only what differs from the last drawing
// (`showPieces`, `showMarkup`, `markupPart`), which the widget and the connection status use too.
// Uses model.js and rules.js; draws a result of computeLayout (layout.js).
const VW = 462;               // PADL + GRID * CELL + PADR
const VH = 510;               // PADT + GRID * CELL + PADB
const AUX_STROKE = '#6b5aa0';
const WASTE_TITLE = 'half a capacity cell allocated but unusable — a lone Cap 1 SPLIT layer cannot share its cell with anything but another Cap 1 SPLIT layer of this screen';

let hoverMoveHandler = null;
let hoverLeaveHandler = null;

function xLocal(c, v) { return PADL + (c - GRID * v) * CELL; }
function yH(hu) { return hu * CELL / HU; }

// Coordinates are written with at most two decimals so the markup stays readable.
function num(n) { return String(Math.round(n * 100) / 100); }

function plural(n, word) { return word + (n === 1 ? '' : 's'); }

function usedCellsByVpu(layout) {
  const used = {};
  const add = (p, rect) => {
    for (const pc of segPieces(p, rect)) {
      for (let c = pc.c; c < pc.c + pc.w; c++) {
        const v = Math.floor(c / GRID);
        used[v] = (used[v] || 0) + hcells(pc.h);
      }
    }
  };
  for (const p of layout.placed) {
    for (const strip of stripsOf(p)) add(p, strip);
    for (const w of wasteOf(p)) add(p, { c: w.c, w: w.w, r: w.r, h: 1 });
  }
  return used;
}

// ---- bringing drawn markup into the document ----
// Every redraw draws its markup whole, and the document must then be exactly what assigning that
// markup to innerHTML would make of it: a fresh page's drawing of the same state. Assigning it is too
// slow for the matrix (on the heaviest state parsing its markup alone takes some 7 ms, and every newly
// made SVG text some 30 µs of layout, where an existing one that only moves costs next to nothing),
// and a general DOM morph must parse the whole new markup too and, matching children in order, makes
// anew every node after the first one that differs. So a drawing comes as a tree of pieces, and only
// the pieces that differ from the last drawing are parsed and brought into the document.
//
// A piece is the markup of exactly one element: a string; `markupKey(html, key)`; or
// `markupPart(open, kids, close, key)` for an element whose start tag, child pieces and end tag are
// kept apart. A key names a piece among its siblings, so that it is found again when the pieces before
// it change; unkeyed pieces are matched by their tag name and their order among the unkeyed siblings of
// that tag. `partMarkup` gives a piece's whole markup. Matching only decides how much work a redraw
// does, never what it shows: any element may stand for any piece of its shape.
//
// What keeps this right: a container remembers the pieces it was last brought to, and a mutation
// observer tells whether anything changed inside it since. While nothing did, each child element is
// exactly what its remembered piece parses to (no other nodes are there), so comparing remembered and
// new pieces tells what to do with each child:
//   - same markup: the element stays as it is;
//   - a part with the same start tag: the element stays, and its children are brought up to date by
//     the same rule;
//   - anything else: the new piece is parsed; if the element it replaces (its match, else an element
//     that no new piece matched) has the same shape (the same elements, attribute names in the same
//     order and texts at the same places), the new attribute values and texts are written into it,
//     otherwise the new element takes its place.
// A container whose content anything else changed, or that was never drawn, has its content replaced
// whole. The hover glow is the page's own change inside the matrix: it is made and taken back through
// `untracked`, and every redraw takes it back before it compares (`setScreenGlow`).

const SVG_NS = 'http://www.w3.org/2000/svg';
// container -> { pieces or markup it was last brought to (null: not known to be as drawn), observer }
const drawnContainers = new WeakMap();

function markupPart(open, kids, close, key = null) {
  return { open, kids, close, key, html: null };
}

function markupKey(html, key) {
  return { open: null, kids: null, close: null, key, html };
}

function partMarkup(piece) {
  if (typeof piece === 'string') return piece;
  if (piece.html === null) {
    let html = piece.open;
    for (const kid of piece.kids) html += partMarkup(kid);
    piece.html = html + piece.close;
  }
  return piece.html;
}

function pieceKey(piece) {
  return typeof piece === 'string' ? null : piece.key;
}

function isPart(piece) {
  return typeof piece !== 'string' && piece.kids !== null;
}

// A piece list that does not match the container's children; the caller replaces the content whole.
class PieceMismatch extends Error {}

function drawnRecord(el) {
  let d = drawnContainers.get(el);
  if (!d) {
    d = { pieces: null, markup: null, observer: null };
    if (typeof MutationObserver === 'function') {
      d.observer = new MutationObserver((records) => { if (changesContent(records, el)) forgetDrawn(d); });
      watchContent(d, el);
    }
    drawnContainers.set(el, d);
  }
  return d;
}

function watchContent(d, el) {
  d.observer.observe(el, { childList: true, subtree: true, attributes: true, characterData: true });
}

// The container's own attributes are not its content.
function changesContent(records, el) {
  return records.some((r) => r.target !== el || r.type !== 'attributes');
}

function forgetDrawn(d) {
  d.pieces = null;
  d.markup = null;
}

// Runs fn, which changes el's content, out of sight of the observer, after noting whatever anyone else
// changed before. Without an observer nothing is ever taken to be as drawn.
function untracked(el, fn) {
  const d = drawnRecord(el);
  if (!d.observer) {
    forgetDrawn(d);
    fn(d);
    return;
  }
  if (changesContent(d.observer.takeRecords(), el)) forgetDrawn(d);
  d.observer.disconnect();
  try {
    fn(d);
  } finally {
    watchContent(d, el);
  }
}

// Parses markup as the content of `parent` would be parsed, and answers the nodes.
function parseMarkupFor(parent, html) {
  const template = document.createElement('template');
  if (parent.namespaceURI === SVG_NS) {
    template.innerHTML = `<svg>${html}</svg>`;
    return Array.from(template.content.firstChild.childNodes);
  }
  template.innerHTML = html;
  return Array.from(template.content.childNodes);
}

// Writes into `live` the attribute values and texts of `next` and answers true when the two have the
// same shape; answers false at the first difference of shape (live may then be partly written and must
// be replaced).
function copyIntoSameShape(live, next) {
  if (live.nodeType !== next.nodeType || live.nodeName !== next.nodeName || live.namespaceURI !== next.namespaceURI) return false;
  if (live.nodeType !== 1) {
    if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue;
    return true;
  }
  // Names and values are read as strings: reading the attribute nodes themselves costs far more.
  const a = live.getAttributeNames(), b = next.getAttributeNames();
  if (a.length !== b.length) return false;
  for (let i = 0; i < b.length; i++) {
    if (a[i] !== b[i]) return false;
  }
  for (const name of b) {
    const value = next.getAttribute(name);
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
  let x = live.firstChild, y = next.firstChild;
  for (; x && y; x = x.nextSibling, y = y.nextSibling) {
    if (!copyIntoSameShape(x, y)) return false;
  }
  return !x && !y;
}

// What a piece is matched by among its siblings: its key, else its tag name and how many unkeyed
// siblings of that tag come before it (so one element put in or taken out moves no other kind).
function matchNames(pieces) {
  const seen = new Map();
  return pieces.map((p) => {
    const key = pieceKey(p);
    if (key !== null) return `key ${key}`;
    const html = typeof p === 'string' ? p : (p.open !== null ? p.open : p.html);
    const tag = /^<([^\s/>]*)/.exec(html)[1];
    const n = seen.get(tag) || 0;
    seen.set(tag, n + 1);
    return `${tag} ${n}`;
  });
}

// The children of `parent`, which show the pieces `was`, come to show the pieces `now` (the rule above).
// A new piece whose match is gone takes over, in order, an element that no new piece matched, when
// that element has its shape. `finish` completes freshly parsed elements (as it completes a container
// whose content is replaced).
function syncPieces(parent, was, now, finish) {
  const live = Array.from(parent.children);
  if (live.length !== was.length || parent.childNodes.length !== live.length) throw new PieceMismatch();
  const index = new Map();
  matchNames(was).forEach((name, j) => index.set(name, j));
  const used = new Array(was.length).fill(false);
  const matches = matchNames(now).map((name) => {
    const j = index.has(name) ? index.get(name) : -1;
    if (j < 0 || used[j]) return -1;
    used[j] = true;
    return j;
  });
  const spare = [];
  used.forEach((u, j) => { if (!u) spare.push(j); });
  const steps = now.map((p, i) => {
    const j = matches[i];
    if (j < 0) return { piece: p, node: spare.length ? live[spare.shift()] : null, parse: true };
    const old = was[j];
    if (partMarkup(old) === partMarkup(p)) return { piece: p, node: live[j] };
    if (isPart(old) && isPart(p) && old.open === p.open) return { piece: p, node: live[j], kids: old.kids };
    return { piece: p, node: live[j], parse: true };
  });
  const parsing = steps.filter((s) => s.parse);
  if (parsing.length) {
    const nodes = parseMarkupFor(parent, parsing.map((s) => partMarkup(s.piece)).join(''));
    if (nodes.length !== parsing.length || nodes.some((n) => n.nodeType !== 1)) throw new PieceMismatch();
    parsing.forEach((s, k) => {
      if (s.node && !finish && copyIntoSameShape(s.node, nodes[k])) return;
      s.node = nodes[k];
      s.fresh = true;
    });
  }
  const kept = new Set(steps.map((s) => s.node));
  for (const node of live) if (!kept.has(node)) node.remove();
  let at = parent.firstChild;
  for (const s of steps) {
    if (s.node === at) at = at.nextSibling;
    else parent.insertBefore(s.node, at);
  }
  for (const s of steps) {
    if (s.kids) syncPieces(s.node, s.kids, s.piece.kids, finish);
    else if (s.fresh && finish) finish(s.node);
  }
}

// The content of `el` becomes the pieces (each the markup of one element); `finish`, when given,
// completes freshly parsed content (as it would complete `el` after assigning the markup to innerHTML).
function showPieces(el, pieces, finish) {
  untracked(el, (d) => {
    if (d.pieces) {
      try {
        syncPieces(el, d.pieces, pieces, finish);
        d.pieces = pieces;
        return;
      } catch (e) {
        if (!(e instanceof PieceMismatch)) throw e;
      }
    }
    el.replaceChildren(...parseMarkupFor(el, pieces.map(partMarkup).join('')));
    if (finish) finish(el);
    d.pieces = el.childNodes.length === pieces.length && el.children.length === pieces.length ? pieces : null;
  });
}

// The content of `el` becomes `html`, replaced whole unless it already shows exactly that.
function showMarkup(el, html, finish) {
  untracked(el, (d) => {
    if (d.markup === html) return;
    el.replaceChildren(...parseMarkupFor(el, html));
    if (finish) finish(el);
    d.markup = html;
  });
}

// The text of `el` becomes `text`, as assigning its textContent would make it.
function showText(el, text) {
  const only = el.firstChild;
  if (text === '' ? !only : only && only === el.lastChild && only.nodeType === 3 && only.data === text) return;
  el.textContent = text;
}

function renderMatrix(layout) {
  const used = usedCellsByVpu(layout);
  const panels = [];
  for (let v = 0; v < state.vpus; v++) panels.push(vpuPanelPart(layout, v, used));
  const matrix = $('#matrix');
  setScreenGlow(matrix, null);
  showPieces(matrix, panels);
  const cls = state.vpus === 1 ? 'vpu-grid single' : 'vpu-grid';
  if (matrix.className !== cls) matrix.className = cls;
  const empty = $('#empty-note');
  const hidden = layout.placed.length > 0;
  if (empty.hidden !== hidden) empty.hidden = hidden;
}

// The hover glow of a screen's outline: a soft gold shadow (0 0 6px rgba(169,127,34,.85)). The first
// panel holds it for the whole matrix (the style points every glowing outline at it); its region is a
// panel's drawing, in the drawing's own units, so it fits every outline of every panel.
const SCREEN_GLOW_FILTER = `<filter id="screen-glow" filterUnits="userSpaceOnUse" x="0" y="0" width="${VW}" height="${VH}" color-interpolation-filters="sRGB">`
  + '<feDropShadow dx="0" dy="0" stdDeviation="3" flood-color="#a97f22" flood-opacity="0.85"/></filter>';

// A name cut to the room of a bubble, counted in characters (not UTF-16 units).
function fitLabel(name, maxChars) {
  const chars = Array.from(String(name));
  if (chars.length <= maxChars) return chars.join('');
  return chars.slice(0, Math.max(2, maxChars - 1)).join('').replace(/\s+$/, '') + '…';
}

function linkBubble(x, wPx, accent, name, plug, rotated) {
  let out = `<rect x="${num(x + 2)}" y="32" width="${num(wPx - 4)}" height="21" rx="7" fill="${accent}" stroke="${accent}" stroke-width="2"/>`;
  const room = Math.max(3, Math.floor((wPx - (rotated ? 22 : 12)) / 6.2));
  let label = wPx >= 62 ? fitLabel(name, room) : wPx >= 34 ? String(plug) : '';
  if (label) {
    if (rotated) label += ' ↻';
    out += `<text x="${num(x + wPx / 2)}" y="46.5" text-anchor="middle" font-size="11" font-weight="800" fill="#fff">${esc(label)}</text>`;
  }
  return out;
}

// The header's elements, each one part of the panel's drawing.
function linkHeader(layout, v) {
  const lo = GRID * v, hi = lo + GRID;
  const out = [`<line x1="${PADL}" y1="57" x2="${PADL + GRID * CELL}" y2="57" stroke="#dbe4ef" stroke-width="2"/>`];
  for (let j = 0; j < GRID; j++) {
    const x = PADL + CELL * j;
    out.push(`<line x1="${x}" y1="54" x2="${x}" y2="57" stroke="#dbe4ef" stroke-width="2"/>`);
  }
  for (const seg of layout.linkSegs) {
    const a = Math.max(seg.c0, lo), b = Math.min(seg.c0 + seg.w, hi);
    if (b <= a) continue;
    const x = xLocal(a, v), wPx = (b - a) * CELL;
    const accent = ACCENTS[seg.colorIdx];
    let part = '', title;
    if (seg.kind === 'core') {
      part += `<rect x="${num(x)}" y="17" width="${num(wPx)}" height="38" rx="9" fill="#fff" stroke="${accent}" stroke-width="2" stroke-dasharray="4 3"/>`;
      part += `<text x="${num(x + wPx / 2)}" y="27.5" text-anchor="middle" font-size="8.5" font-weight="900" letter-spacing="0.8" fill="${accent}">SPAN</text>`;
      for (const m of seg.spanMembers) {
        const ma = Math.max(m.c0, a), mb = Math.min(m.c0 + m.w, b);
        if (mb <= ma) continue;
        part += linkBubble(xLocal(ma, v), (mb - ma) * CELL, accent, m.name, m.plug, false);
      }
      title = `Span · outputs ${seg.spanOutputs.join(', ')} · continuation capacity for ${esc(seg.owner)}'s layer stack · no additional output attached`;
    } else {
      part += linkBubble(x, wPx, accent, seg.name, seg.plug, seg.rotationEnabled);
      const range = seg.w > 1 ? `–${seg.c0 + seg.w}` : '';
      let rotation = '';
      if (seg.rotationEnabled) {
        rotation = ` · rotation ${esc(seg.rotation)}`;
        if (seg.rotationReservesNext) rotation += ' · reserves the next physical output plug';
      }
      title = `${esc(seg.name)} · link${seg.w > 1 ? 's' : ''} ${seg.c0 + 1}${range} · ${esc(seg.owner)}${rotation}`;
    }
    // The group carries the title, so it names the bubbles it follows.
    out.push(`<g>${part}<title>${title}</title></g>`);
  }
  return out;
}

function stripLabel(strip, x, wPx, yy, hPx) {
  const ly = strip.ly;
  const n = `L${strip.li + 1}`;
  let type = `Type: ${ly.mode === 'mix' ? 'Mix' : 'Split'}`;
  if (ly.cutFill) type += ' · C+F×2';
  if (strip.tag) type += ` · ${strip.tag}`;
  const cap = `Cap: ${ly.srcCap}`;
  let size, lines;
  if (hPx < 34) { size = 9.5; lines = [`${n} · ${cap}`, type]; } else { size = 11.5; lines = [n, cap, type]; }
  if (wPx <= 96) lines = [n];
  const lh = size + 2;
  const top = yy + hPx / 2 - (lines.length - 1) * lh / 2 + 0.34 * size;
  const cx = num(x + wPx / 2);
  let out = `<text x="${cx}" text-anchor="middle" font-size="${size}" font-weight="800" fill="#33405a">`;
  lines.forEach((line, i) => { out += `<tspan x="${cx}" y="${num(top + i * lh)}">${esc(line)}</tspan>`; });
  let title = `${n} · ${cap} · ${type}`;
  if (ly.cutFill) title += ' · Cut & Fill reserves two same-capacity layers';
  return out + `<title>${esc(title)}</title></text>`;
}

function chevron(points, accent, title) {
  const pts = points.map(([px, py]) => `${num(px)},${num(py)}`).join(' ');
  return `<polygon points="${pts}" fill="${accent}"><title>${title}</title></polygon>`;
}

// One segment of a placed screen on panel v, as a part: its group and the group's elements.
function screenSegment(p, k, v) {
  const lo = GRID * v, hi = lo + GRID;
  const seg = p.segs[k];
  const from = Math.max(seg.c0, lo), to = Math.min(seg.c0 + p.w, hi);
  const y0 = PADT + yH(seg.r0);
  const accent = ACCENTS[p.s.colorIdx];
  const arrowRows = [];
  const out = [];

  for (const strip of stripsOf(p)) {
    for (const pc of segPieces(p, strip)) {
      if (pc.seg !== k) continue;
      const a = Math.max(pc.c, lo), b = Math.min(pc.c + pc.w, hi);
      if (b <= a) continue;
      const x = xLocal(a, v), wPx = (b - a) * CELL;
      const yy = PADT + yH(pc.rAbs), hPx = yH(pc.h);
      const row = Math.round(yy + hPx / 2);
      if (!arrowRows.includes(row)) arrowRows.push(row);
      const box = `x="${num(x + 2)}" y="${num(yy + 2)}" width="${num(wPx - 4)}" height="${num(hPx - 4)}" rx="9"`;
      out.push(`<rect ${box} fill="${tint(accent, strip.li % 2 === 0 ? 0.24 : 0.42)}"/>`);
      if (strip.ly.overflow) {
        out.push(`<rect ${box} fill="none" stroke="${AUX_STROKE}" stroke-width="2" stroke-dasharray="6 4" opacity="0.85"><title>overflow feed from ${esc(strip.ly.srcName)} — SPLIT only</title></rect>`);
      }
      if (strip.ly.mode === 'mix') {
        const my = num(yy + hPx / 2);
        out.push(`<line x1="${num(x + 8)}" y1="${my}" x2="${num(x + wPx - 8)}" y2="${my}" stroke="#fff" stroke-width="2" stroke-dasharray="5 4" opacity="0.9"/>`);
      }
      if (pc.first && pc.c >= lo) out.push(stripLabel(strip, x, wPx, yy, hPx));
    }
  }

  for (const w of wasteOf(p)) {
    for (const pc of segPieces(p, { c: w.c, w: w.w, r: w.r, h: 1 })) {
      if (pc.seg !== k) continue;
      const a = Math.max(pc.c, lo), b = Math.min(pc.c + pc.w, hi);
      if (b <= a) continue;
      const x = xLocal(a, v), wPx = (b - a) * CELL, yy = PADT + yH(pc.rAbs);
      let part = `<rect x="${num(x + 2)}" y="${num(yy + 2)}" width="${num(wPx - 4)}" height="${num(yH(1) - 4)}" rx="7" fill="url(#waste${v})" opacity="0.95"/>`;
      if (wPx >= 52) {
        part += `<text x="${num(x + wPx / 2)}" y="${num(yy + 14.5)}" text-anchor="middle" font-size="9.5" font-weight="800" letter-spacing="0.6" fill="#8fa0b6">½ WASTED</text>`;
      }
      out.push(`<g>${part}<title>${WASTE_TITLE}</title></g>`);
    }
  }

  let base = 0;
  for (let j = 0; j < k; j++) base += p.segs[j].hH;
  for (const rg of p.regions || []) {
    if (!(rg.w > 0)) continue;
    const visible = Math.min(seg.hH, Math.max(0, rg.hR - base));
    if (visible <= 0) continue;
    for (const span of rg.spans) {
      const start = seg.c0 + span.off;
      const a = Math.max(start, lo), b = Math.min(start + span.w, hi);
      if (b <= a) continue;
      const x = xLocal(a, v), wPx = (b - a) * CELL;
      out.push(`<rect x="${num(x + 4)}" y="${num(y0 + 4)}" width="${num(wPx - 8)}" height="${num(Math.max(0, yH(visible) - 8))}" rx="7" fill="none" stroke="#fff" stroke-width="2" stroke-dasharray="3 4" opacity="0.85"/>`);
      if (k === 0 && start >= lo) {
        // The screen's round badge covers the top-left corner of its first column; a region badge
        // there moves right of it so its name stays readable.
        const bx = x + (a === from ? 17 : 6);
        out.push(`<rect x="${num(bx)}" y="${num(y0 + 6)}" width="24" height="15" rx="5" fill="${accent}"/>`);
        out.push(`<text x="${num(bx + 12)}" y="${num(y0 + 17.5)}" text-anchor="middle" font-size="9.5" font-weight="800" fill="#fff">${esc(rg.name)}</text>`);
      }
    }
  }

  const x = xLocal(from, v), wPx = (to - from) * CELL, hPx = yH(seg.hH);
  if (seg.hH > 0) {
    out.push(`<rect class="scr-outline" x="${num(x + 2)}" y="${num(y0 + 2)}" width="${num(wPx - 4)}" height="${num(hPx - 4)}" rx="10" fill="none" stroke="${accent}" stroke-width="3"${k > 0 ? ' stroke-dasharray="8 5"' : ''}/>`);
    out.push(`<rect x="${num(x)}" y="${num(y0)}" width="${num(wPx)}" height="${num(hPx)}" fill="transparent" data-hover-screen="${esc(p.s.id)}"/>`);
  }

  const badgeTitle = esc(p.name) + (k > 0 ? ` · bridge ${k} · continued capacity, no additional output` : '');
  out.push(`<g><circle cx="${num(x + 5)}" cy="${num(y0 + 5)}" r="13" fill="${accent}" stroke="#fff" stroke-width="2.5"/>` +
    `<text x="${num(x + 5)}" y="${num(y0 + 9.5)}" text-anchor="middle" font-size="11.5" font-weight="800" fill="#fff">${esc(p.tag)}</text>` +
    `<title>${badgeTitle}</title></g>`);

  const cy = y0 + hPx / 2, cx = x + wPx / 2, yBot = y0 + hPx;
  if (seg.c0 < lo) out.push(chevron([[x - 4, cy - 7], [x - 13, cy], [x - 4, cy + 7]], accent, `continues from VPU ${v}`));
  if (seg.c0 + p.w > hi) out.push(chevron([[x + wPx + 4, cy - 7], [x + wPx + 13, cy], [x + wPx + 4, cy + 7]], accent, `continues on VPU ${v + 2}`));
  if (k < p.segs.length - 1) out.push(chevron([[cx - 7, yBot - 2], [cx, yBot + 8], [cx + 7, yBot - 2]], accent, `stack continues on span ${k + 2}`));
  if (k > 0) out.push(chevron([[cx - 7, y0 + 2], [cx, y0 - 8], [cx + 7, y0 + 2]], accent, `stack continued from span ${k}`));

  for (const row of arrowRows) {
    out.push(`<line x1="${PADL - 30}" y1="${row}" x2="${PADL - 12}" y2="${row}" stroke="var(--in-arrow)" stroke-width="4" stroke-linecap="round"/>`);
    out.push(`<polygon points="${PADL - 12},${num(row - 5.5)} ${PADL - 3},${row} ${PADL - 12},${num(row + 5.5)}" fill="var(--in-arrow)"/>`);
  }
  if (k === 0) {
    for (let col = from; col < to; col++) {
      const ax = xLocal(col, v) + CELL / 2;
      out.push(`<line x1="${num(ax)}" y1="418" x2="${num(ax)}" y2="432" stroke="var(--out-arrow)" stroke-width="4" stroke-linecap="round"/>`);
      out.push(`<polygon points="${num(ax - 5.5)},432 ${num(ax)},441 ${num(ax + 5.5)},432" fill="var(--out-arrow)"/>`);
    }
  }
  return markupPart(`<g class="screen-g" data-screen-g="${esc(p.s.id)}">`, out, '</g>', `screen ${p.s.id} ${k}`);
}

function vpuPanel(layout, v, usedCells) {
  return partMarkup(vpuPanelPart(layout, v, usedCells));
}

// The panel as a part: its head, and its drawing with each of the drawing's elements a part of its own.
function vpuPanelPart(layout, v, usedCells) {
  const n = v + 1;
  const used = usedCells[v] || 0;
  const rows = fxh(layout.rowCursor[v] || 0);
  const svg = [`<defs><pattern id="waste${v}" width="9" height="9" patternUnits="userSpaceOnUse"><rect width="9" height="9" fill="#e9edf3"/><path d="M0 0 L9 9 M9 0 L0 9" stroke="#b9c4d3" stroke-width="1.3"/></pattern>${v === 0 ? SCREEN_GLOW_FILTER : ''}</defs>`];
  for (let r = 0; r < GRID; r++) {
    for (let c = 0; c < GRID; c++) {
      svg.push(`<rect class="grid-cell" x="${PADL + CELL * c + 1}" y="${PADT + CELL * r + 1}" width="${CELL - 2}" height="${CELL - 2}" rx="7"/>`);
    }
  }
  for (let r = 0; r < GRID; r++) {
    const y = PADT + CELL * r + CELL / 2;
    svg.push(`<line x1="${PADL + 3}" y1="${y}" x2="${PADL + GRID * CELL - 3}" y2="${y}" stroke="var(--cell-line)" stroke-width="1" stroke-dasharray="2 5" opacity="0.55"/>`);
  }
  svg.push(...linkHeader(layout, v));
  // The labels are keyed: the header before them may change its number of elements.
  svg.push(markupKey(`<text x="${PADL - 8}" y="46.5" text-anchor="end" font-size="9.5" font-weight="800" letter-spacing="0.5" fill="#a9b6ca">OUT</text>`, 'out'));
  const axis = 'font-size="12" font-weight="800" letter-spacing="1.8" fill="#7d93b8"';
  const sub = 'font-size="9.5" font-weight="700" letter-spacing="0.5" fill="#a9b6ca"';
  svg.push(markupKey(`<text x="34" y="238" text-anchor="middle" transform="rotate(-90 34 238)" ${axis}>LAYERS</text>`, 'layers'));
  svg.push(markupKey(`<text x="18" y="238" text-anchor="middle" transform="rotate(-90 18 238)" ${sub}>source links · IN</text>`, 'in'));
  svg.push(markupKey(`<text x="256" y="478" text-anchor="middle" ${axis}>PROGRAM LINKS</text>`, 'links'));
  svg.push(markupKey(`<text x="256" y="492" text-anchor="middle" ${sub}>outputs · OUT</text>`, 'outputs'));
  const lo = GRID * v, hi = lo + GRID;
  for (const p of layout.placed) {
    p.segs.forEach((seg, k) => {
      if (seg.c0 >= hi || seg.c0 + p.w <= lo) return;
      svg.push(screenSegment(p, k, v));
    });
  }
  const head = `<div class="vpu-head"><span class="vpu-name">VPU ${n}</span><span class="spacer"></span>` +
    `<span class="vpu-stat${used > 0 ? ' on' : ''}">${fx(used)}/64 cells · ${rows}/${GRID} layer rows</span></div>`;
  const drawing = markupPart(`<svg width="100%" viewBox="0 0 ${VW} ${VH}" preserveAspectRatio="xMidYMid meet" role="img" aria-label="VPU ${n} capacity">`, svg, '</svg>');
  return markupPart('<div class="vpu-panel">', [head, drawing], '</div>');
}

function meterHtml(used, total) {
  const pct = total > 0 ? Math.min(100, used / total * 100) : 0;
  const full = total > 0 && used >= total;
  return `<div class="meter"><i${full ? ' class="full"' : ''} data-fill="${num(pct)}"></i></div>`;
}

// The page's policy refuses style attributes in markup, so widths and colours carried in data
// attributes are applied through the style object once the markup is in place.
function applyMarkupStyles(root) {
  for (const el of root.querySelectorAll('[data-fill]')) el.style.width = el.getAttribute('data-fill') + '%';
  for (const el of root.querySelectorAll('[data-accent]')) el.style.color = el.getAttribute('data-accent');
}

function statTile(label, value, meter, note) {
  return `<div class="stat"><div class="lb">${label}</div><div class="val">${value}</div>` +
    (meter || '') + (note ? `<div class="stat-note">${note}</div>` : '') + '</div>';
}

function renderStats(layout) {
  const placed = layout.placed.length;
  const rowsUsed = hcells(layout.rowCursor.reduce((a, b) => a + b, 0));
  const rowsTot = GRID * state.vpus;
  let mix = 0, split = 0, cutFill = 0, wasted = 0;
  for (const s of state.screens) {
    const d = screenDims(state, s);
    for (const ly of d.layers) {
      if (ly.mode === 'mix') mix++; else split++;
      if (ly.cutFill) cutFill++;
    }
    wasted += d.wasted;
  }
  const rotated = state.outputs.filter((o) => rotationEnabledOf(o)).length;
  const reserved = rotationDisabledPlugs(state).size;
  const auxOuts = state.outputs.filter((o) => o.role === 'aux');
  const auxCap = auxOuts.reduce((sum, o) => sum + auxCapOf(state, o), 0);

  let layersNote;
  if (cutFill > 0) layersNote = `${cutFill} Cut &amp; Fill ×2` + (split > 0 ? ` · ${split} without preview` : '');
  else layersNote = split > 0 ? `${split} without preview` : 'All layers have preview';

  const tiles = [
    statTile('PGM screens', `${placed} <small>/ ${MAX_SCREENS}</small>`, meterHtml(placed, MAX_SCREENS)),
    statTile('Program links', `${layout.demandLinks} <small>/ ${layout.totalCols}</small>`,
      meterHtml(layout.demandLinks, layout.totalCols),
      rotated > 0 ? `${rotated} rotated · ${reserved} output ${plural(reserved, 'plug')} reserved` : ''),
    statTile('Layer rows', `${fx(rowsUsed)} <small>/ ${rowsTot}</small>`, meterHtml(rowsUsed, rowsTot)),
    statTile('Capacity cells', `${fx(layout.demandCells)} <small>/ ${layout.totalCells}</small>`,
      meterHtml(layout.demandCells, layout.totalCells), wasted > 0 ? `${fx(wasted)} wasted` : ''),
    statTile('Layers', `${mix} <small>mixing ·</small> ${split} <small>split</small>`, '', layersNote),
    statTile('Aux screens', `${auxOuts.length} <small>aux ·</small> ${auxCap} <small>layers</small>`, '',
      auxOuts.length > 0 ? `${layout.auxPlugs} ${plural(layout.auxPlugs, 'plug')} held · no VPU cells` : 'No aux screens'),
  ];
  showPieces($('#stats'), tiles, applyMarkupStyles);
}

function screenTip(s, layout) {
  const d = screenDims(state, s);
  const idx = state.screens.indexOf(s);
  const tag = screenTagAt(state, idx);
  const placement = layout ? layout.placed.find((p) => p.s === s) : null;
  const bridges = placement ? placement.segs.length - 1 : 0;
  const saved = hcells(d.w * d.h) - d.cells;
  const label = typeof s.label === 'string' ? s.label.trim() : '';
  let out = `<div class="t-head" data-accent="${ACCENTS[s.colorIdx]}">` +
    (label ? `${esc(label)} <span class="t-dim">· ${esc(tag)}</span>` : `Screen ${esc(tag)}`) + '</div>';

  const outs = [];
  s.outs.forEach((id) => {
    const i = state.outputs.findIndex((o) => o.id === id);
    if (i < 0) return;
    const o = state.outputs[i];
    let rot = '';
    if (rotationEnabledOf(o)) {
      rot = ` · ↻ ${esc(rotationLabel(o))}`;
      if (rotationCostsPlug(o) && i + 1 < state.outputs.length) rot += ` · reserves ${outputNameAt(i + 1)}`;
    }
    outs.push(`${esc(outputName(state, id))} (Cap ${o.cap}${rot})`);
  });
  out += `<div>outputs: ${outs.join(', ')} = <b>${d.w}</b> program ${plural(d.w, 'link')}</div>`;

  if (d.regions.length) {
    out += '<div class="t-sub">regions: ' +
      d.regions.map((rg) => `${esc(rg.name)} (${rg.w} ${plural(rg.w, 'link')})`).join(' · ') + '</div>';
  }

  for (const ly of d.layers) {
    const mine = d.regions.filter((rg) => ly.regionIds.some((id) => String(id) === String(rg.id)));
    const lw = d.regions.length ? mine.reduce((sum, rg) => sum + rg.w, 0) : d.w;
    let line = `L${ly.li + 1} ← ` + (ly.overflow ? '<b class="t-over">⤿ overflow</b> ' : '') + esc(ly.srcName) +
      ` · Cap ${ly.srcCap} · ${ly.mode === 'mix' ? 'MIXING ×2' : 'SPLIT ×1'}`;
    if (ly.cutFill) line += ' · <b>Cut &amp; Fill ×2 layers</b>';
    if (d.regions.length) line += ' · ' + mine.map((rg) => esc(rg.name)).join(' + ');
    line += ` = ${fxh(ly.rows)} ${ly.rows === 2 ? 'row' : 'rows'} × ${lw} ${plural(lw, 'link')}` +
      ` = <b>${fx(hcells(ly.rows * lw))}</b> cells`;
    if (d.wastedBy.has(ly.li)) line += ' <span class="t-lost">+ ½ wasted</span>';
    out += `<div class="t-sub">${line}</div>`;
  }

  out += `<div class="t-foot">bounding <b>${d.w} × ${fxh(d.h)}</b> · <b>${fx(d.cells)}</b> cells consumed` +
    (saved > 0 ? ` · <b>${fx(saved)}</b> saved by regions` : '') + '</div>';
  if (bridges > 0) {
    out += `<div class="t-sub t-over">smart allocation — fills the available rows first, then continues this Screen through <b>${bridges}</b> core ${plural(bridges, 'bridge')} of ${d.w} ${plural(d.w, 'link')}; no additional outputs are consumed</div>`;
  }
  if (d.wasted > 0) {
    out += `<div class="t-sub t-lost">${fx(d.wasted)} of those cells are wasted — an unpaired Cap 1 SPLIT layer allocates a whole cell and saturates half of it. Pair it with another Cap 1 SPLIT layer on this screen to reclaim it.</div>`;
  }
  if (d.layers.some((ly) => ly.mode !== 'mix')) out += '<div class="t-sub">split layers present — no preview on those</div>';
  return out;
}

// The hover glow: every screen group of the screen `id` glows, every other does not (null: none).
// The glow is the one change inside the matrix that is not a drawing, so it is made out of sight of
// the matrix's observer and every redraw takes it back before it compares (showPieces above).
const glowingGroups = new Set();
let glowingScreen = null;

function setScreenGlow(matrix, id) {
  if (id === glowingScreen) return;
  untracked(matrix, () => {
    for (const g of glowingGroups) g.classList.remove('glow');
    glowingGroups.clear();
    glowingScreen = id;
    if (id === null) return;
    for (const g of matrix.querySelectorAll('g.screen-g')) {
      if (g.getAttribute('data-screen-g') !== id) continue;
      g.classList.add('glow');
      glowingGroups.add(g);
    }
  });
}

function bindHover(layout) {
  const matrix = $('#matrix');
  const tip = $('#tip');
  if (hoverMoveHandler) matrix.removeEventListener('pointermove', hoverMoveHandler);
  if (hoverLeaveHandler) matrix.removeEventListener('pointerleave', hoverLeaveHandler);
  const clear = () => {
    tip.style.display = 'none';
    setScreenGlow(matrix, null);
  };
  hoverMoveHandler = (e) => {
    const el = e.target instanceof Element ? e.target : null;
    const hit = el ? el.closest('[data-hover-screen]') : null;
    const s = hit ? screenById(state, Number(hit.getAttribute('data-hover-screen'))) : null;
    if (!s) { clear(); return; }
    tip.innerHTML = screenTip(s, layout);
    applyMarkupStyles(tip);
    tip.style.display = 'block';
    const w = tip.offsetWidth, h = tip.offsetHeight;
    let x = e.clientX + 14, y = e.clientY + 14;
    if (x + w > window.innerWidth - 8) x = e.clientX - w - 14;
    if (y + h > window.innerHeight - 8) y = e.clientY - h - 14;
    // A tip too large for the side it flipped to stays inside the window's top and left edges.
    x = Math.max(8, x);
    y = Math.max(8, y);
    tip.style.left = `${x}px`;
    tip.style.top = `${y}px`;
    setScreenGlow(matrix, String(s.id));
  };
  hoverLeaveHandler = clear;
  matrix.addEventListener('pointermove', hoverMoveHandler);
  matrix.addEventListener('pointerleave', hoverLeaveHandler);
}
