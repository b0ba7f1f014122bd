// The page in headless Chromium, opened from the file system as a user
// opens it: its downloads against the native command line's files, its
// refusals and messages against the native program's words, its report,
// preview, keyboard use, large grids and a browser short of memory.
//
// TOPOCONV_PAGE names the built index.html and TOPOCONV_NATIVE_BUILD the
// native build folder (topoconv, topoconv-make-dem, gen_dem).
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import {browserName, convert, downloads, launch, messages, openPage, submitted} from './browsers.mjs';

const pageFile = process.env.TOPOCONV_PAGE && path.resolve(process.env.TOPOCONV_PAGE);
const nativeBuild = process.env.TOPOCONV_NATIVE_BUILD && path.resolve(process.env.TOPOCONV_NATIVE_BUILD);
assert.ok(pageFile && fs.existsSync(pageFile), 'TOPOCONV_PAGE names the built page');
assert.ok(nativeBuild && fs.existsSync(path.join(nativeBuild, 'topoconv')),
          'TOPOCONV_NATIVE_BUILD names the native build');
const examples = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../examples');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'topoconv-page-'));
let browser;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  fs.rmSync(tmp, {recursive: true, force: true});
});

// --- Fixtures -------------------------------------------------------------

/// A DEM made by the native tool from elevations z(column, row), row 0
/// the northern one, with make_dem's header options.
function makeDem(name, columns, rows, z, options = []) {
  const raw = Buffer.alloc(2 * columns * rows);
  for (let r = 0; r < rows; ++r)
    for (let c = 0; c < columns; ++c) raw.writeInt16LE(z(c, r), 2 * (r * columns + c));
  const rawFile = path.join(tmp, `${name}.raw`);
  fs.writeFileSync(rawFile, raw);
  const file = path.join(tmp, name);
  const made = spawnSync(path.join(nativeBuild, 'topoconv-make-dem'),
                         [...options, rawFile, String(rows), String(columns), file], {encoding: 'utf8'});
  assert.equal(made.status, 0, made.stderr);
  return file;
}

/// A copy of a DEM under another name, changed by change(bytes).
function variant(file, name, change) {
  const bytes = Buffer.from(fs.readFileSync(file));
  const changed = change(bytes) ?? bytes;
  const out = path.join(tmp, name);
  fs.writeFileSync(out, changed);
  return out;
}

/// Where the header starts: after the leading text, three bytes past its
/// first '*' that is not its first byte.
function headerStart(bytes) {
  return bytes.indexOf(0x2a, 1) + 4;
}

/// The native command line run on file, under the same name, in a folder
/// of its own: its exit status, standard error and the files it made.
function native(file, {scale = '1', nodata = '', hdr = true, south = false} = {}) {
  const dir = fs.mkdtempSync(path.join(tmp, 'native-'));
  const name = path.basename(file);
  fs.copyFileSync(file, path.join(dir, name));
  const output = name.replace(/\.dem$/i, '') + '.bsq';
  const args = [...(hdr ? ['--hdr'] : []), ...(south ? ['--south'] : []),
                ...(nodata ? [`--nodata=${nodata}`] : []), `--scale=${scale}`, '--', name, output];
  const run = spawnSync(path.join(nativeBuild, 'topoconv'), args, {cwd: dir, encoding: 'utf8',
                                                                    timeout: 120000});
  const files = {};
  for (const f of fs.readdirSync(dir)) if (f !== name) files[f] = fs.readFileSync(path.join(dir, f));
  return {status: run.status, stderr: run.stderr.split('\n').filter((l) => l !== ''), files};
}

/// A page, fresh (from url, by default the file); its problems are checked
/// when done() is called, but for those that match expected.
async function freshPage(url = `file://${pageFile}`) {
  const page = await openPage(browser, url);
  page.done = async (expected = null) => {
    assert.deepEqual(page.problems.filter((p) => !expected?.test(p)), [], 'no page error');
    // blob: and data: URLs are made in the page and read from its memory.
    const outside = page.requests.filter((u) => !/^(blob|data):/.test(u) && u !== url);
    assert.deepEqual(outside, [], 'no request but for the page itself');
    await page.close();
  };
  return page;
}

// A grid with every kind of elevation: below 0, voids (32767 and others
// above the cut-off), -1, 0 and the extremes; not the same mirrored.
const mixedZ = (c, r) => {
  const special = [32767, -1, 0, 32512, 32513, -32768, 32000, -300];
  if ((c * 7 + r * 3) % 11 === 0) return special[(c + r) % special.length];
  return 40 * r - 25 * c + ((c * c + 3 * r) % 17) - 200;
};
let jacksboro, mixed, mixedMirror, slope, slopeMirror;

