'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPage, assemblePage, pageScript } = require('./harness');

test('the page has exactly one inline script and one style element', () => {
  const page = loadPage();
  assert.strictEqual(page.document.querySelectorAll('script').length, 1);
  assert.strictEqual(page.document.querySelectorAll('style').length, 1);
  assert.ok(pageScript().length > 0);
  page.close();
});

test('the build\'s assembler makes the page of its shell with the styles and then the scripts filled in, in the order list\'s order', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-order-'));
  const write = (files) => { for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text); };
  const shell = '<style nonce="__TARNWICK_STYLE_NONCE__">\n</style>\n<p>x</p>\n<script>\n</script>\n';
  write({ 'index.html': shell, 'a.css': 'a{}\n', 'b.css': 'b{}\n', 'one.js': 'let one;\n', 'two.js': 'let two;\n' });
  try {
    write({ 'page-order.txt': '# comment\nindex.html\none.js\n  a.css  # the first styles\ntwo.js\nb.css\n' });
    assert.strictEqual(assemblePage(dir),
      '<style nonce="__TARNWICK_STYLE_NONCE__">\na{}\nb{}\n</style>\n<p>x</p>\n<script>\nlet one;\nlet two;\n</script>\n');
    // A style's fonts/NAME.woff2 comes into the page as a data: URL of the file's bytes.
    fs.mkdirSync(path.join(dir, 'fonts'));
    fs.writeFileSync(path.join(dir, 'fonts', 'f-1.woff2'), Buffer.from([0, 1, 2, 250, 251, 252, 253]));
    write({ 'font.css': '@font-face{src:url("fonts/f-1.woff2") format("woff2")}\nb{background:url("x.png")}\n',
      'page-order.txt': 'index.html\nfont.css\n' });
    assert.strictEqual(assemblePage(dir), '<style nonce="__TARNWICK_STYLE_NONCE__">\n'
      + '@font-face{src:url("data:font/woff2;base64,AAEC+vv8/Q==") format("woff2")}\nb{background:url("x.png")}\n'
      + '</style>\n<p>x</p>\n<script>\n</script>\n');
    const refused = [
      ['index.html\nmissing-font.css\n', /fonts\/gone.woff2 is not in the page folder/],
      ['index.html\nfont-outside.css\n', /fonts\/..\/f-1.woff2 is not written as url/],
      ['index.html\nfont-kind.css\n', /fonts\/f-1.ttf is not written as url/],
      ['index.html\nfont-unquoted.css\n', /fonts\/f-1.woff2 is not written as url/],
      ['one.js\nindex.html\n', /must begin with the page's .html shell/],
      ['index.html\none.js\none.js\n', /names one.js twice/],
      ['index.html\n../one.js\n', /not a file of the page folder/],
      ['index.html\nnotes.txt\n', /neither a style/],
      ['index.html\nclose.js\n', /must not hold <\/script/],
      ['index.html\nunended.js\n', /must end with a line feed/],
      ['twice.html\none.js\n', /exactly one style and one script element/],
      ['inline.html\none.js\n', /empty element <script>/],
    ];
    write({ 'missing-font.css': 'a{src:url("fonts/gone.woff2")}\n', 'font-outside.css': 'a{src:url("fonts/../f-1.woff2")}\n',
      'font-kind.css': 'a{src:url("fonts/f-1.ttf")}\n', 'font-unquoted.css': 'a{src:url("fonts/f-1.woff2" )}\n' });
    write({ 'notes.txt': 'x\n', 'close.js': 'let s = "</SCRIPT>";\n', 'unended.js': 'let u;',
      'twice.html': shell + '<script></script>\n', 'inline.html': shell.replace('<script>\n', '<script>') });
    for (const [order, why] of refused) {
      write({ 'page-order.txt': order });
      assert.throws(() => assemblePage(dir), why, order);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
