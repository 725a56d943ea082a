'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { loadPage, pageScript } = require('./harness');

test('the page has exactly one inline script and one style element', () => {
  const page = loadPage();
  assert.strictEqual(page.document.querySelectorAll('script').length, 1);
  assert.strictEqual(page.document.querySelectorAll('style').length, 1);
  assert.ok(pageScript().length > 0);
  page.close();
});
