'use strict';
// Quick check while editing: do the page's scripts still parse?  node tests/page/syntax.js
// Each file is parsed on its own first, so an error names its file and line; then the assembled
// script as a whole, which is strict mode throughout.
const vm = require('node:vm');
const { pageParts, pageScript } = require('./harness');
try {
  for (const part of pageParts()) {
    if (part.kind === 'script') new vm.Script(part.text, { filename: `web/${part.name}` });
  }
  new vm.Script(pageScript(), { filename: 'index.html<script>' });
  console.log('page script parses');
} catch (e) {
  console.error(e.stack || String(e));
  process.exit(1);
}
