// SPDX-License-Identifier: BSD-2-Clause
// Browser tests of the web page, in a real headless Chromium: the page and
// the zeph program must agree byte for byte and field for field.
//
//   node run.mjs --zeph PATH --site DIR --site-test DIR --fixtures DIR
//                --work DIR [--shot PNG]
//
// The page's speed and memory are measured by bench.mjs, not here.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { useWork, serve, launch, openPage, done, waitDone, message, encodeInPage, openInPage } from './browser.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const work = fs.mkdtempSync(path.join(args.work || os.tmpdir(), 'zeph-web-'));
useWork(work);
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
    // As a person with a 1280x900 window sees it after opening the file.
    await page.setViewport({ width: 1280, height: 900 });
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
        const parts = [];
        w.onmessage = (e) => {
          if (e.data.type === 'output') parts.push(e.data.bytes);
          if (e.data.type === 'done') resolve({ result: e.data.result, blob: new Blob(parts) });
        };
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

  await linksStayLive(browser, site, sample, sampleZeph);
  await brokenModule(browser, sample, sampleZeph);
  await layout(browser, site, sample, sampleZeph, noFrames);
  await naming(browser, site, sample, sampleZeph);
}

// The files of the page's outputs that the program would write beside each
// input, the program run on copies of `source` under each name.
function programNames(dir, source, names, argv) {
  fs.mkdirSync(dir, { recursive: true });
  const files = names.map((n) => path.join(dir, n));
  const named = new Map();
  for (const f of files) {
    fs.copyFileSync(source, f);
    const before = new Set(fs.readdirSync(dir));
    const r = zeph(...argv, f);
    const made = fs.readdirSync(dir).filter((n) => !before.has(n));
    named.set(path.basename(f), r.code === 0 && made.length === 1 ? made[0] : `(the program made ${made.join(', ') || 'nothing'}: ${r.err.trim()})`);
  }
  return { files, named };
}

// The page's download names come from the program's own rule.
async function naming(browser, site, sample, sampleZeph) {
  const { page } = await openPage(browser, site);
  const enc = programNames(path.join(work, 'names-encode'), sample,
    ['LOUD.MP3', 'song.mp3', 'two.dots.mp3', 'no-ending', 'clip.mp2'], ['encode', '--quiet', '--kek', KEK]);
  const results = await encodeInPage(page, enc.files, KEK);
  for (const [i, f] of enc.files.entries()) {
    const name = path.basename(f);
    check(results[i]?.link === enc.named.get(name), `encode names ${name} as the program does: ${enc.named.get(name)}`, `page: ${results[i]?.link}`);
  }
  const dec = programNames(path.join(work, 'names-decode'), sampleZeph,
    ['clip.mp2.zeph', 'song.zeph', 'LOUD.MP3.zeph', 'SHOUT.ZEPH', 'two.dots.zeph'], ['decode', '--kek', KEK]);
  for (const f of dec.files) {
    const name = path.basename(f);
    await openInPage(page, f, KEK);
    const link = await page.$eval('#decode-download', (a) => a.download);
    check(link === dec.named.get(name), `decode names ${name} as the program does: ${dec.named.get(name)}`, `page: ${link}`);
  }
  await page.close();
}

// A link the page shows is a link that works: a job revokes only the
// outputs it takes off the page.
async function linksStayLive(browser, site, sample, sampleZeph) {
  const { page } = await openPage(browser, site);
  const clear = fs.readFileSync(sample);
  await encodeInPage(page, [sample], KEK);
  await openInPage(page, sampleZeph, KEK);
  const encoded = await page.download('#encode-results li:nth-child(1) a');
  let back = null;
  if (encoded.state === 'completed') {
    const z = path.join(work, 'live.zeph');
    fs.writeFileSync(z, encoded.bytes);
    back = zeph('decode', '--kek', KEK, '-c', z).out;
  }
  check(encoded.state === 'completed' && back !== null && back.equals(clear),
    'an encoded file\'s link still downloads the file after a job in the other section', `download ${encoded.state}`);
  await encodeInPage(page, [sample], KEK);
  const decoded = await page.download('#decode-download');
  check(decoded.state === 'completed' && decoded.bytes.equals(clear),
    'a decoded file\'s link still downloads the MP3 after an encode job', `download ${decoded.state}`);
  const player = await page.$eval('#player', (a) => new Promise((resolve) => {
    a.load();
    a.addEventListener('loadedmetadata', () => resolve('loaded'), { once: true });
    a.addEventListener('error', () => resolve(`media error ${a.error?.code}`), { once: true });
  }));
  check(player === 'loaded', 'the player still loads its MP3 after an encode job', player);
  await page.close();
}

