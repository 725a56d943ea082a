'use strict';
// Assembles the real page from its sources in web/ and loads it into jsdom, running its one inline
// script, so tests call the page's own global functions. Never copy page code into a test.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const WEB = path.join(__dirname, '..', '..', 'web');
const ORDER = 'page-order.txt';
const STYLE_OPEN = '<style nonce="__TARNWICK_STYLE_NONCE__">';

// In a style file, every url("fonts/NAME.woff2") becomes the font itself as a data: URL, read from the
// page folder's fonts/ (the asset generator's rule).
function inlineFonts(css, dir, name) {
  const open = 'url("fonts/';
  let out = '';
  let from = 0;
  for (let at = css.indexOf(open); at >= 0; at = css.indexOf(open, from)) {
    const start = at + open.length;
    const end = css.indexOf('"', start);
    const file = end < 0 ? css.slice(start) : css.slice(start, end);
    if (end < 0 || css.slice(end, end + 2) !== '")' || !/^[A-Za-z0-9_-][A-Za-z0-9._-]*\.woff2$/.test(file)) {
      throw new Error(`${name}: fonts/${file} is not written as url("fonts/NAME.woff2")`);
    }
    const font = path.join(dir, 'fonts', file);
    if (!fs.existsSync(font) || !fs.statSync(font).isFile()) throw new Error(`${name}: fonts/${file} is not in the page folder`);
    out += `${css.slice(from, at)}url("data:font/woff2;base64,${fs.readFileSync(font).toString('base64')}")`;
    from = end + 2;
  }
  return out + css.slice(from);
}

// The files of web/page-order.txt, in order: the markup shell first, then its styles and scripts.
// The same rule as the build's asset generator (src/host/codegen/asset_codegen.cpp), which embeds the
// page; a native test compares the two assemblies.
function pageParts(dir = WEB) {
  const names = fs.readFileSync(path.join(dir, ORDER), 'utf8').split('\n')
    .map((line) => line.replace(/#.*/, '').trim()).filter(Boolean);
  const fail = (why) => { throw new Error(`${ORDER}: ${why}`); };
  if (!names.length || !names[0].endsWith('.html')) fail("it must begin with the page's .html shell");
  return names.map((name, i) => {
    if (name.includes('/') || name.startsWith('.')) fail(`${name} is not a file of the page folder`);
    if (names.indexOf(name) !== i) fail(`it names ${name} twice`);
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    if (i === 0) return { name, kind: 'shell', text };
    const kind = name.endsWith('.css') ? 'style' : name.endsWith('.js') ? 'script' : fail(`${name} is neither a style (.css) nor a script (.js)`);
    if (!text.endsWith('\n')) fail(`${name} must end with a line feed`);
    const close = kind === 'style' ? '</style' : '</script';
    if (text.toLowerCase().includes(close)) fail(`${name} must not hold ${close}`);
    return { name, kind, text: kind === 'style' ? inlineFonts(text, dir, name) : text };
  });
}

// The page as the application embeds it: the styles filled into the shell's one empty style element
// and the scripts into its one empty script element.
function assemblePage(parts = pageParts()) {
  let html = parts[0].text;
  const count = (what) => html.toLowerCase().split(what).length - 1;
  if (count('<style') !== 1 || count('<script') !== 1) throw new Error(`${parts[0].name} must hold exactly one style and one script element`);
  const fill = (open, close, kind) => {
    const at = html.indexOf(`${open}\n${close}`);
    if (at < 0) throw new Error(`${parts[0].name} must hold the empty element ${open} on a line of its own`);
    const text = parts.filter((p) => p.kind === kind).map((p) => p.text).join('');
    html = html.slice(0, at + open.length + 1) + text + html.slice(at + open.length + 1);
  };
  fill(STYLE_OPEN, '</style>', 'style');
  fill('<script>', '</script>', 'script');
  return html;
}

function pageHtml() {
  return assemblePage();
}

// The text between the page's <script> and </script>, exactly as the build hashes it.
function pageScript(html = pageHtml()) {
  const m = html.match(/<script>([\s\S]*?)<\/script>/);
  if (!m) throw new Error('the page has no inline script');
  return m[1];
}

// Writes the assembled page, with the other files the page loads, into a fresh folder and answers
// the page's path: for tools that open a page file in the real engine.
function writePage() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-page-'));
  const file = path.join(dir, 'index.html');
  fs.writeFileSync(file, pageHtml());
  fs.copyFileSync(path.join(WEB, 'favicon.png'), path.join(dir, 'favicon.png'));
  return file;
}

// options.beforeParse(window): install fakes (host bridge, clocks, storage) before the script runs.
// options.width / options.height: the viewport size.
function loadPage(options = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  if (options.console) virtualConsole.sendTo(console, { omitJSDOMErrors: true });
  const dom = new JSDOM(pageHtml(), {
    url: options.url || 'http://localhost/index.html',
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      if (options.width) window.innerWidth = options.width;
      if (options.height) window.innerHeight = options.height;
      if (options.beforeParse) options.beforeParse(window);
    },
  });
  if (errors.length && !options.allowErrors) {
    throw errors[0].detail || errors[0];
  }
  const { window } = dom;
  return {
    dom,
    window,
    document: window.document,
    errors,
    // Evaluates an expression in the page's global scope (reaches top-level const/let too).
    run(code) {
      return window.eval(code);
    },
    close() {
      window.close();
    },
  };
}

module.exports = { loadPage, pageParts, assemblePage, pageHtml, pageScript, writePage, WEB };
