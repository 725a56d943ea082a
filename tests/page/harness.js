'use strict';
// Loads the real page, as the build assembles it from web/, into jsdom, running its one inline script,
// so tests call the page's own global functions; with options.host, behind the real host bridge over
// the one fake host (fake-host.js). Never copy page code into a test.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { JSDOM, VirtualConsole } = require('jsdom');
const { installFakeHost } = require('./fake-host');

const ROOT = path.join(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');

// The page is assembled in one place, the build's asset generator; its --assemble-page answers the page
// of a folder as the build embeds it. Run on web/ as it is now, so a test never meets a stale page.
function assembler() {
  const tool = process.env.ASSET_CODEGEN || path.resolve(ROOT, process.env.BUILD_DIR || 'build', 'src', 'host', 'asset_codegen');
  if (!fs.existsSync(tool)) throw new Error(`${tool} is not built: build first (scripts/build), or set ASSET_CODEGEN`);
  return tool;
}

// The page of a page folder (web/ by default); a folder the generator refuses throws its reason.
function assemblePage(dir = WEB) {
  try {
    return execFileSync(assembler(), ['--assemble-page', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 28 });
  } catch (e) {
    throw new Error(String(e.stderr || e.message).trim());
  }
}

let assembled = null;
function pageHtml() {
  if (assembled === null) assembled = assemblePage();
  return assembled;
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

// options.beforeParse(window): install fakes (clocks, storage) before the script runs.
// options.host: the fake host's handlers (fake-host.js), or a function of the window answering them; the
// page then runs behind the real host bridge. The page's `host` is the fake host's handle.
// options.width / options.height: the viewport size.
function loadPage(options = {}) {
  let host = null;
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
      if (options.host) host = installFakeHost(window, typeof options.host === 'function' ? options.host(window) : options.host);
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
    host,
    // Evaluates an expression in the page's global scope (reaches top-level const/let too).
    run(code) {
      return window.eval(code);
    },
    close() {
      window.close();
    },
  };
}

module.exports = { loadPage, assemblePage, pageHtml, pageScript, writePage, WEB };