before(() => {
  jacksboro = path.join(examples, 'jacksboro.dem');
  const placed = ['--x-spacing', '30', '--y-spacing', '20', '--utm-zone', '33',
                  '--base-x', '500000', '--base-y', '4000000'];
  mixed = makeDem('mixed.dem', 37, 23, mixedZ, [...placed, '--datum', 'NAD27']);
  mixedMirror = makeDem('mixed-mirror.dem', 37, 23, (c, r) => mixedZ(36 - c, r),
                        [...placed, '--datum', 'XYZ']);
  // Highest in the north-east, with a ridge that is not symmetric.
  const slopeZ = (c, r) => 2 * c + 3 * (19 - r) + (c === 5 && r > 4 ? 40 : 0);
  slope = makeDem('slope.dem', 31, 20, slopeZ, ['--x-spacing', '10', '--y-spacing', '10']);
  slopeMirror = makeDem('slope-mirror.dem', 31, 20, (c, r) => slopeZ(30 - c, r),
                        ['--x-spacing', '10', '--y-spacing', '10']);
});

// --- The same bytes ---------------------------------------------------------

describe('the downloads are the native command line\'s files', {timeout: 300000}, () => {
  const cases = [
    ['jacksboro.dem', () => jacksboro, {scale: '1'}],
    ['jacksboro.dem', () => jacksboro, {scale: '0.3048'}],
    ['jacksboro.dem', () => jacksboro, {scale: '-1'}],
    ['jacksboro.dem', () => jacksboro, {scale: '3.28084', hdr: false}],
    ['mixed.dem', () => mixed, {scale: '1'}],
    ['mixed.dem', () => mixed, {scale: '2.5', south: true}],
    ['mixed.dem', () => mixed, {scale: '-0.5', nodata: '-32768'}],
    ['mixed.dem', () => mixed, {scale: '100', nodata: '65535', hdr: false}],
    ['mixed.dem', () => mixed, {scale: '0x10', nodata: '7'}],
    ['mixed.dem', () => mixed, {scale: '1e-2'}],
    ['mixed-mirror.dem', () => mixedMirror, {scale: '-3', south: true}],
  ];
  for (const [name, file, fields] of cases) {
    test(`${name} at ${JSON.stringify(fields)}`, async () => {
      const want = native(file(), fields);
      assert.equal(want.status, 0, want.stderr.join('\n'));
      const page = await freshPage();
      await convert(page, [file()], fields);
      const got = await downloads(page);
      assert.deepEqual(got.map((d) => d.name).sort(), Object.keys(want.files).sort());
      for (const d of got) assert.ok(d.bytes.equals(want.files[d.name]), `${d.name} differs`);
      // The warnings are the native program's, word for word.
      assert.deepEqual(await messages(page), want.stderr.map((text) => ({kind: 'warning', text})));
      await page.done();
    });
  }

  test('several DEMs at once give a row each, each with its downloads', async () => {
    const page = await freshPage();
    const files = [jacksboro, mixed, mixedMirror];
    await convert(page, files, {scale: '0.5'});
    const rows = await page.$$eval('#report tbody tr', (trs) => trs.map((tr) => ({
      file: tr.querySelector('[data-label="File"]').textContent,
      links: [...tr.querySelectorAll('a.download')].map((a) => a.getAttribute('download')),
    })));
    assert.deepEqual(rows, files.map((f) => {
      const base = path.basename(f, '.dem');
      return {file: path.basename(f), links: [`${base}.bsq`, `${base}.hdr`]};
    }));
    const got = await downloads(page);
    for (const f of files) {
      const want = native(f, {scale: '0.5'});
      for (const [name, bytes] of Object.entries(want.files))
        assert.ok(got.find((d) => d.name === name).bytes.equals(bytes), `${name} differs`);
    }
    await page.done();
  });

  test('a .dem.gz is read through gzip and named without .gz', async () => {
    const gz = path.join(tmp, 'jacksboro.dem.gz');
    fs.writeFileSync(gz, zlib.gzipSync(fs.readFileSync(jacksboro)));
    const want = native(jacksboro, {scale: '0.3048'});
    const page = await freshPage();
    await convert(page, [gz], {scale: '0.3048'});
    const got = await downloads(page);
    assert.deepEqual(got.map((d) => d.name), ['jacksboro.bsq', 'jacksboro.hdr']);
    assert.ok(got[0].bytes.equals(want.files['jacksboro.bsq']));
    // The description names the file as chosen; every other line is the same.
    const lines = (b) => b.toString().split('\n').filter((l) => !l.startsWith('description'));
    assert.deepEqual(lines(got[1].bytes), lines(want.files['jacksboro.hdr']));
    assert.match(got[1].bytes.toString(), /^description = \{jacksboro\.dem\.gz, elevations times 0\.3048\}$/m);
    await page.done();
  });
});

