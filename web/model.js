// The planner model: the grid and drawing constants, capacity classes and formats, the planner state
// `state` with its slots, lookups and names, and the small helpers every other file uses (`esc`, `fx`,
// `hcells`, `tint`, `clone`, `$`).
// Uses no other file. It opens the page's one script, so its 'use strict' covers every file after it.
'use strict';
// Grid: 8 program links by 8 cell rows per VPU; vertical sizes are counted in half-rows.
const GRID = 8;
const HU = 2;
const ROWSH = GRID * HU;
const CELL = 44;
const PADL = 80;
const PADT = 62;
const PADB = 96;
const PADR = 30;
const MAX_SCREENS = 8;
const SLOT_MAX = 64;
const AUX_MAX_CAP = 8;
const CARD_SIZE = 4;
const PIX_1 = 2048 * 1080;
const PIX_2 = 4096 * 2160;
const PIX_4 = 8192 * 4320;
const ACCENTS = ['#3B82F6', '#06B6D4', '#EC4899', '#22C55E', '#8B5CF6', '#E11D48', '#6366F1', '#14B8A6'];
const FORMATS = [
  { name: 'HDTV 720p', w: 1280, h: 720 },
  { name: 'HDTV 1080p', w: 1920, h: 1080 },
  { name: 'DCDM 2K', w: 2048, h: 1080 },
  { name: 'WQXGA (2560×1600)', w: 2560, h: 1600 },
  { name: 'UWQHD (3440×1440)', w: 3440, h: 1440 },
  { name: 'UHDTV 2160p', w: 3840, h: 2160 },
  { name: 'DCDM 4K', w: 4096, h: 2160 },
  { name: 'LED 5120×1440', w: 5120, h: 1440 },
  { name: 'LED 7680×1080', w: 7680, h: 1080 },
  { name: 'LED 8192×1080', w: 8192, h: 1080 },
  { name: 'UHDTV 4320p (8K)', w: 7680, h: 4320 },
];
const RATES = [24, 25, 30, 50, 59.94, 60, 100, 120];

function DEF_SLOTS(v) {
  return 8 * v;
}

function fmtOfCap(c) {
  if (c === 4) return { preset: 'UHDTV 4320p (8K)', w: 7680, h: 4320, rate: 60, customRate: false };
  if (c === 2) return { preset: 'UHDTV 2160p', w: 3840, h: 2160, rate: 60, customRate: false };
  return { preset: 'HDTV 1080p', w: 1920, h: 1080, rate: 60, customRate: false };
}

// The raster sets the floor (it must fit the frame buffer); the pixel rate can only raise it.
function capOfFmt(f) {
  if (!f) return null;
  const { w, h, rate } = f;
  if (!(typeof w === 'number' && w > 0 && typeof h === 'number' && h > 0 && typeof rate === 'number' && rate > 0)) {
    return null;
  }
  const px = w * h;
  const pps = px * rate;
  const raster = px <= PIX_1 ? 1 : px <= PIX_2 ? 2 : px <= PIX_4 ? 4 : null;
  const bandwidth = pps <= PIX_1 * 60 ? 1 : pps <= PIX_2 * 60 ? 2 : pps <= PIX_4 * 60 ? 4 : null;
  if (raster === null || bandwidth === null) return null;
  return Math.max(raster, bandwidth);
}

function fmtOf(ent) {
  if (!ent.fmt) ent.fmt = fmtOfCap(ent.cap || 1);
  return ent.fmt;
}

function fmtLabel(f) {
  return `${f.w}×${f.h} @ ${f.rate} Hz`;
}

function newInput(id) {
  return { id, cap: 1, label: '', fmt: fmtOfCap(1) };
}

function newOutput(id) {
  return {
    id,
    cap: 1,
    label: '',
    auxLabel: '',
    role: 'pgm',
    auxLayers: [],
    rotationEnabled: false,
    rotation: 'NONE',
    outputGroup: '1X1',
    fmt: fmtOfCap(1),
  };
}

