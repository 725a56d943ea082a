'use strict';
// Quick check while editing: do the page's scripts still parse?  node tests/page/syntax.js
// Each script of web/ is parsed on its own first, so an error names its file and line; then the
// assembled script as a whole, which is strict mode throughout.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { pageScript, WEB } = require('./harness');
try {
  for (const name of fs.readdirSync(WEB).filter((f) => f.endsWith('.js')).sort()) {
    new vm.Script(fs.readFileSync(path.join(WEB, name), 'utf8'), { filename: `web/${name}` });
  }
  new vm.Script(pageScript(), { filename: 'index.html<script>' });
  console.log('page script parses');
} catch (e) {
  console.error(e.stack || String(e));
  process.exit(1);
}
