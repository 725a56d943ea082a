'use strict';
const test = require('node:test');
const { describe } = test;
const assert = require('node:assert');
const { planPage, plain, slotLayer, layers, rack, screenOn } = require('./layout-fixtures');

const { page, P } = planPage();
test.after(() => page.close());

function aux(o, ...caps) {
  o.role = 'aux';
  o.auxLayers = caps.map((c) => slotLayer(c));
}

function rotate(o) {
  o.cap = 2;
  o.fmt = P.fmtOfCap(2);
  o.rotationEnabled = true;
  o.rotation = '90_DEGREE';
  o.outputGroup = '1X1';
}

// A state of `vpus` VPUs (and `plugs` outputs), changed by `build`.
function stateOf(build, vpus = 1, plugs) {
  const st = rack(P, vpus, plugs);
  build(st);
  return st;
}

function add(st, plugs, stack, extra = {}) {
  const s = screenOn(st, 9000 + st.screens.length, plugs, stack, extra);
  st.screens.push(s);
  return s;
}

function segsOf(lay, i = 0) {
  return plain(lay.placed[i].segs);
}

// Cells drawn per VPU, from the strips and wasted halves cut into pieces on the segments.
function cellsByVpu(lay) {
  const used = {};
  for (const p of lay.placed) {
    const rects = [...P.stripsOf(p), ...P.wasteOf(p).map((x) => ({ ...x, h: 1 }))];
    for (const rect of rects) {
      for (const pc of P.segPieces(p, rect)) {
        for (let c = pc.c; c < pc.c + pc.w; c++) {
          const v = Math.floor(c / 8);
          used[v] = (used[v] || 0) + pc.h / 2;
        }
      }
    }
  }
  return used;
}