function planSlotCount(n) {
  return typeof n === 'number' && Number.isFinite(n) ? Math.max(0, Math.floor(n)) : null;
}

// Growth appends fresh slots, shrinking drops the highest ones; survivors keep their ids.
function resizeSlots(st) {
  const nIn = planSlotCount(st.inSlots);
  const nOut = planSlotCount(st.outSlots);
  if (nIn !== null) while (st.inputs.length < nIn) st.inputs.push(newInput(st.nextId++));
  if (nOut !== null) while (st.outputs.length < nOut) st.outputs.push(newOutput(st.nextId++));
  if (nIn !== null && st.inputs.length > nIn) st.inputs.length = nIn;
  if (nOut !== null && st.outputs.length > nOut) st.outputs.length = nOut;
  return st;
}

function blankState() {
  const st = {
    vpus: 1,
    inSlots: DEF_SLOTS(1),
    outSlots: DEF_SLOTS(1),
    inputs: [],
    outputs: [],
    screens: [],
    nextId: 1000,
  };
  return resizeSlots(st);
}

function planList(st, key) {
  return st && Array.isArray(st[key]) ? st[key] : [];
}

function planFind(list, id) {
  for (let i = 0; i < list.length; i++) if (list[i] && list[i].id === id) return list[i];
  return null;
}

function planIndex(list, id) {
  for (let i = 0; i < list.length; i++) if (list[i] && list[i].id === id) return i;
  return -1;
}

function inputById(st, id) {
  return planFind(planList(st, 'inputs'), id);
}

function outputById(st, id) {
  return planFind(planList(st, 'outputs'), id);
}

function screenById(st, id) {
  return planFind(planList(st, 'screens'), id);
}

function inputNameAt(i) {
  return `In ${i + 1}`;
}

function outputNameAt(i) {
  return `Out ${i + 1}`;
}

function fallbackScreenTagAt(i) {
  return `S${i + 1}`;
}

function planText(v) {
  return v === undefined || v === null ? '' : String(v).trim();
}

// Imported screens keep the device's own tags (S1, S3 ...); only untagged screens are numbered by position.
function screenTagAt(st, i) {
  const s = planList(st, 'screens')[i];
  const t = s ? planText(s.tag) : '';
  if (/^[Ss][0-9]+$/.test(t)) return t.toUpperCase();
  return fallbackScreenTagAt(i);
}

function screenNameAt(i) {
  return screenTagAt(state, i);
}

function screenName(st, id) {
  const i = planIndex(planList(st, 'screens'), id);
  if (i < 0) return '?';
  return planText(st.screens[i].label) || screenTagAt(st, i);
}

function inputName(st, id) {
  const i = planIndex(planList(st, 'inputs'), id);
  if (i < 0) return '?';
  return planText(st.inputs[i].label) || inputNameAt(i);
}

function outputName(st, id) {
  const i = planIndex(planList(st, 'outputs'), id);
  if (i < 0) return '?';
  return planText(st.outputs[i].label) || outputNameAt(i);
}

// Cell counts as text, on the half-cell grid; halves round up.
function fx(n) {
  if (Number.isInteger(n)) return String(n);
  return String(Math.round(n * 2) / 2);
}

function hcells(hu) {
  return hu / HU;
}

function fxh(hu) {
  return fx(hcells(hu));
}

function esc(s) {
  return String(s === undefined || s === null ? '' : s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function clone(s) {
  return JSON.parse(JSON.stringify(s));
}

function tint(hex, a) {
  const v = String(hex).replace(/^#/, '');
  const r = parseInt(v.slice(0, 2), 16);
  const g = parseInt(v.slice(2, 4), 16);
  const b = parseInt(v.slice(4, 6), 16);
  return `rgba(${r},${g},${b},${a})`;
}

function $(selector) {
  return document.querySelector(selector);
}

let state = blankState();
