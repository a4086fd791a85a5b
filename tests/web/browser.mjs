// SPDX-License-Identifier: BSD-2-Clause
// The web page driven in a real headless Chromium, for the browser tests
// (run.mjs) and the benchmark (bench.mjs): the page served as users get
// it, a browser with a fresh profile, jobs run as a person runs them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '../..');
let work = null; // profiles and downloads go here (useWork)

export function useWork(dir) {
  work = dir;
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    if (dir && fs.existsSync(p)) return p;
  }
  throw new Error(`${name} not found on PATH`);
}

// scripts/serve-web on a free port; resolves to its address.
export function serve(dir) {
  const child = spawn('python3', [path.join(repo, 'scripts/serve-web'), '--port', '0', '--dir', dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const line = text.split('\n')[0];
      if (text.includes('\n')) resolve({ url: line.trim(), child });
    });
    child.on('exit', (code) => reject(new Error(`serve-web exited with ${code}`)));
  });
}

export async function launch() {
  // A fresh profile that lets one page save several files, as a person
  // saving each of several encoded files would allow.
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  fs.mkdirSync(path.join(profile, 'Default'));
  fs.writeFileSync(path.join(profile, 'Default', 'Preferences'),
    JSON.stringify({ profile: { default_content_setting_values: { automatic_downloads: 1 } } }));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  return puppeteer.launch({ executablePath: process.env.CHROMIUM || findOnPath('chromium'), headless: true, args: flags });
}

// A page of the site with its request and console logs and real downloads
// into a folder of its own.
export async function openPage(browser, site, log = { requests: [], console: [], errors: [] }) {
  const page = await browser.newPage();
  page.on('request', (r) => log.requests.push(r.url()));
  page.on('console', (m) => log.console.push(m.text()));
  page.on('pageerror', (e) => log.errors.push(String(e)));
  const downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  const finished = new Map();
  const waiting = new Map();
  cdp.on('Browser.downloadProgress', (e) => {
    if (e.state !== 'completed' && e.state !== 'canceled') return;
    finished.set(e.guid, e.state);
    waiting.get(e.guid)?.();
  });
  const begun = [];
  cdp.on('Browser.downloadWillBegin', (e) => begun.push(e));
  // Clicks `selector` and returns the downloaded file's name and bytes.
  page.download = async (selector) => {
    const before = begun.length;
    // A click in the page's own script: a headless page that paints no
    // frames would keep a pointer click waiting for the link to show.
    await page.$eval(selector, (a) => a.click());
    while (begun.length === before) await new Promise((r) => setTimeout(r, 20));
    const { guid, suggestedFilename } = begun[before];
    if (!finished.has(guid)) await new Promise((r) => waiting.set(guid, r));
    const state = finished.get(guid);
    const file = path.join(downloads, guid);
    return { name: suggestedFilename, state, bytes: state === 'completed' ? fs.readFileSync(file) : Buffer.alloc(0) };
  };
  page.downloadCount = () => begun.length;
  await page.goto(site.url, { waitUntil: 'load' });
  return { page, log };
}

export async function done(page) {
  return Number(await page.evaluate(() => document.body.dataset.done || 0));
}
export async function waitDone(page, before, timeout = 0) {
  await page.waitForFunction((n) => Number(document.body.dataset.done || 0) > n, { timeout, polling: 'mutation' }, before);
}
export async function message(page) {
  return page.$eval('#message', (p) => ({ text: p.textContent, kind: p.className }));
}

export async function encodeInPage(page, files, key, opts = {}) {
  await page.$eval('#encode-key', (el) => { el.value = ''; });
  await (await page.$('#encode-files')).uploadFile(...files);
  await page.waitForFunction((n) => document.getElementById('encode-chosen').textContent.split(', ').length === n, { polling: 'mutation' }, files.length);
  await page.type('#encode-key', key);
  const before = await done(page);
  page.clickedAt = process.hrtime.bigint(); // for a page that does not time its tasks
  await page.click('#encode-run');
  await waitDone(page, before, opts.timeout);
  return page.$$eval('#encode-results li', (items) => items.map((li) => ({
    ok: !li.classList.contains('error'), text: li.textContent, link: li.querySelector('a')?.download || null })));
}

export async function openInPage(page, file, key, opts = {}) {
  await page.$eval('#decode-key', (el) => { el.value = ''; });
  await (await page.$('#decode-file')).uploadFile(file);
  // (A page whose script did not run shows no file's name.)
  if (opts.chosenShown !== false) await page.waitForFunction((n) => document.getElementById('decode-chosen').textContent === n, { polling: 'mutation' }, path.basename(file));
  if (key) await page.type('#decode-key', key);
  const before = await done(page);
  page.clickedAt = process.hrtime.bigint(); // for a page that does not time its tasks
  await page.click('#decode-run');
  await waitDone(page, before, opts.timeout);
  return message(page);
}