// --- Refusals -----------------------------------------------------------------

describe('what is refused makes no download', {timeout: 300000}, () => {
  /// The first line the native program writes for the same arguments.
  function usageError(args) {
    const run = spawnSync(path.join(nativeBuild, 'topoconv'), [...args, 'in.dem', 'out.bsq'],
                          {encoding: 'utf8'});
    assert.equal(run.status, 2);
    return run.stderr.split('\n')[0];
  }

  const fieldCases = [
    ['a comma in the factor', {scale: '0,3048'}, ['--scale=0,3048'], 'scale',
     'A number is needed, such as 1.0 or 0.3048.'],
    ['a factor that is a word', {scale: 'inf'}, ['--scale=inf'], 'scale',
     'A number is needed, such as 1.0 or 0.3048.'],
    ['a no-data value out of range', {nodata: '70000'}, ['--nodata=70000'], 'nodata', ''],
    ['a no-data value that is no whole number', {nodata: '1.5'}, ['--nodata=1.5'], 'nodata', ''],
  ];
  for (const [what, fields, args, field, hint] of fieldCases) {
    test(what, async () => {
      const page = await freshPage();
      await convert(page, [mixed], fields);
      assert.deepEqual(await messages(page), [{kind: 'error', text: usageError(args) + hint}]);
      assert.equal(await page.$eval(`#${field}`, (e) => e.getAttribute('aria-invalid')), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.id), field);
      assert.equal((await downloads(page)).length, 0);
      assert.equal(await page.$$eval('#report tbody tr', (r) => r.length), 0);
      await page.done();
    });
  }

  const fileCases = [
    ['a wrong check byte', () => variant(mixed, 'checked.dem', (b) => { b[headerStart(b)] = 0x0c; })],
    ['a DEM cut short', () => variant(mixed, 'short.dem', (b) => b.subarray(0, b.length - 101))],
    ['a leading text that never ends', () => variant(mixed, 'endless.dem', () => Buffer.alloc(70000, 0x41))],
  ];
  for (const [what, file] of fileCases) {
    test(what, async () => {
      const want = native(file());
      assert.equal(want.status, 1);
      const page = await freshPage();
      await convert(page, [file()]);
      // The native program's one line, which names the file.
      assert.deepEqual(await messages(page), want.stderr.map((text) => ({kind: 'error', text})));
      assert.ok(want.stderr[0].startsWith(`topoconv: ${path.basename(file())}: `));
      assert.equal((await downloads(page)).length, 0);
      assert.equal(await page.$eval('#report [data-label="Downloads"]', (e) => e.textContent), 'none');
      await page.done();
    });
  }

  test('a .dem.gz whose gzip check is wrong', async () => {
    const data = zlib.gzipSync(fs.readFileSync(mixed));
    data.writeUInt32LE(data.readUInt32LE(data.length - 8) ^ 1, data.length - 8);
    const gz = path.join(tmp, 'damaged.dem.gz');
    fs.writeFileSync(gz, data);
    const page = await freshPage();
    await convert(page, [gz]);
    const said = await messages(page);
    assert.equal(said.length, 1);
    assert.equal(said[0].kind, 'error');
    assert.match(said[0].text, /^topoconv: damaged\.dem\.gz: cannot open: its gzip data is damaged/);
    assert.equal((await downloads(page)).length, 0);
    await page.done();
  });

  test('an error is announced and the next DEM still converts', async () => {
    const page = await freshPage();
    const short = variant(mixed, 'short2.dem', (b) => b.subarray(0, 200));
    await convert(page, [short, mixed]);
    assert.equal(await page.$eval('#messages', (e) => e.getAttribute('aria-live')), 'assertive');
    assert.equal(await page.$eval('#messages .error', (e) => e.getAttribute('role')), 'alert');
    assert.deepEqual((await downloads(page)).map((d) => d.name), ['mixed.bsq', 'mixed.hdr']);
    assert.match(await page.$eval('#status', (e) => e.textContent), /^1 converted, 1 not, in \d+\.\d\d s$/);
    await page.done();
  });
});

// --- The report and the preview ------------------------------------------------

