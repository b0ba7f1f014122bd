// tools/page_picture.sh's side in the browser: the page converts DEM with
// a factor and the ENVI header, shows its preview, and is photographed.
//   node tools/page_picture.mjs PAGE DEM PNG
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const {convert, launch, openPage} = await import(path.join(here, '../tests/web/browsers.mjs'));
const [pageFile, dem, png] = process.argv.slice(2);

const browser = await launch();
try {
  const page = await openPage(browser, pageFile);
  await page.setViewport({width: 1180, height: 900, deviceScaleFactor: 1});
  await convert(page, [dem], {scale: '3.28084'});
  if (page.problems.length) throw new Error(page.problems.join('\n'));
  await page.mouse.move(0, 0);
  await page.screenshot({path: png, fullPage: true});
} finally {
  await browser.close();
}
