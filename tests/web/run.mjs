// SPDX-License-Identifier: BSD-2-Clause
// Browser tests of the web page, in a real headless Chromium: the page and
// the zeph program must agree byte for byte and field for field.
//
//   node run.mjs --zeph PATH --site DIR --site-test DIR --fixtures DIR
//                --work DIR [--shot PNG] [--bench MP3]
//
// --bench skips the tests and times in-page encode and decode of one file
// against the program (a benchmark, never a pass/fail test).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import puppeteer from 'puppeteer-core';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '../..');
const work = fs.mkdtempSync(path.join(args.work || os.tmpdir(), 'zeph-web-'));
const KEK = '0123456789';
const WRONG = 'ABCDEF0123';

let failures = 0;
function check(ok, what, detail = '') {
  if (ok) console.log(`ok   ${what}`);
  else {
    ++failures;
    console.log(`FAIL ${what}${detail ? `\n     ${detail}` : ''}`);
  }
}

function zeph(...argv) {
  const r = spawnSync(args.zeph, argv, { encoding: 'buffer' });
  return { code: r.status, out: r.stdout, err: r.stderr.toString() };
}

// What the program said about its input, without "zeph: FILE: ".
function said(stderr) {
  return stderr.trim().replace(/^zeph: (warning: )?[^:]*: /, '');
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    if (dir && fs.existsSync(p)) return p;
  }
  throw new Error(`${name} not found on PATH`);
}

// scripts/serve-web on a free port; resolves to its address.
function serve(dir) {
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

async function launch() {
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
async function openPage(browser, site, log = { requests: [], console: [], errors: [] }) {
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
    return { name: suggestedFilename, bytes: fs.readFileSync(path.join(downloads, guid)) };
  };
  page.downloadCount = () => begun.length;
  await page.goto(site.url, { waitUntil: 'load' });
  return { page, log };
}

async function done(page) {
  return Number(await page.evaluate(() => document.body.dataset.done || 0));
}
async function waitDone(page, before) {
  await page.waitForFunction((n) => Number(document.body.dataset.done || 0) > n, { timeout: 0, polling: 'mutation' }, before);
}
async function message(page) {
  return page.$eval('#message', (p) => ({ text: p.textContent, kind: p.className }));
}

async function encodeInPage(page, files, key) {
  await page.$eval('#encode-key', (el) => { el.value = ''; });
  await (await page.$('#encode-files')).uploadFile(...files);
  await page.waitForFunction((n) => document.getElementById('encode-chosen').textContent.split(', ').length === n, { polling: 'mutation' }, files.length);
  await page.type('#encode-key', key);
  const before = await done(page);
  await page.click('#encode-run');
  await waitDone(page, before);
  return page.$$eval('#encode-results li', (items) => items.map((li) => ({
    ok: !li.classList.contains('error'), text: li.textContent, link: li.querySelector('a')?.download || null })));
}

async function openInPage(page, file, key) {
  await page.$eval('#decode-key', (el) => { el.value = ''; });
  await (await page.$('#decode-file')).uploadFile(file);
  await page.waitForFunction((n) => document.getElementById('decode-chosen').textContent === n, { polling: 'mutation' }, path.basename(file));
  if (key) await page.type('#decode-key', key);
  const before = await done(page);
  await page.click('#decode-run');
  await waitDone(page, before);
  return message(page);
}

async function pageInfo(page) {
  return page.$$eval('#info dd[data-field]', (dds) => Object.fromEntries(dds.map((d) => [d.dataset.field, JSON.parse(d.dataset.value)])));
}

function flatten(value, prefix = '', out = {}) {
  for (const [k, v] of Object.entries(value)) {
    const name = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) flatten(v, name, out);
    else out[name] = v;
  }
  return out;
}

function sameInfo(program, page) {
  const want = flatten(program);
  delete want.file;
  const diffs = [];
  for (const k of new Set([...Object.keys(want), ...Object.keys(page)]))
    if (JSON.stringify(want[k]) !== JSON.stringify(page[k])) diffs.push(`${k}: program ${JSON.stringify(want[k])}, page ${JSON.stringify(page[k])}`);
  return diffs;
}

async function downloadLinkShown(page) {
  return page.$eval('#decode-download', (a) => !a.hidden && a.hasAttribute('href'));
}