describe('the report and the preview', {timeout: 120000}, () => {
  async function report(page) {
    return page.$eval('#report tbody tr', (tr) => Object.fromEntries(
      [...tr.cells].map((td) => [td.dataset.label, td.textContent])));
  }

  test('the header\'s figures, and what is assumed', async () => {
    const page = await freshPage();
    await convert(page, [mixed]);
    const min = Math.min(...Array.from({length: 37 * 23}, (_, i) => mixedZ(i % 37, Math.floor(i / 37))));
    const max = Math.max(...Array.from({length: 37 * 23}, (_, i) => mixedZ(i % 37, Math.floor(i / 37))));
    const r = await report(page);
    assert.equal(r.Columns, '37');
    assert.equal(r.Rows, '23');
    assert.equal(r.Spacing, 'x 30, y 20 metres');
    assert.match(r['UTM zone'], /^33, northern hemisphere, assumed/);
    assert.equal(r.Datum, 'NAD27');
    assert.equal(r.Elevations, `${min} to ${max} (range ${max - min})`);
    await page.close();

    const south = await freshPage();
    await convert(south, [mixedMirror], {south: true});
    const s = await report(south);
    assert.equal(s['UTM zone'], '33, southern hemisphere, as chosen');
    assert.equal(s.Datum, "WGS 84, assumed: the header names 'XYZ', not WGS84, NAD83 or NAD27");
    await south.done();
  });

  async function pixels(page) {
    return page.evaluate(() => {
      const c = document.getElementById('preview');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      return {width: c.width, height: c.height, data: Array.from(d.data)};
    });
  }

  test('north is up, west on the left, and a mirrored DEM gives the mirrored picture', async () => {
    const page = await freshPage();
    await convert(page, [slope]);
    const a = await pixels(page);
    await convert(page, [slopeMirror]);
    const b = await pixels(page);
    assert.deepEqual([a.width, a.height], [31, 20]);
    const red = (p, x, y) => p.data[4 * (y * p.width + x)];
    // Highest in the north-east: the top right is the high end's colour.
    assert.ok(red(a, 28, 1) > 2 * red(a, 2, 18), `${red(a, 28, 1)} against ${red(a, 2, 18)}`);
    let asymmetric = false;
    for (let y = 0; y < a.height; ++y)
      for (let x = 0; x < a.width; ++x)
        for (let k = 0; k < 4; ++k) {
          const here = a.data[4 * (y * a.width + x) + k];
          assert.equal(b.data[4 * (y * a.width + (a.width - 1 - x)) + k], here, `pixel ${x}, ${y}`);
          asymmetric ||= a.data[4 * (y * a.width + (a.width - 1 - x)) + k] !== here;
        }
    assert.ok(asymmetric, 'the picture is not its own mirror image');
    assert.equal(await page.$eval('#preview-lowest', (e) => e.textContent), 'lowest 0');
    assert.equal(await page.$eval('#preview-highest', (e) => e.textContent),
                 `highest ${2 * 30 + 3 * 19}`);
    await page.done();
  });
});

// --- Using the page ---------------------------------------------------------------

describe('the page with the keyboard', {timeout: 120000}, () => {
  test('every control has a label, and Tab reaches them in order', async () => {
    const page = await freshPage();
    const unlabelled = await page.$$eval('input, button', (es) =>
      es.filter((e) => e.labels.length === 0 && !e.getAttribute('aria-label') &&
                       !(e.tagName === 'BUTTON' && e.textContent.trim() !== '')).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    const order = [];
    for (let i = 0; i < 6; ++i) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ['dem', 'scale', 'nodata', 'hdr', 'south', 'convert']);
    await page.done();
  });

  test('typed fields and Enter convert', async () => {
    const page = await freshPage();
    await (await page.$('#dem')).uploadFile(mixed);
    await page.focus('#scale');
    await page.keyboard.down('Control');
    await page.keyboard.press('a');
    await page.keyboard.up('Control');
    await page.keyboard.type('-0.25');
    await page.focus('#hdr');
    await page.keyboard.press(' ');  // no header
    await page.focus('#nodata');
    await page.keyboard.type('-32768');
    await submitted(page, () => page.keyboard.press('Enter'));
    const want = native(mixed, {scale: '-0.25', nodata: '-32768', hdr: false});
    const got = await downloads(page);
    assert.deepEqual(got.map((d) => d.name), ['mixed.bsq']);
    assert.ok(got[0].bytes.equals(want.files['mixed.bsq']));
    await page.done();
  });

  test('a DEM dropped on the page is chosen and converts', async () => {
    const page = await freshPage();
    const bytes = fs.readFileSync(mixed).toString('base64');
    await page.evaluate((b64) => {
      const text = atob(b64);
      const data = Uint8Array.from(text, (c) => c.charCodeAt(0));
      const dropped = new DataTransfer();
      dropped.items.add(new File([data], 'dropped.dem'));
      document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: dropped, bubbles: true, cancelable: true}));
    }, bytes);
    assert.deepEqual(await page.$eval('#dem', (e) => [...e.files].map((f) => f.name)), ['dropped.dem']);
    await submitted(page, () => page.click('#convert'));
    const want = native(variant(mixed, 'dropped.dem', () => {}));
    const got = await downloads(page);
    assert.deepEqual(got.map((d) => d.name), ['dropped.bsq', 'dropped.hdr']);
    for (const d of got) assert.ok(d.bytes.equals(want.files[d.name]), `${d.name} differs`);
    await page.done();
  });

  test('the page from a web server converts as from the file system', async () => {
    const html = fs.readFileSync(pageFile);
    const server = http.createServer((request, response) => {
      if (request.url !== '/index.html') {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'}).end(html);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const page = await freshPage(`http://127.0.0.1:${server.address().port}/index.html`);
      await convert(page, [jacksboro], {scale: '0.3048'});
      const want = native(jacksboro, {scale: '0.3048'});
      for (const d of await downloads(page)) assert.ok(d.bytes.equals(want.files[d.name]), `${d.name} differs`);
      await page.done();
    } finally {
      server.close();
    }
  });

  test('the page refuses to load anything from outside', async () => {
    const page = await freshPage();
    const blocked = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.blockedURI), {once: true});
      fetch('http://127.0.0.1:9/').catch(() => {});
    }));
    assert.equal(blocked, 'http://127.0.0.1:9/');
    await page.done(/violates .*Content Security Policy/);
  });
});

