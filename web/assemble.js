// Makes the page one file: the template with the page's script, and the
// worker's source (the module's glue, its WebAssembly in base64, then
// worker.js) in a script element that the page makes its worker from.
// usage: node assemble.js TEMPLATE PAGE_JS WORKER_JS GLUE_JS WASM VERSION OUT
'use strict';
const fs = require('fs');

const [template, page, worker, glue, wasm, version, out] = process.argv.slice(2);
const read = (file) => fs.readFileSync(file, 'utf8');

const workerSource = [
  read(glue),
  `const TOPOCONV_WASM = "${fs.readFileSync(wasm).toString('base64')}";`,
  read(worker),
].join('\n');
const scripts = {'@WORKER@': workerSource, '@PAGE@': read(page)};
for (const [mark, text] of Object.entries(scripts)) {
  // Inside a script element these would end it, or change how it is read.
  for (const bad of ['</script', '<!--', '<script'])
    if (text.toLowerCase().includes(bad)) {
      console.error(`assemble.js: the text for ${mark} holds "${bad}"`);
      process.exit(1);
    }
}
let html = read(template).replace(/@VERSION@/g, version);
for (const [mark, text] of Object.entries(scripts)) {
  const parts = html.split(mark);
  if (parts.length !== 2) {
    console.error(`assemble.js: the template holds ${mark} ${parts.length - 1} times`);
    process.exit(1);
  }
  html = parts[0] + text + parts[1];
}
fs.writeFileSync(out, html);