async function tests(browser, site, testSite) {
  const inFolder = (dir, keep) => fs.readdirSync(dir).filter(keep).sort().map((f) => path.join(dir, f));
  // The MP3 fixtures, then what players make of other streams and the files
  // encode refuses: the page refuses the same ones with the same words.
  const fixtures = [
    ...inFolder(args.fixtures, (f) => f.endsWith('.mp3')),
    ...inFolder(path.join(args.fixtures, 'players'), () => true),
    ...inFolder(path.join(args.fixtures, 'refused'), () => true),
  ];
  // Chromium lets one page save ten files at most; each batch of files gets
  // a page of its own.
  const log = { requests: [], console: [], errors: [] };
  let page = (await openPage(browser, site, log)).page;
  const freshPage = async () => {
    await page.close();
    page = (await openPage(browser, site, log)).page;
  };
  check(log.errors.length === 0, 'the page loads without script errors', log.errors.join('; '));

  // Encode in the page, decode with the program.
  const programEncoded = new Map();
  programEncoded.refusal = new Map();
  for (const f of fixtures) {
    const out = path.join(work, path.basename(f, '.mp3') + '.program.zeph');
    const r = zeph('encode', '--quiet', '--kek', KEK, '-o', out, f);
    programEncoded.set(f, r.code === 0 ? out : null);
    programEncoded.refusal.set(f, said(r.err));
    if (r.code !== 0) console.log(`     (the program refuses ${path.basename(f)}: ${r.err.trim()})`);
  }
  const BATCH = 5;
  let results = [];
  for (const [i, f] of fixtures.entries()) {
    const name = path.basename(f);
    if (i % BATCH === 0) {
      if (i > 0) await freshPage();
      const batch = fixtures.slice(i, i + BATCH);
      results = await encodeInPage(page, batch, KEK);
      check(results.length === batch.length, `the page lists one result per MP3 file (${batch.length} files)`);
      check(await page.$eval('#encode-key', (el) => el.value === ''), 'the key field is empty after encoding');
    }
    const result = results[i % BATCH];
    if (!programEncoded.get(f)) {
      const said = programEncoded.refusal.get(f);
      check(!result.ok && !result.link && result.text.includes(said),
        `${name}: the page refuses it too, with the program's words and no download`, `${result.text} / ${said}`);
      continue;
    }
    if (!result.ok) { check(false, `${name}: encoded in the page`, result.text); continue; }
    const { name: saved, bytes } = await page.download(`#encode-results li:nth-child(${(i % BATCH) + 1}) a`);
    check(saved === name.replace(/\.mp3$/, '.zeph'), `${name}: download named ${saved}`);
    const zfile = path.join(work, name + '.page.zeph');
    fs.writeFileSync(zfile, bytes);
    const back = path.join(work, name + '.page.back.mp3');
    const r = zeph('decode', '--kek', KEK, '-o', back, zfile);
    check(r.code === 0 && fs.readFileSync(back).equals(fs.readFileSync(f)),
      `${name}: encoded in the page, decoded by the program, byte-exact`, r.err);
  }

  // Encode with the program, decode and describe in the page.
  for (const f of fixtures) {
    const name = path.basename(f);
    await freshPage();
    const plain = zeph('info', '--json', f);
    const shown = await openInPage(page, f, '');
    if (plain.code !== 0) {
      check(shown.kind === 'error' && shown.text.includes(said(plain.err)),
        `${name}: info refused in the page as by the program`, `${shown.text} / ${said(plain.err)}`);
    } else {
      const d1 = sameInfo(JSON.parse(plain.out.toString()), await pageInfo(page));
      check(d1.length === 0, `${name}: info of the plain file equals zeph info --json`, d1.join('; '));
    }
    const z = programEncoded.get(f);
    if (!z) continue;
    const info = JSON.parse(zeph('info', '--json', '--kek', KEK, z).out.toString());
    const m = await openInPage(page, z, KEK);
    const d2 = sameInfo(info, await pageInfo(page));
    check(d2.length === 0, `${name}: info of the Zeph file (key right) equals zeph info --json`, d2.join('; '));
    const decoded = zeph('decode', '--force', '--kek', KEK, '-o', path.join(work, 'decoded.mp3'), z);
    if (decoded.err.includes('warning:'))
      check(m.kind === 'warning' && m.text.includes(said(decoded.err)), `${name}: decoded in the page with the program's warning`, `${m.text} / ${said(decoded.err)}`);
    else check(m.kind === 'ok', `${name}: decoded in the page`, m.text);
    const { bytes } = await page.download('#decode-download');
    check(bytes.equals(fs.readFileSync(f)), `${name}: encoded by the program, decoded in the page, byte-exact`);
    check(await page.$eval('#decode-key', (el) => el.value === ''), `${name}: the key field is empty after decoding`);
  }

  // Playback of a deciphered fixture: to its end, with the program's duration.
  await freshPage();
  const sample = fixtures.find((f) => f.endsWith('sample.mp3'));
  const sampleZeph = programEncoded.get(sample);
  const expect = JSON.parse(zeph('info', '--json', sampleZeph).out.toString()).durationSeconds;
  await openInPage(page, sampleZeph, KEK);
  const played = await page.evaluate(async () => {
    const a = document.getElementById('player');
    if (a.readyState < 1) await new Promise((r) => a.addEventListener('loadedmetadata', r, { once: true }));
    a.playbackRate = 4;
    const ended = new Promise((r) => a.addEventListener('ended', r, { once: true }));
    await a.play();
    await ended;
    return { duration: a.duration, ended: a.ended, error: a.error ? a.error.code : null, src: a.src.slice(0, 5) };
  });
  check(played.ended && played.error === null && played.src === 'blob:', 'playback reaches its end with no media error', JSON.stringify(played));
  check(Math.abs(played.duration - expect) <= Math.max(0.1, expect * 0.02),
    `playback duration ${played.duration.toFixed(3)} s matches the program's ${expect} s`);
  if (args.shot) {
    await page.screenshot({ path: args.shot, fullPage: true });
    console.log(`     screenshot: ${args.shot}`);
  }

  // Bad inputs: a message in words, nothing to play and no download.
  const v3 = path.join(work, 'v3.zeph');
  const wrapped = zeph('wrap-key', '--kek', KEK).out.toString().trim();
  zeph('encode', '--quiet', '--wrapped-key', wrapped, '-o', v3, sample);
  const noFrames = path.join(work, 'notes.mp3');
  fs.writeFileSync(noFrames, 'These are notes about a song, not a song.\n'.repeat(100));
  const bad = [
    { what: 'a wrong key', file: sampleZeph, key: WRONG, want: /wrong key/ },
    { what: 'not a Zeph file', file: sample, key: KEK, want: /not a Zeph file/ },
    { what: 'a version-3 file', file: v3, key: KEK, want: /version-3.*MasterKey.*zeph decode --wrapped-key/s },
  ];
  for (const b of bad) {
    const downloadsBefore = page.downloadCount();
    const played0 = await page.evaluate(() => { window.zephPlays = 0; document.getElementById('player').addEventListener('play', () => ++window.zephPlays); return 0; });
    const m = await openInPage(page, b.file, b.key);
    const src = await page.$eval('#player', (a) => a.getAttribute('src'));
    check(m.kind === 'error' && b.want.test(m.text), `${b.what}: refused with a message`, m.text);
    check(src === null && !(await downloadLinkShown(page)) && page.downloadCount() === downloadsBefore && played0 === (await page.evaluate(() => window.zephPlays)),
      `${b.what}: nothing to play and no download`);
  }
  const nf = await encodeInPage(page, [noFrames], KEK);
  check(nf.length === 1 && !nf[0].ok && /no MPEG audio frames/.test(nf[0].text) && !nf[0].link,
    'a file with no MPEG audio frames: refused with a message, no download', nf[0]?.text);
  await page.$eval('#encode-key', (el) => { el.value = ''; });
  await page.type('#encode-key', '12345');
  await page.click('#encode-run');
  const short = await message(page);
  check(short.kind === 'error' && /ten hexadecimal digits/.test(short.text), 'a short key: refused with a message', short.text);
  await page.$eval('#encode-key', (el) => { el.value = ''; });

  // Keys never leave the page.
  const keysSeen = [KEK, WRONG].filter((k) => page.url().includes(k) || log.console.some((c) => c.includes(k)));
  const storage = await page.evaluate(() => localStorage.length + sessionStorage.length);
  check(keysSeen.length === 0 && storage === 0, 'no key in the URL or the console, nothing in storage');
  // Only the page's own files were asked for.
  const origin = new URL(site.url).origin;
  const foreign = log.requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('blob:') && !u.startsWith('data:'));
  check(foreign.length === 0, 'no request beyond the page\'s own files', foreign.join(' '));
  check(log.requests.some((u) => u.endsWith('/zeph.wasm')), 'the request log includes the worker\'s requests (zeph.wasm)');
  check(log.errors.length === 0, 'no script errors', log.errors.join('; '));
  await page.close();

  // The test build's seam: with the ContentKey of the program's file, the
  // page makes that very file, byte for byte.
  const t = await openPage(browser, testSite);
  for (const f of fixtures) {
    const z = programEncoded.get(f);
    if (!z) continue;
    const program = fs.readFileSync(z);
    const made = await t.page.evaluate(async (mp3, header, kek) => {
      const w = new Worker('worker.js', { type: 'module' });
      const ask = (request) => new Promise((resolve) => {
        w.onmessage = (e) => { if (e.data.type === 'done') resolve(e.data); };
        w.postMessage(request);
      });
      const bytes = Uint8Array.from(atob(mp3), (c) => c.charCodeAt(0));
      const seam = await ask({ op: 'testReuseContentKey', header: Uint8Array.from(header), key: kek });
      if (!seam.result.ok) return { error: 'seam refused' };
      const { result, blob } = await ask({ op: 'encode', file: new File([bytes], 'in.mp3'), key: kek });
      w.terminate();
      if (!result.ok) return { error: result.message };
      const out = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (const b of out) s += String.fromCharCode(b);
      return { data: btoa(s) };
    }, fs.readFileSync(f).toString('base64'), [...program.subarray(0, 26)], KEK);
    const same = made.data !== undefined && Buffer.from(made.data, 'base64').equals(program);
    check(same, `${path.basename(f)}: with the program's ContentKey the page's file equals the program's byte for byte`, made.error || '');
  }
  await t.page.close();
}