// --- Large grids ---------------------------------------------------------------------

describe('large grids', {timeout: 600000}, () => {
  let large;
  before(() => {
    large = path.join(tmp, 'large.dem');
    const made = spawnSync(path.join(nativeBuild, 'gen_dem'), ['6144', '8192', large], {encoding: 'utf8'});
    assert.equal(made.status, 0, made.stderr);
  });

  test('8192 x 6144 converts to the native bytes, with a progress bar meanwhile', async () => {
    const want = native(large, {scale: '0.3048'});
    const page = await freshPage();
    await page.evaluate(() => {
      window.progressSeen = [];
      const bar = document.getElementById('progress');
      new MutationObserver(() => {
        if (!document.getElementById('busy').hidden) window.progressSeen.push(bar.value);
      }).observe(document.getElementById('form'), {attributes: true, subtree: true});
      setInterval(() => {
        if (!document.getElementById('busy').hidden) window.progressSeen.push(bar.value);
      }, 50);
    });
    // The page answers while the worker converts.
    let answeredMeanwhile = false;
    await convert(page, [large], {scale: '0.3048'}, async () => {
      for (;;) {
        const [answered, busy] = await page.evaluate(() => [document.body.dataset.answered || '0',
                                                            document.getElementById('convert').disabled]);
        if (answered !== '0' || !busy) break;
        answeredMeanwhile = true;
      }
    });
    assert.ok(answeredMeanwhile, 'the page answered while the DEM was converted');
    const got = await downloads(page, {digest: true});
    for (const d of got) {
      const digest = crypto.createHash('sha256').update(want.files[d.name]).digest();
      assert.ok(d.bytes.equals(digest), `${d.name} differs`);
    }
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.some((v) => v > 0 && v < 100), `progress seen: ${seen.slice(0, 20)}`);
    assert.equal(await page.$eval('#busy', (e) => e.hidden), true);
    await page.done();
  });

  test('a grid larger than the memory the browser gives is refused with what it needs', {
    skip: browserName === 'firefox' && 'Firefox has no setting that limits WebAssembly\'s memory',
  }, async () => {
    // 64 MiB of WebAssembly memory at most, for a grid of 96 MiB.
    const small = await launch(['--js-flags=--wasm-max-mem-pages=1024']);
    try {
      const page = await openPage(small, pageFile);
      await convert(page, [large, mixed]);
      const said = await messages(page);
      const bytes = 2 * 6144 * 8192;
      assert.equal(said[0].kind, 'error');
      assert.match(said[0].text, new RegExp(
        '^topoconv: large\\.dem: out of memory for the grid of elevations \\(8192 columns, ' +
        '6144 rows\\): it needs (\\d+) bytes$'));
      assert.ok(Number(said[0].text.match(/needs (\d+)/)[1]) >= bytes);
      // The page goes on: the next DEM converts.
      assert.deepEqual((await downloads(page)).map((d) => d.name), ['mixed.bsq', 'mixed.hdr']);
      assert.deepEqual(page.problems, []);
    } finally {
      await small.close();
    }
  });
});