describe('whole-state checks', () => {
  const cases = [
    {
      name: 'an input of no capacity class',
      build: (st) => (st.inputs[2].cap = 3),
      text: 'In 3 has an invalid format; no pipeline capacity can carry it.',
    },
    {
      name: 'an output of no capacity class (the text "2" is not a class)',
      build: (st) => {
        st.outputs[1].cap = '2';
        st.outputs[1].label = ' Left <LED> ';
      },
      text: 'Left <LED> has an invalid format; no pipeline capacity can carry it.',
    },
    {
      name: 'an Aux layer without a valid source',
      build: (st) => {
        aux(st.outputs[0], 2);
        st.outputs[0].auxLayers.push({ src: { type: 'slot', cap: 3 } });
      },
      text: 'Out 1 has an Aux layer with no valid source.',
    },
    {
      name: 'Aux layers above the Aux limit',
      build: (st) => aux(st.outputs[0], 4, 4, 1),
      text: 'Out 1 Aux layers total 9× capacity; an Aux screen carries at most 8 layers of capacity 1.',
    },
    {
      name: 'an Aux screen on the second plug of a card borrowing past the card',
      build: (st) => aux(st.outputs[1], 4, 4),
      text:
        'Out 2 (plug 2) needs 8× Aux capacity, which uses the resources of the next 3 plugs — but that runs ' +
        'past the end of its card (plugs 1–4). Only outputs 1, 5 can host an Aux screen that deep.',
    },
    {
      name: 'one borrowed plug past the card',
      build: (st) => aux(st.outputs[7], 4),
      text:
        'Out 8 (plug 8) needs 4× Aux capacity, which uses the resources of the next 1 plug — but that runs ' +
        'past the end of its card (plugs 5–8). Only outputs 1, 5 can host an Aux screen that deep.',
    },
    {
      name: 'card leaders named up to plug 17 only',
      vpus: 3,
      build: (st) => aux(st.outputs[21], 4, 4),
      text:
        'Out 22 (plug 22) needs 8× Aux capacity, which uses the resources of the next 3 plugs — but that runs ' +
        'past the end of its card (plugs 21–24). Only outputs 1, 5, 9, 13, 17 can host an Aux screen that deep.',
    },
    {
      name: 'an Aux screen borrowing past the end of the rack',
      plugs: 6,
      build: (st) => aux(st.outputs[4], 4, 2),
      text: 'Out 5 needs the next 2 plugs, but the rack ends at plug 6.',
    },
    {
      name: 'an Aux output that a screen also claims',
      build: (st) => {
        aux(st.outputs[0], 1);
        add(st, [0], [slotLayer(1)], { label: 'Wall' });
      },
      text: 'Out 1 is set as an Aux Screen but is also assigned to Wall. Release it from that screen first.',
    },
    {
      name: 'an Aux output above 4K60',
      build: (st) => {
        aux(st.outputs[0], 1);
        st.outputs[0].cap = 4;
        delete st.outputs[0].fmt;
      },
      text:
        "Out 1 is set to 7680×4320 @ 60 Hz (Cap 4); an Aux Screen's output plug format is limited to 4K60 " +
        '(Cap 2), however much bandwidth its layers carry.',
    },
    {
      name: 'a rotation that must reserve a plug past the rack',
      build: (st) => rotate(st.outputs[7]),
      text:
        'Out 8 has 1x1 Capacity 2 rotation enabled, which must reserve the next physical output plug, but this ' +
        'rack ends at Out 8.',
    },
    {
      name: 'an Aux screen on a plug another Aux screen borrows',
      build: (st) => {
        aux(st.outputs[0], 4);
        aux(st.outputs[1], 1);
      },
      text: "Out 2 cannot be an Aux Screen: its plug is already reserved by Out 1's Aux layers.",
    },
    {
      name: 'an Aux screen on a plug a rotation reserves',
      build: (st) => {
        rotate(st.outputs[0]);
        aux(st.outputs[1], 1);
      },
      text: "Out 2 cannot be an Aux Screen: its plug is already reserved by Out 1's enabled 90° rotation.",
    },
    {
      name: 'a screen on a plug an Aux screen borrows',
      build: (st) => {
        aux(st.outputs[4], 2, 2);
        add(st, [5], [slotLayer(1)]);
      },
      text:
        "Out 6 is assigned to S1, but its plug is reserved by Out 5's Aux layers. Release it, or reduce that " +
        "Aux screen's depth.",
    },
    {
      name: 'a screen on a plug a rotation reserves',
      build: (st) => {
        rotate(st.outputs[0]);
        add(st, [1], [slotLayer(1)]);
      },
      text:
        "Out 2 is assigned to S1, but its plug is reserved by Out 1's enabled 90° rotation. Release it, or " +
        'disable rotation on the preceding output.',
    },
    {
      name: 'a plug reserved both ways is reported as borrowed',
      build: (st) => {
        aux(st.outputs[0], 4);
        rotate(st.outputs[0]);
        add(st, [1], [slotLayer(1)]);
      },
      text:
        "Out 2 is assigned to S1, but its plug is reserved by Out 1's Aux layers. Release it, or reduce that " +
        "Aux screen's depth.",
    },
    {
      name: 'borrowed plugs are examined before rotation reserves',
      build: (st) => {
        rotate(st.outputs[0]);
        add(st, [1], [slotLayer(1)]);
        aux(st.outputs[4], 4);
        aux(st.outputs[5], 1);
      },
      text: "Out 6 cannot be an Aux Screen: its plug is already reserved by Out 5's Aux layers.",
    },
    {
      name: 'an output shared by two screens',
      build: (st) => {
        add(st, [0, 1], [slotLayer(1)], { label: 'Wall' });
        add(st, [2], [slotLayer(1)]);
        add(st, [3, 1], [slotLayer(1)], { tag: 's7' });
      },
      text: 'Output "Out 2" is assigned to Wall and S7; a physical output can drive only one screen',
    },
    {
      name: 'a screen that lists one output twice',
      build: (st) => add(st, [0, 0], [slotLayer(1)]),
      text: 'Output "Out 1" is assigned to S1 and S1; a physical output can drive only one screen',
    },
    {
      name: 'the first shared output in the order met',
      build: (st) => {
        add(st, [4, 1], []);
        add(st, [1, 4], []);
        add(st, [4], []);
      },
      text: 'Output "Out 5" is assigned to S1 and S2 and S3; a physical output can drive only one screen',
    },
    {
      name: 'more screens than the device holds',
      vpus: 2,
      build: (st) => {
        for (let i = 0; i < 9; i++) add(st, [i], []);
      },
      text: '9 PGM screens requested; the device limit is 8',
    },
    {
      name: 'more cells than the VPUs hold',
      build: (st) => add(st, [0, 1, 2, 3, 4, 5, 6, 7], layers(9, 1, 'mix')),
      text: 'Capacity exceeded: 72 cells required, 64 available (1 VPU × 64)',
    },
    {
      name: 'more cells than two VPUs hold',
      vpus: 2,
      build: (st) => add(st, [0, 1, 2, 3, 4, 5, 6, 7], layers(17, 1, 'mix')),
      text: 'Capacity exceeded: 136 cells required, 128 available (2 VPUs × 64)',
    },
    {
      name: 'more program links than the VPUs have',
      plugs: 9,
      build: (st) => add(st, [0, 1, 2, 3, 4, 5, 6, 7, 8], []),
      text: 'Program links exceeded: 9 required, 8 available (1 VPU × 8)',
    },
    // Root cause first: each of these states has several faults.
    {
      name: 'nine screens, two of them sharing an output, report the shared output',
      vpus: 2,
      build: (st) => {
        for (let i = 0; i < 9; i++) add(st, [i === 8 ? 0 : i], layers(2, 4, 'mix'));
      },
      text: 'Output "Out 1" is assigned to S1 and S9; a physical output can drive only one screen',
    },
    {
      name: 'an invalid input comes before an invalid output',
      build: (st) => {
        st.outputs[0].cap = 0;
        st.inputs[7].cap = null;
      },
      text: 'In 8 has an invalid format; no pipeline capacity can carry it.',
    },
    {
      name: 'an invalid output comes before Aux faults',
      build: (st) => {
        aux(st.outputs[0], 4, 4, 4);
        st.outputs[6].cap = 8;
      },
      text: 'Out 7 has an invalid format; no pipeline capacity can carry it.',
    },
    {
      name: 'Aux screens are examined in plug order, each through all its checks',
      build: (st) => {
        aux(st.outputs[1], 1);
        st.outputs[1].cap = 4;
        aux(st.outputs[4], 4, 4, 4);
      },
      text:
        "Out 2 is set to 1920×1080 @ 60 Hz (Cap 4); an Aux Screen's output plug format is limited to 4K60 " +
        '(Cap 2), however much bandwidth its layers carry.',
    },
    {
      name: 'a rotation past the rack comes before shared outputs and capacity',
      build: (st) => {
        rotate(st.outputs[7]);
        add(st, [0], layers(40, 4, 'mix'));
        add(st, [0], []);
      },
      text:
        'Out 8 has 1x1 Capacity 2 rotation enabled, which must reserve the next physical output plug, but this ' +
        'rack ends at Out 8.',
    },
    {
      name: 'an Aux output claimed by a screen reports the claim before its format above 4K60',
      build: (st) => {
        aux(st.outputs[0], 1);
        st.outputs[0].cap = 4;
        add(st, [0], [slotLayer(1)], { label: 'Wall' });
      },
      text: 'Out 1 is set as an Aux Screen but is also assigned to Wall. Release it from that screen first.',
    },
    // The card leaders named are those up to the rack's last plug, that plug included.
    ...[[5, '1, 5'], [9, '1, 5, 9'], [13, '1, 5, 9, 13'], [17, '1, 5, 9, 13, 17'], [16, '1, 5, 9, 13']].map(([plugs, leaders]) => ({
      name: `card leaders of a rack of ${plugs} outputs`,
      vpus: 3,
      plugs,
      build: (st) => aux(st.outputs[1], 4, 4),
      text:
        'Out 2 (plug 2) needs 8× Aux capacity, which uses the resources of the next 3 plugs — but that runs ' +
        `past the end of its card (plugs 1–4). Only outputs ${leaders} can host an Aux screen that deep.`,
    })),
    {
      name: 'cells are checked before links',
      plugs: 9,
      build: (st) => add(st, [0, 1, 2, 3, 4, 5, 6, 7, 8], layers(8, 1, 'mix')),
      text: 'Capacity exceeded: 72 cells required, 64 available (1 VPU × 64)',
    },
  ];

  for (const c of cases) {
    test(c.name, () => {
      const st = stateOf(c.build, c.vpus || 1, c.plugs);
      const lay = P.computeLayout(st);
      assert.deepStrictEqual(plain(lay.problems), [c.text]);
      // A stopped result: nothing placed, cursors and plug count at zero, totals and demand still there.
      assert.deepStrictEqual(plain([lay.placed, lay.linkSegs, lay.auxPlugs]), [[], [], 0]);
      assert.deepStrictEqual(plain(lay.rowCursor), new Array(st.vpus).fill(0));
      assert.deepStrictEqual(plain([lay.totalCols, lay.totalCells]), [8 * st.vpus, 64 * st.vpus]);
      let links = 0;
      let cells = 0;
      for (const s of st.screens) {
        const d = P.screenDims(st, s);
        links += d.w;
        cells += d.cells;
      }
      assert.deepStrictEqual([lay.demandLinks, lay.demandCells], [links, cells]);
    });
  }

  test('an Aux check that needs a format stores the default one in the output', () => {
    const st = stateOf((s) => {
      aux(s.outputs[0], 1);
      s.outputs[0].cap = 4;
      delete s.outputs[0].fmt;
    });
    P.computeLayout(st);
    assert.deepStrictEqual(plain(st.outputs[0].fmt), plain(P.fmtOfCap(4)));
  });
});