async function bench(browser, site, file) {
  const { page } = await openPage(browser, site);
  const best = (runs) => Math.min(...runs);
  const native = (argv) => {
    const times = [];
    for (let i = 0; i < 3; ++i) {
      const t0 = process.hrtime.bigint();
      const r = zeph(...argv);
      if (r.code !== 0) throw new Error(r.err);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    return best(times);
  };
  const z = path.join(work, 'bench.zeph');
  const back = path.join(work, 'bench.back.mp3');
  const nEnc = native(['encode', '--quiet', '--force', '--kek', KEK, '-o', z, file]);
  const nDec = native(['decode', '--force', '--kek', KEK, '-o', back, z]);
  const pEnc = [], pDec = [];
  for (let i = 0; i < 3; ++i) {
    const r = await encodeInPage(page, [file], KEK);
    if (!r[0].ok) throw new Error(r[0].text);
    pEnc.push(Number(await page.evaluate(() => document.body.dataset.lastJobMs)));
    await openInPage(page, z, KEK);
    pDec.push(Number(await page.evaluate(() => document.body.dataset.lastJobMs)));
  }
  const mb = fs.statSync(file).size / 1e6;
  const row = (what, n, p) => `| ${what} | ${(mb / (n / 1000)).toFixed(0)} MB/s (${(n / 1000).toFixed(2)} s) | ${(mb / (p / 1000)).toFixed(0)} MB/s (${(p / 1000).toFixed(2)} s) | ${(p / n).toFixed(2)}x |`;
  console.log(`file: ${path.basename(file)}, ${mb.toFixed(1)} MB; best of 3 each`);
  console.log('| job | native program | in the page | page / native |');
  console.log('|---|---|---|---|');
  console.log(row('encode (with its self-check)', nEnc, best(pEnc)));
  console.log(row('decode', nDec, best(pDec)));
  await page.close();
}

const servers = [];
let browser;
try {
  const site = await serve(args.site);
  servers.push(site.child);
  browser = await launch();
  if (args.bench) {
    await bench(browser, site, args.bench);
  } else {
    const testSite = await serve(args['site-test']);
    servers.push(testSite.child);
    await tests(browser, site, testSite);
  }
} catch (e) {
  ++failures;
  console.log(`FAIL ${e.stack || e}${e.cause ? `\n     cause: ${e.cause.stack || e.cause}` : ""}`);
} finally {
  if (browser) await browser.close();
  for (const s of servers) s.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
if (!args.bench) console.log(failures === 0 ? 'web tests: all passed' : `web tests: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
