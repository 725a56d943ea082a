'use strict';
// Quick check while editing: does the page's inline script still parse?  node tests/page/syntax.js
const vm = require('node:vm');
const { pageScript } = require('./harness');
try {
  new vm.Script(pageScript(), { filename: 'index.html<script>' });
  console.log('page script parses');
} catch (e) {
  console.error(e.stack || String(e));
  process.exit(1);
}