describe('0 VPUs', () => {
  const cases = [
    ['a screen with cells', (st) => add(st, [0], [slotLayer(1)]), ['Capacity exceeded: 1 cells required, 0 available (0 VPU × 64)']],
    ['a screen with links but no cells', (st) => add(st, [0], []), ['Program links exceeded: 1 required, 0 available (0 VPU × 8)']],
    ['no screens', () => {}, []],
  ];
  for (const [name, build, problems] of cases) {
    test(name, () => {
      const st = stateOf(build);
      st.vpus = 0;
      const lay = P.computeLayout(st);
      assert.deepStrictEqual(plain(lay.problems), problems);
      assert.deepStrictEqual(plain([lay.placed, lay.rowCursor, lay.totalCols, lay.totalCells]), [[], [], 0, 0]);
    });
  }
});

describe('per-screen checks', () => {
  // The faulty screen comes first; the good screen after it must be placed as if the first were absent.
  // A third screen can be changed by `third` (it is S3, id 9002).
  const feed = (id, mode = 'split') => ({ src: { type: 'screen', id }, mode, region: 'all' });
  const cases = [
    {
      name: 'an output that does not exist',
      bad: (st) => add(st, [0], [slotLayer(1)]).outs.push(4242),
      text: 'S1 references an output that does not exist',
    },
    {
      name: 'a layer without a source',
      bad: (st) => add(st, [0], [slotLayer(1), { mode: 'mix', capacity: 1 }]),
      text: 'S1 references an input that does not exist',
    },
    {
      name: 'a layer on an input that does not exist',
      bad: (st) => add(st, [0], [{ src: { type: 'input', id: 4242 }, mode: 'split', capacity: 1 }], { label: 'Wall' }),
      text: 'Wall references an input that does not exist',
    },
    {
      name: 'a Capacity 4 mixing layer with Cut & Fill',
      bad: (st) => add(st, [0], [slotLayer(1), slotLayer(4, 'mix', { cutFill: true }), slotLayer(4, 'mix', { cutFill: true })]),
      text: 'S1 L2 is a Capacity 4 MIXING layer with Cut & Fill, which LivePremier does not support.',
    },
    {
      name: 'a feed from a screen that no longer exists',
      bad: (st) => add(st, [0], [feed(1)]),
      text: 'S1 L1 takes an overflow feed from a screen that no longer exists',
    },
    {
      name: 'a screen fed from itself',
      bad: (st) => add(st, [0], [slotLayer(1), feed(9000)], { label: 'Wall' }),
      text: "Wall L2 is fed from Wall's own output; a screen cannot overflow into itself",
    },
    {
      name: 'a feed on a mixing layer',
      bad: (st) => add(st, [0], [feed(9001, 'mix')]),
      text:
        "S1 L1 is fed from S2's output, but it is a MIXING layer. A Program Screen can only be displayed on a " +
        'SPLIT layer — a mixing layer carries a preview buffer as well as program, and an overflow feed cannot ' +
        'fill both. Set L1 to SPLIT first.',
    },
    {
      name: 'a feedback loop through another screen',
      bad: (st) => add(st, [0], [feed(9002)]),
      third: (s3) => (s3.layers = [feed(9000)]),
      text:
        'S1 L1 is fed from S3, which is itself fed (directly or through other screens) from S1. That is a ' +
        'feedback loop and has no picture.',
    },
    // Root cause first within a screen, too.
    {
      name: 'a missing output comes before a layer without a source',
      bad: (st) => add(st, [0], [{ mode: 'mix', capacity: 1 }]).outs.push(4242),
      text: 'S1 references an output that does not exist',
    },
    {
      name: 'a mixing layer fed from its own screen is reported as fed from itself',
      bad: (st) => add(st, [0], [feed(9000, 'mix')], { label: 'Wall' }),
      text: "Wall L1 is fed from Wall's own output; a screen cannot overflow into itself",
    },
    {
      // Sized inside its own screen the self-feed costs nothing; as a layer of its own it costs the
      // screen's 4 links, so the Cut & Fill check sees a Capacity 4 mixing layer.
      name: 'a self-fed mixing layer with Cut & Fill on a 4-link screen is a Capacity 4 one',
      bad: (st) => add(st, [0, 3, 4, 5], [feed(9000, 'mix')]).layers[0].cutFill = true,
      text: 'S1 L1 is a Capacity 4 MIXING layer with Cut & Fill, which LivePremier does not support.',
    },
    {
      name: 'no outputs',
      bad: (st) => add(st, [], [slotLayer(1)]),
      text: 'S1 has 0 outputs assigned; a PGM screen requires at least 1 program link',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const st = rack(P, 1);
      c.bad(st);
      add(st, [1], layers(2, 1, 'mix'));
      const s3 = add(st, [2], [slotLayer(1)]);
      if (c.third) c.third(s3);
      const lay = P.computeLayout(st);
      assert.strictEqual(lay.problems[0], c.text);
      assert.strictEqual(lay.placed[0].idx, 1);
      assert.deepStrictEqual(segsOf(lay), [{ c0: 0, r0: 0, hH: 4 }]);
    });
  }

  test('an output id that matches no output is a missing output, not a shared one', () => {
    const st = rack(P, 1);
    add(st, [0], [slotLayer(1)]).outs.push(4242);
    add(st, [1], [slotLayer(1)]).outs.push(4242);
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), [
      'S1 references an output that does not exist',
      'S2 references an output that does not exist',
    ]);
  });

  test('the first overflow fault ends the examination of a screen', () => {
    const st = rack(P, 1);
    add(st, [0], [feed(9000), feed(4242)]);
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), ["S1 L1 is fed from S1's own output; a screen cannot overflow into itself"]);
  });

  test('a split feed from a screen outside any loop is placed, costing the source width', () => {
    const st = rack(P, 1);
    add(st, [0, 1, 2], [slotLayer(1, 'mix')]);
    add(st, [3], [feed(9000), slotLayer(1)]);
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual(plain(lay.placed.map((p) => [p.c0, p.h])), [[0, 2], [3, 4]]);
  });
});

