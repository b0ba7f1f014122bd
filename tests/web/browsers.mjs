// Headless Chromium, or Firefox, for the page's tests, its benchmark and
// its picture: the browser on PATH (or CHROMIUM, FIREFOX), never one a
// tool downloads, started with nothing that reaches out and with a new
// empty profile.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

/// The first of names on PATH, or null.
function onPath(names) {
  for (const name of names) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'}).trim();
    } catch {
      // Not this one.
    }
  }
  return null;
}

/// The Chromium to run, or null.
export function findChromium() {
  return process.env.CHROMIUM || onPath(['chromium', 'chromium-browser', 'google-chrome']);
}

/// The Firefox to run, or null.
export function findFirefox() {
  return process.env.FIREFOX || onPath(['firefox-esr', 'firefox']);
}

/// Which browser the tests drive: TOPOCONV_BROWSER, chromium by default.
export const browserName = process.env.TOPOCONV_BROWSER || 'chromium';

/// A browser; extra are further Chromium flags. Its profile is removed
/// by its close().
export async function launch(extra = []) {
  if (browserName === 'firefox') return launchFirefox();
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

// Firefox, headless, its own background requests turned off.
async function launchFirefox() {
  const executablePath = findFirefox();
  if (!executablePath) throw new Error('no firefox on PATH (Debian: firefox-esr), nor FIREFOX set');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'topoconv-firefox-'));
  const off = ['app.update.enabled', 'browser.safebrowsing.malware.enabled',
               'browser.safebrowsing.phishing.enabled', 'network.captive-portal-service.enabled',
               'network.connectivity-service.enabled', 'datareporting.policy.dataSubmissionEnabled',
               'toolkit.telemetry.enabled', 'extensions.update.enabled'];
  const browser = await puppeteer.launch({browser: 'firefox', executablePath, headless: true,
                                          userDataDir: profile, protocolTimeout: 600000,
                                          extraPrefsFirefox: Object.fromEntries(off.map((p) => [p, false]))});
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, {recursive: true, force: true, maxRetries: 10, retryDelay: 100});
  };
  return browser;
}

/// The page from the file system (or a URL), its converter ready. Every
/// page error, console error and request is recorded on the page.
export async function openPage(browser, file) {
  const page = await browser.newPage();
  page.problems = [];
  page.requests = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console error: ${m.text()}`);
  });
  page.on('request', (r) => page.requests.push(r.url()));
  await page.goto(/^[a-z]+:\/\//.test(file) ? file : `file://${path.resolve(file)}`);
  await page.waitForSelector('body[data-ready]', {timeout: 30000});
  return page;
}

/// Sets the fields, chooses files and converts them; resolves once the
/// worker has finished with every one. meanwhile, if given, runs once the
/// conversion has begun.
export async function convert(page, files, fields = {}, meanwhile = null) {
  const values = {scale: '1', nodata: '', hdr: true, south: false, ...fields};
  await page.evaluate((v) => {
    document.getElementById('scale').value = v.scale;
    document.getElementById('nodata').value = v.nodata;
    document.getElementById('hdr').checked = v.hdr;
    document.getElementById('south').checked = v.south;
  }, values);
  const chooser = await page.$('#dem');
  await chooser.uploadFile(...files);
  await submitted(page, async () => {
    await page.click('#convert');
    if (meanwhile) await meanwhile();
  });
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