// The page where its module cannot run: the job ends with what went wrong,
// the buttons work again and the key is gone.
async function brokenModule(browser, sample, sampleZeph) {
  const copy = (name, change) => {
    const dir = path.join(work, name);
    fs.cpSync(args.site, dir, { recursive: true });
    change(dir);
    return dir;
  };
  const badWasm = copy('site-bad-wasm', (d) => fs.writeFileSync(path.join(d, 'zeph.wasm'), 'not a module\n'));
  const noGlue = copy('site-no-glue', (d) => fs.rmSync(path.join(d, 'zeph.mjs')));
  const served = async (dir) => {
    const s = await serve(dir);
    servers.push(s.child);
    return s;
  };
  const cases = [
    { what: 'a WebAssembly module that does not load', site: await served(badWasm), want: /nothing was done: its WebAssembly module did not load/ },
    { what: 'a worker whose module is missing', site: await served(noGlue), want: /nothing was done: its worker did not load/ },
    { what: 'the page opened as a file', site: { url: new URL(`file://${path.resolve(args.site, 'index.html')}`).href }, want: /nothing was done: the page was opened as a file/i, scriptless: true },
  ];
  for (const c of cases) {
    const { page } = await openPage(browser, c.site);
    for (const job of ['encode', 'open']) {
      let m;
      try {
        m = job === 'encode'
          ? ((await encodeInPage(page, [sample], KEK, { timeout: 30000 })), await message(page))
          : await openInPage(page, sampleZeph, KEK, { timeout: 30000, chosenShown: !c.scriptless });
      } catch (e) {
        m = { kind: 'hang', text: `${await message(page).then((x) => x.text)} (${e.message.split('\n')[0]})` };
      }
      const state = await page.evaluate(() => ({
        enabled: !document.getElementById('encode-run').disabled && !document.getElementById('decode-run').disabled,
        keys: document.getElementById('encode-key').value + document.getElementById('decode-key').value,
      }));
      check(m.kind === 'error' && c.want.test(m.text), `${c.what}: ${job} says what failed`, m.text);
      check(state.enabled && state.keys === '', `${c.what}: after ${job} the buttons work and the key is cleared`, JSON.stringify(state));
    }
    await page.close();
  }
}

// The page as it looks in a 1280x900 window: what a job gives is in view,
// the field list waits behind a toggle, the keyboard's place shows.
async function layout(browser, site, sample, sampleZeph, noFrames) {
  const { page } = await openPage(browser, site);
  await page.setViewport({ width: 1280, height: 900 });
  const inView = (sel) => page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
  });
  await openInPage(page, sampleZeph, KEK);
  for (const sel of ['#message', '#player', '#decode-download'])
    check(await inView(sel), `a file opened in a 1280x900 window: ${sel} is in view`);
  const closed = await page.evaluate(() => document.getElementById('details')?.open === false && !document.getElementById('info').checkVisibility());
  check(closed, 'the list of every field stays behind a closed details toggle');
  // A file without a Xing/Info frame: its infoFrame is null in the JSON.
  await openInPage(page, path.join(args.fixtures, 'ffmpeg-l3.mp3'), '');
  const shown = await page.evaluate(() => [...document.querySelectorAll('#info dd')].map((d) => [d.dataset.field, d.textContent]));
  const infoFrame = shown.find(([f]) => f === 'frames.infoFrame');
  check(shown.length > 0 && !shown.some(([, t]) => t === 'null') && infoFrame?.[1] === 'none',
    'the list of fields shows no "null" (a missing info frame is "none")', JSON.stringify(infoFrame));
  await openInPage(page, sampleZeph, WRONG);
  check(await inView('#message'), 'a wrong key in a 1280x900 window: the message is in view');
  await encodeInPage(page, [noFrames], KEK);
  check(await inView('#encode-results li'), 'a refused encode in a 1280x900 window: its result is in view');

  for (const picker of ['encode-files', 'decode-file']) {
    await page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
    let at = '';
    for (let i = 0; i < 20 && at !== picker; ++i) {
      await page.keyboard.press('Tab');
      at = await page.evaluate(() => document.activeElement?.id || '');
    }
    const ring = await page.$eval(`#${picker}`, (input) => {
      const s = getComputedStyle(input.closest('label'));
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    check(at === picker && ring.style !== 'none' && ring.width >= 1, `the ${picker} picker shows keyboard focus`, JSON.stringify({ at, ring }));
  }
  await page.close();

  // Refused before it starts: the key goes all the same.
  const refusals = [
    { what: 'encode with no file chosen', field: 'encode-key', button: 'encode-run', key: KEK, want: /Choose one or more MP3 files/ },
    { what: 'encode with a short key', field: 'encode-key', button: 'encode-run', pick: ['#encode-files', sample], key: '12345', want: /ten hexadecimal digits/ },
    { what: 'open with no file chosen', field: 'decode-key', button: 'decode-run', key: KEK, want: /Choose a .zeph file/ },
    { what: 'open with a key that is not hex', field: 'decode-key', button: 'decode-run', pick: ['#decode-file', sampleZeph], key: '01234567XY', want: /ten hexadecimal digits/ },
  ];
  for (const r of refusals) {
    const { page: p } = await openPage(browser, site);
    if (r.pick) await (await p.$(r.pick[0])).uploadFile(r.pick[1]);
    await p.type(`#${r.field}`, r.key);
    await p.click(`#${r.button}`);
    const m = await message(p);
    const left = await p.$eval(`#${r.field}`, (el) => el.value);
    check(m.kind === 'error' && r.want.test(m.text) && left === '', `${r.what}: refused with a message and the key cleared`, `${m.text} / key field "${left}"`);
    await p.close();
  }
}

const servers = [];
let browser;
try {
  const site = await serve(args.site);
  servers.push(site.child);
  browser = await launch();
  const testSite = await serve(args['site-test']);
  servers.push(testSite.child);
  await tests(browser, site, testSite);
} catch (e) {
  ++failures;
  console.log(`FAIL ${e.stack || e}${e.cause ? `\n     cause: ${e.cause.stack || e.cause}` : ""}`);
} finally {
  if (browser) await browser.close();
  for (const s of servers) s.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? 'web tests: all passed' : `web tests: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