describe('placement', () => {
  test('bridging across two VPUs', () => {
    const st = rack(P, 2);
    add(st, [0], layers(6, 1, 'mix'));
    add(st, [1], layers(4, 1, 'mix'));
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual(segsOf(lay, 0), [{ c0: 0, r0: 0, hH: 12 }]);
    assert.deepStrictEqual(segsOf(lay, 1), [{ c0: 1, r0: 12, hH: 4 }, { c0: 8, r0: 0, hH: 4 }]);
    assert.deepStrictEqual(plain(lay.rowCursor), [16, 4]);
    assert.deepStrictEqual([lay.demandLinks, lay.demandCells], [2, 10]);
    assert.deepStrictEqual(cellsByVpu(lay), { 0: 8, 1: 2 });
    assert.deepStrictEqual(plain(lay.linkSegs.map((l) => [l.kind, l.c0, l.w])), [
      ['pgm', 0, 1],
      ['pgm', 1, 1],
      ['core', 8, 1],
    ]);
  });

  test('a stack continued over three VPUs', () => {
    const st = rack(P, 3);
    add(st, [0], layers(7, 1, 'mix'));
    add(st, [1], [slotLayer(2, 'mix'), ...layers(9, 1, 'mix')]);
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(segsOf(lay, 1), [
      { c0: 1, r0: 14, hH: 2 },
      { c0: 8, r0: 0, hH: 16 },
      { c0: 16, r0: 0, hH: 4 },
    ]);
    assert.deepStrictEqual(plain(lay.rowCursor), [16, 16, 4]);
    assert.deepStrictEqual(plain(lay.linkSegs.map((l) => l.kind)), ['pgm', 'pgm', 'core', 'core']);
    const p = lay.placed[1];
    const pieces = P.stripsOf(p).flatMap((s) => plain(P.segPieces(p, s)));
    // L1 (stack rows 0 to 3) crosses from the first span into the first bridge; L10 ends the second bridge.
    assert.deepStrictEqual(plain(pieces.slice(0, 3)), [
      { seg: 0, c: 1, w: 1, rAbs: 14, h: 2, first: true },
      { seg: 1, c: 8, w: 1, rAbs: 0, h: 2, first: false },
      { seg: 1, c: 8, w: 1, rAbs: 2, h: 2, first: true },
    ]);
    assert.deepStrictEqual(plain(pieces[pieces.length - 1]), { seg: 2, c: 16, w: 1, rAbs: 2, h: 2, first: true });
    assert.deepStrictEqual(cellsByVpu(lay), { 0: 8, 1: 8, 2: 2 });
  });

  test('a span across two VPUs lifts the lower one to the common level', () => {
    const st = rack(P, 2);
    add(st, [0, 1, 2, 3, 4, 5], layers(2, 1, 'mix'));
    add(st, [6, 7, 8, 9], layers(2, 1, 'mix'));
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(segsOf(lay, 1), [{ c0: 6, r0: 4, hH: 4 }]);
    assert.deepStrictEqual(plain(lay.rowCursor), [8, 8]);
  });

  test('a screen whose first span meets a full VPU starts on the next one, outputs included', () => {
    const st = rack(P, 2);
    add(st, [0], layers(8, 1, 'mix'));
    add(st, [1, 2], layers(2, 1, 'mix'));
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(segsOf(lay, 1), [{ c0: 8, r0: 0, hH: 4 }]);
    assert.deepStrictEqual(plain(lay.linkSegs.map((l) => [l.kind, l.c0])), [['pgm', 0], ['pgm', 8], ['pgm', 9]]);
    // Columns 1 to 7 were skipped for good; the next screen stairs down below the previous one.
    add(st, [3], layers(1, 1, 'mix'));
    assert.deepStrictEqual(segsOf(P.computeLayout(st), 2), [{ c0: 10, r0: 4, hH: 2 }]);
  });

  test('a screen without rows takes its links and no rows, also on full VPUs', () => {
    const st = rack(P, 1);
    add(st, [0], layers(8, 1, 'mix'));
    add(st, [1, 2], []);
    add(st, [3], [slotLayer(4, 'split', { capacity: 0, src: { type: 'slot', cap: 3 } })]);
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual(segsOf(lay, 1), [{ c0: 1, r0: 0, hH: 0 }]);
    assert.deepStrictEqual(segsOf(lay, 2), [{ c0: 3, r0: 0, hH: 0 }]);
    assert.deepStrictEqual(plain(lay.rowCursor), [16]);
    assert.deepStrictEqual(plain(lay.linkSegs.map((l) => l.c0)), [0, 1, 2, 3]);
  });

  test('screens that do not fit get one problem each and leave the cursors alone', () => {
    const cases = [
      {
        name: 'rows run out after part of the stack',
        build: (st) => {
          add(st, [0], layers(6, 1, 'mix'));
          add(st, [1], layers(4, 1, 'mix'));
        },
        text:
          'S2 placed 2 of 4 source rows, then its smart allocation bridge found no 1-link span for the remaining ' +
          '2 rows (best offered 0; placement follows LivePremier screen order)',
      },
      {
        name: 'one cell row left over',
        build: (st) => {
          add(st, [0], layers(6, 1, 'mix'));
          add(st, [1], layers(3, 1, 'mix'), { label: 'Side' });
        },
        text:
          'Side placed 2 of 3 source rows, then its smart allocation bridge found no 1-link span for the remaining ' +
          '1 row (best offered 0; placement follows LivePremier screen order)',
      },
      {
        name: 'no free row anywhere to the right',
        build: (st) => {
          add(st, [0], layers(8, 1, 'mix'));
          add(st, [1, 2, 3, 4, 5, 6], [slotLayer(1)]);
        },
        text:
          'S2 placed 0 of 1 source rows, then its smart allocation bridge found no 6-link span for the remaining ' +
          '1 row (best offered 0; placement follows LivePremier screen order)',
      },
      {
        // The search after S2's first span starts where no span of 8 links is left at all: it offers
        // nothing, which reads 0 rather than a negative count.
        name: 'the rack ends right after the first span',
        vpus: 2,
        build: (st) => {
          add(st, [0, 1, 2, 3, 4, 5, 6], [slotLayer(1, 'mix')]);
          add(st, [7, 8, 9, 10, 11, 12, 13, 14], layers(9, 1, 'mix'));
        },
        text:
          'S2 placed 7 of 9 source rows, then its smart allocation bridge found no 8-link span for the remaining ' +
          '2 rows (best offered 0; placement follows LivePremier screen order)',
      },
      {
        name: 'not enough links left after skipped columns',
        vpus: 2,
        build: (st) => {
          add(st, [0], layers(8, 1, 'mix'));
          add(st, [1], [slotLayer(1)]);
          add(st, [2, 3, 4, 5, 6, 7, 8, 9], [slotLayer(1)]);
        },
        text: 'S3 requires 8 contiguous program links; only 7 of 16 remain unallocated',
      },
      {
        name: 'not enough links left for a screen without rows',
        vpus: 2,
        build: (st) => {
          add(st, [0], layers(8, 1, 'mix'));
          add(st, [1], [slotLayer(1)]);
          add(st, [2, 3, 4, 5, 6, 7, 8, 9], []);
        },
        text: 'S3 requires 8 contiguous program links; only 7 of 16 remain unallocated',
      },
    ];
    for (const c of cases) {
      const st = rack(P, c.vpus || 1, c.plugs);
      c.build(st);
      const before = P.computeLayout(st);
      // The last screen's problem; then a probe screen after it lands exactly where it would without it.
      const probe = add(st, [], layers(1, 1, 'split'));
      probe.outs = [st.outputs.find((o) => !P.screenUsingOutput(st, o.id)) || st.outputs[0]].map((o) => o.id);
      assert.deepStrictEqual(plain(before.problems), [c.text], c.name);
      const failed = st.screens.length - 2;
      const without = P.clone(st);
      without.screens.splice(failed, 1);
      const a = P.computeLayout(st);
      const b = P.computeLayout(without);
      assert.deepStrictEqual(plain(a.rowCursor), plain(b.rowCursor), c.name);
      assert.deepStrictEqual(
        plain(a.placed.map((p) => p.segs)),
        plain(b.placed.map((p) => p.segs)),
        c.name,
      );
    }
  });

  test('placements keep the device tags and follow list order', () => {
    const st = rack(P, 1);
    add(st, [0], layers(2, 1, 'mix'), { tag: 'S1' });
    add(st, [1], layers(1, 1, 'mix'), { tag: 'S3' });
    let lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.placed.map((p) => [p.tag, p.idx, p.c0])), [['S1', 0, 0], ['S3', 1, 1]]);
    st.screens.reverse();
    lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.placed.map((p) => [p.tag, p.idx, p.c0])), [['S3', 0, 0], ['S1', 1, 1]]);
  });

  test('placement records and link segments', () => {
    const st = rack(P, 2);
    rotate(st.outputs[2]);
    st.outputs[0].label = 'Main L';
    add(st, [5], layers(7, 1, 'mix'), { colorIdx: 4 });
    const y = add(st, [2, 0], layers(2, 1, 'mix'), { label: ' Wall ', colorIdx: 6 });
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual(Object.keys(lay), [
      'placed', 'linkSegs', 'problems', 'rowCursor', 'totalCols', 'totalCells', 'demandLinks', 'demandCells', 'auxPlugs',
    ]);
    const p = lay.placed[1];
    assert.deepStrictEqual(Object.keys(p), [
      's', 'name', 'tag', 'idx', 'c0', 'r0', 'w', 'h', 'segs', 'layers', 'regions', 'hAll', 'stackAll', 'cells',
    ]);
    assert.strictEqual(p.s, y);
    assert.deepStrictEqual(plain([p.name, p.tag, p.idx, p.c0, p.r0, p.w, p.h, p.hAll, p.cells]), [
      'Wall', 'S2', 1, 1, 14, 3, 4, 4, 6,
    ]);
    assert.deepStrictEqual(plain(p.segs), [{ c0: 1, r0: 14, hH: 2 }, { c0: 8, r0: 0, hH: 2 }]);
    assert.deepStrictEqual(plain(lay.linkSegs.slice(1)), [
      {
        c0: 1, w: 2, name: 'Out 3', plug: 3, kind: 'pgm', colorIdx: 6, owner: 'Wall',
        rotationEnabled: true, rotation: '90°', rotationReservesNext: true,
      },
      {
        c0: 3, w: 1, name: 'Main L', plug: 1, kind: 'pgm', colorIdx: 6, owner: 'Wall',
        rotationEnabled: false, rotation: '0°', rotationReservesNext: false,
      },
      {
        c0: 8, w: 3, name: 'Span', plug: '', kind: 'core', colorIdx: 6, owner: 'Wall',
        spanOutputs: [3, 1],
        spanMembers: [
          { c0: 8, w: 2, name: 'Out 3', plug: 3 },
          { c0: 10, w: 1, name: 'Main L', plug: 1 },
        ],
      },
    ]);
  });

  test('Aux screens hold plugs, never links, rows or cells', () => {
    const st = rack(P, 1);
    aux(st.outputs[0], 2, 2);
    aux(st.outputs[4], 1);
    add(st, [2, 3, 5, 6, 7, 1], layers(8, 1, 'mix'));
    st.screens[0].outs.pop();
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual([lay.auxPlugs, lay.demandLinks, lay.demandCells], [3, 5, 40]);
    assert.ok(lay.linkSegs.every((l) => l.owner === 'S1'));
  });

  test('computeLayout changes nothing in the state and gives equal results for equal states', () => {
    const st = rack(P, 2);
    st.outputs[3].role = 'aux';
    st.outputs[3].auxLayers = [{ src: { type: 'clock' } }];
    add(st, [0, 1], [slotLayer(1), slotLayer(2, 'mix', { regions: [2] })], {
      regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
      outRegion: { [st.outputs[1].id]: 2 },
    });
    add(st, [2], [{ src: { type: 'screen', id: 9000 }, mode: 'split', region: 'all' }]);
    const text = JSON.stringify(st);
    const a = JSON.stringify(P.computeLayout(st));
    assert.strictEqual(JSON.stringify(st), text);
    assert.strictEqual(JSON.stringify(P.computeLayout(P.clone(st))), a);
  });
});

