// Headless Chromium for the page's tests, its benchmark and its picture:
// the browser on PATH (or CHROMIUM), never one a tool downloads, started
// with nothing that reaches out and with a new empty profile.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

/// The Chromium to run, or null.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'}).trim();
    } catch {
      // Not this one.
    }
  }
  return null;
}

/// A browser; extra are further command-line flags. Its profile is removed
/// by its close().
export async function launch(extra = []) {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('no chromium on PATH (Debian: chromium), nor CHROMIUM set');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'topoconv-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', ...extra];
  // Chromium's sandbox does not start as root, and only there is it left off.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({executablePath, args, userDataDir: profile,
                                          protocolTimeout: 600000});
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    // Chromium may still be writing the profile as it goes.
    fs.rmSync(profile, {recursive: true, force: true, maxRetries: 10, retryDelay: 100});
  };
  return browser;
}

/// The page from the file system, its converter ready. Every page error,
/// console error and request is recorded on the page.
export async function openPage(browser, file) {
  const page = await browser.newPage();
  page.problems = [];
  page.requests = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console error: ${m.text()}`);
  });
  page.on('request', (r) => page.requests.push(r.url()));
  await page.goto(`file://${path.resolve(file)}`);
  await page.waitForSelector('body[data-ready]', {timeout: 30000});
  return page;
}

/// Sets the fields, chooses files and converts them; resolves once the
/// worker has finished with every one.
export async function convert(page, files, fields = {}) {
  const values = {scale: '1', nodata: '', hdr: true, south: false, ...fields};
  await page.evaluate((v) => {
    document.getElementById('scale').value = v.scale;
    document.getElementById('nodata').value = v.nodata;
    document.getElementById('hdr').checked = v.hdr;
    document.getElementById('south').checked = v.south;
  }, values);
  const chooser = await page.$('#dem');
  await chooser.uploadFile(...files);
  await submitted(page, () => page.click('#convert'));
}

/// Runs how (which submits the form) and waits for the worker's answer:
/// every DEM converted, or the fields refused.
export async function submitted(page, how) {
  const before = await page.evaluate(() => Number(document.body.dataset.answered || 0));
  await how();
  await page.waitForFunction((b) => Number(document.body.dataset.answered || 0) > b,
                             {timeout: 600000, polling: 20}, before);
}

/// What #messages holds: each message's class and text.
export function messages(page) {
  return page.$$eval('#messages > p', (ps) => ps.map((p) => ({kind: p.className, text: p.textContent})));
}

/// The download links, each with its name and bytes (whole, or their
/// SHA-256 in hex where digest is set).
export async function downloads(page, {digest = false} = {}) {
  const links = await page.$$eval('a.download', (as) => as.map((a) => ({name: a.getAttribute('download'), href: a.href})));
  for (const link of links) {
    const got = await page.evaluate(async (href, digest) => {
      const buffer = await (await fetch(href)).arrayBuffer();
      const bytes = new Uint8Array(digest ? await crypto.subtle.digest('SHA-256', buffer) : buffer);
      let text = '';
      for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
      return btoa(text);
    }, link.href, digest);
    link.bytes = Buffer.from(got, 'base64');
  }
  return links;
}
