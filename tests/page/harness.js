'use strict';
// Loads the real page (web/index.html) into jsdom and runs its one inline script, so tests call the
// page's own global functions. Never copy page code into a test.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const PAGE = path.join(__dirname, '..', '..', 'web', 'index.html');

function pageHtml() {
  return fs.readFileSync(PAGE, 'utf8');
}

// The text between the page's <script> and </script>, exactly as the build hashes it.
function pageScript(html = pageHtml()) {
  const m = html.match(/<script>([\s\S]*?)<\/script>/);
  if (!m) throw new Error('web/index.html has no inline script');
  return m[1];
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

module.exports = { loadPage, pageHtml, pageScript, PAGE };