describe('self-test probes', () => {
  test('rotation: a rotated Cap 2 first output reserves the second and costs no capacity', () => {
    const st = P.blankState();
    rotate(st.outputs[0]);
    assert.strictEqual(P.rotationDisabledPlugs(st).get(1), 0);
    assert.strictEqual(P.unavailablePlugs(st).get(1).kind, 'rotation');
    assert.ok(!P.unassignedOutputs(st).includes(st.outputs[1]));
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain([lay.demandLinks, lay.demandCells, lay.problems]), [0, 0, []]);
  });

  test('core bridging', () => {
    const st = P.blankState();
    st.vpus = 2;
    st.inSlots = P.DEF_SLOTS(2);
    st.outSlots = P.DEF_SLOTS(2);
    P.resizeSlots(st);
    const mix = () => ({ src: { type: 'slot', cap: 1 }, capacity: 1, mode: 'mix', region: 'all' });
    st.screens.push(
      { id: 9201, label: 'Six Rows', colorIdx: 0, outs: [st.outputs[0].id], regions: [], outRegion: {}, layers: Array.from({ length: 6 }, mix) },
      { id: 9202, label: 'Four Rows', colorIdx: 1, outs: [st.outputs[1].id], regions: [], outRegion: {}, layers: Array.from({ length: 4 }, mix) },
    );
    const lay = P.computeLayout(st);
    const p = lay.placed.find((x) => x.s.id === 9202);
    const pieces = P.stripsOf(p).flatMap((s) => plain(P.segPieces(p, s)));
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.deepStrictEqual([lay.demandLinks, lay.demandCells], [2, 10]);
    assert.deepStrictEqual(plain(lay.rowCursor), [16, 4]);
    assert.deepStrictEqual(plain(p.segs), [{ c0: 1, r0: 12, hH: 4 }, { c0: 8, r0: 0, hH: 4 }]);
    assert.deepStrictEqual([pieces.filter((x) => x.seg === 0).length, pieces.filter((x) => x.seg === 1).length], [2, 2]);
    assert.deepStrictEqual(cellsByVpu(lay), { 0: 8, 1: 2 });
    assert.deepStrictEqual(
      [lay.linkSegs.filter((l) => l.kind === 'pgm').length, lay.linkSegs.filter((l) => l.kind === 'core').length],
      [2, 1],
    );
  });

  test('screen identity: native tags survive placement in either order', () => {
    const st = P.blankState();
    st.screens.push(
      { id: 1, tag: 'S1', label: '', colorIdx: 0, outs: [st.outputs[0].id], regions: [], outRegion: {}, layers: [slotLayer(1, 'mix')] },
      { id: 2, tag: 'S3', label: '', colorIdx: 1, outs: [st.outputs[1].id], regions: [], outRegion: {}, layers: [slotLayer(1, 'mix')] },
    );
    const lay = P.computeLayout(st);
    assert.deepStrictEqual(plain(lay.problems), []);
    assert.strictEqual(lay.placed.map((p) => p.tag).join(','), 'S1,S3');
    assert.strictEqual(P.screenName(st, st.screens[1].id), 'S3');
    const rev = P.clone(st);
    rev.screens.reverse();
    const lay2 = P.computeLayout(rev);
    assert.deepStrictEqual(plain(lay2.problems), []);
    assert.strictEqual(lay2.placed.map((p) => p.tag).join(','), 'S3,S1');
  });

  test('Cut & Fill', () => {
    const st = P.blankState();
    const slot = (cap, mode, cutFill) => ({ src: { type: 'slot', cap }, capacity: cap, mode, region: 'all', ...(cutFill ? { cutFill } : {}) });
    const s = { id: 9001, label: 'Cut Fill Probe', colorIdx: 0, outs: [st.outputs[0].id], layers: [slot(1, 'split'), slot(1, 'split')] };
    st.screens.push(s);
    assert.strictEqual(P.screenDims(st, s).cells, 1, 'two halves share one cell');
    s.layers[0].cutFill = true;
    let d = P.screenDims(st, s);
    assert.deepStrictEqual([d.layers[0].rows, d.cells], [2, 2]);
    s.layers = [slot(2, 'mix', true)];
    d = P.screenDims(st, s);
    assert.deepStrictEqual([d.layers[0].rows, d.cells], [8, 4]);
    s.layers = [slot(4, 'mix', true)];
    assert.ok(P.computeLayout(st).problems.some((t) => t.includes('Capacity 4 MIXING layer with Cut & Fill')));
  });

  test('regions', () => {
    const st = P.blankState();
    const o = st.outputs.slice(0, 4).map((x) => x.id);
    const s = {
      id: 9101,
      label: 'Region Probe',
      colorIdx: 0,
      outs: o,
      regions: [{ id: 1, key: 1 }, { id: 2, key: 2 }],
      outRegion: { [o[0]]: 1, [o[1]]: 2, [o[2]]: 1, [o[3]]: 2 },
      layers: [
        { src: { type: 'slot', cap: 2 }, capacity: 2, mode: 'mix', region: 'all' },
        { src: { type: 'slot', cap: 2 }, capacity: 2, mode: 'mix', regions: [1] },
      ],
    };
    st.screens.push(s);
    const d = P.screenDims(st, s);
    assert.deepStrictEqual(plain([d.cells, d.h, d.regions.length, d.regions[0].w, d.regions[0].spans.length]), [12, 8, 2, 2, 2]);
    assert.deepStrictEqual([d.layers[0].regionIds.length, d.layers[1].regionIds.length], [2, 1]);
    assert.deepStrictEqual(plain(P.computeLayout(st).problems), []);
  });
});
