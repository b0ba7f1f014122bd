// The page's side of bench/web.sh: converts one DEM RUNS times in a fresh
// headless Chromium and prints the median seconds from the click to the
// downloads, as the page measures them; then, for one conversion in another fresh browser, the peak
// resident KiB of the renderer, of the browser process and of all of
// Chromium's processes.
//   node bench/web.mjs PAGE DEM
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const {launch, openPage, submitted} = await import(path.join(here, '../tests/web/browsers.mjs'));
const [pageFile, dem] = process.argv.slice(2);
const runs = Number(process.env.RUNS || 3);

// Peak resident KiB of a process and of its descendants.
function peaks(pid) {
  const children = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
  };
  const hwm = (p) => {
    try {
      return Number(fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]);
    } catch {
      return 0;
    }
  };
  const all = [];
  const walk = (p) => { all.push(p); children(p).forEach(walk); };
  walk(String(pid));
  let renderer = 0, total = 0;
  for (const p of all) {
    const kib = hwm(p);
    total += kib;
    let cmdline = '';
    try { cmdline = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8'); } catch {}
    if (cmdline.includes('--type=renderer')) renderer = Math.max(renderer, kib);
  }
  return {renderer, browser: hwm(String(pid)), total};
}

const browser = await launch();
const page = await openPage(browser, pageFile);
const times = [];
for (let r = 0; r < runs; ++r) {
  await (await page.$('#dem')).uploadFile(dem);
  await submitted(page, () => page.click('#convert'));
  times.push(Number(await page.$eval('#status', (e) => e.dataset.seconds)));
  const offered = await page.$$eval('a.download', (as) => as.length);
  if (offered !== 2) throw new Error(`the page offered ${offered} downloads, not 2`);
}
await browser.close();
// The memory of one conversion alone, in a browser of its own.
const fresh = await launch();
const once = await openPage(fresh, pageFile);
await (await once.$('#dem')).uploadFile(dem);
await submitted(once, () => once.click('#convert'));
const memory = peaks(fresh.process().pid);
await fresh.close();
const sorted = [...times].sort((a, b) => a - b);
const median = runs % 2 ? sorted[(runs - 1) / 2] : (sorted[runs / 2 - 1] + sorted[runs / 2]) / 2;
console.error(`bench: the page on ${path.basename(dem)}: ${times.map((t) => t.toFixed(3)).join(' ')} s`);
console.log(median.toFixed(3), memory.renderer, memory.browser, memory.total);
