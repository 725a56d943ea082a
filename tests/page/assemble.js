'use strict';
// The page as the page tests assemble it from web/, for looking at or for comparing with the build's:
//   node tests/page/assemble.js                 writes the assembled page to standard output
//   node tests/page/assemble.js --check FILE    exits 1, naming the first difference, unless FILE
//                                               (the build's web/index.html) is the same page
const fs = require('node:fs');
const { pageHtml } = require('./harness');

const page = pageHtml();
if (process.argv[2] !== '--check') {
  process.stdout.write(page);
} else {
  const file = process.argv[3];
  const built = fs.readFileSync(file, 'utf8');
  if (built !== page) {
    let at = 0;
    while (at < page.length && built[at] === page[at]) at++;
    const line = page.slice(0, at).split('\n').length;
    console.error(`${file} differs from the page assembled from web/ at line ${line}:`);
    console.error(`  built:     ${JSON.stringify(built.slice(at, at + 60))}`);
    console.error(`  assembled: ${JSON.stringify(page.slice(at, at + 60))}`);
    process.exit(1);
  }
  console.log(`${file} is the page assembled from web/`);
}
