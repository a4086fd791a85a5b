// SPDX-License-Identifier: BSD-2-Clause
// The web page's speed and memory on one large MP3, against the native
// program on the same machine: a benchmark to run by hand (or from the
// bench stage), never a pass/fail test.
//
//   node bench.mjs --zeph PATH --site DIR --mp3 FILE [--work DIR] [--runs N]
//
// Times are what a person waits: from the click to the page's answer, as
// the page measures it (for open: the file's details and its decoding,
// which run side by side in two workers).
// The program's are whole processes writing to files. Memory is the
// resident set of Chromium's processes (/proc/PID/statm, cheap to read),
// sampled every 20 ms in runs of their own (the timed runs are not
// sampled), each on a fresh page: the peak above what the browser held
// with that page at rest (loaded, its modules ready), for the tab
// (its renderer, which runs the page and its worker) and for the whole
// browser (which also holds the Blobs of the outputs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { useWork, serve, launch, openPage, encodeInPage, openInPage } from './browser.mjs';

const args = { runs: '3' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const work = fs.mkdtempSync(path.join(args.work || os.tmpdir(), 'zeph-bench-'));
useWork(work);
const KEK = '0123456789';
const runs = Number(args.runs);

function zeph(...argv) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(args.zeph, argv, { encoding: 'buffer' });
  if (r.status !== 0) throw new Error(`zeph ${argv.join(' ')}: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// Chromium's processes: the browser's and all below it, each with its PSS.
function processes(root) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  const all = [];
  for (let todo = [root]; todo.length > 0;) {
    const pid = todo.pop();
    all.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return all.map((pid) => {
    try {
      const renderer = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
      return { pid, renderer };
    } catch {
      return null;
    }
  }).filter(Boolean);
}

const PAGE = 4096;
function resident(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE;
  } catch {
    return 0;
  }
}

// Memory of the tab (renderers) and the browser as a whole, now.
function memory(procs) {
  let tab = 0;
  let browser = 0;
  for (const p of procs) {
    const bytes = resident(p.pid);
    browser += bytes;
    if (p.renderer) tab += bytes;
  }
  return { tab, browser };
}

// Runs `job` with memory sampled meanwhile; its time and the peaks above rest.
async function measured(root, job, sample) {
  await new Promise((r) => setTimeout(r, 500)); // let the last job's garbage go
  const procs = processes(root);
  const rest = memory(procs);
  const peak = { ...rest };
  const timer = setInterval(() => {
    if (!sample) return;
    const now = memory(procs);
    peak.tab = Math.max(peak.tab, now.tab);
    peak.browser = Math.max(peak.browser, now.browser);
  }, 20);
  const ms = await job();
  clearInterval(timer);
  const now = memory(procs);
  return {
    ms,
    tab: Math.max(peak.tab, now.tab) - rest.tab,
    browser: Math.max(peak.browser, now.browser) - rest.browser,
  };
}

// The page's own measure of its last task: from the click to its answer.
// (An older page that does not: from the click to its answer, seen here.)
async function taskMs(page) {
  const ms = await page.evaluate(() => Number(document.body.dataset.lastTaskMs));
  return Number.isNaN(ms) ? Number(process.hrtime.bigint() - page.clickedAt) / 1e6 : ms;
}
const best = (xs) => Math.min(...xs);
const servers = [];
let browser;
try {
  const file = args.mp3;
  const size = fs.statSync(file).size;
  const z = path.join(work, 'bench.zeph');
  const back = path.join(work, 'bench.back.mp3');
  const native = { encode: [], decode: [], info: [] };
  for (let i = 0; i < runs; ++i) {
    native.encode.push(zeph('encode', '--quiet', '--force', '--kek', KEK, '-o', z, file));
    native.decode.push(zeph('decode', '--force', '--kek', KEK, '-o', back, z));
    native.info.push(zeph('info', '--json', '--kek', KEK, z));
  }
  fs.rmSync(back);

  const site = await serve(args.site);
  servers.push(site.child);
  browser = await launch();
  const root = browser.process().pid;
  const jobs = {
    encode: async (page) => {
      const r = await encodeInPage(page, [file], KEK);
      if (!r[0].ok) throw new Error(r[0].text);
      return taskMs(page);
    },
    open: async (page) => {
      const m = await openInPage(page, z, KEK);
      // (A file over the page's playback limit is decoded with a warning.)
      if (m.kind !== 'ok' && !/: decoded;/.test(m.text)) throw new Error(m.text);
      return taskMs(page);
    },
  };
  // Timed: one page, the jobs in turn.
  const inPage = { encode: [], open: [] };
  const { page } = await openPage(browser, site);
  for (let i = 0; i < runs; ++i)
    for (const job of ['encode', 'open']) inPage[job].push(await measured(root, () => jobs[job](page), false));
  await page.close();
  // Sampled: each job on a fresh page at rest (its module loaded, no
  // output held yet).
  const memoryRuns = { encode: [], open: [] };
  for (let i = 0; i < runs; ++i) {
    for (const job of ['encode', 'open']) {
      const { page: fresh } = await openPage(browser, site);
      await new Promise((r) => setTimeout(r, 1000));
      memoryRuns[job].push(await measured(root, () => jobs[job](fresh), true));
      await fresh.close();
    }
  }

  const mb = size / 1e6;
  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  const rate = (ms) => `${(mb / (ms / 1000)).toFixed(0)} MB/s`;
  const times = (xs) => xs.map((x) => x.ms);
  const nOpen = best(native.info) + best(native.decode);
  console.log(`file: ${path.basename(file)}, ${mb.toFixed(1)} MB; ${runs} timed and ${runs} sampled runs each: best time, largest memory`);
  console.log('');
  console.log('| job | native program | in the page | page / native |');
  console.log('|---|---|---|---|');
  const pe = best(times(inPage.encode));
  const po = best(times(inPage.open));
  console.log(`| encode (with its self-check) | ${s(best(native.encode))} (${rate(best(native.encode))}) | ${s(pe)} (${rate(pe)}) | ${(pe / best(native.encode)).toFixed(2)}x |`);
  console.log(`| open (details and decode side by side) against decode | ${s(best(native.decode))} (${rate(best(native.decode))}) | ${s(po)} (${rate(po)}) | ${(po / best(native.decode)).toFixed(2)}x |`);
  console.log(`| open against info --kek and decode one after the other | ${s(nOpen)} | ${s(po)} | ${(po / nOpen).toFixed(2)}x |`);
  console.log('');
  console.log('| job | tab peak above rest | browser peak above rest |');
  console.log('|---|---|---|');
  for (const job of ['encode', 'open']) {
    const tab = Math.max(...memoryRuns[job].map((x) => x.tab));
    const all = Math.max(...memoryRuns[job].map((x) => x.browser));
    console.log(`| ${job} | ${(tab / 1e6).toFixed(0)} MB (${(tab / size).toFixed(2)}x the file) | ${(all / 1e6).toFixed(0)} MB (${(all / size).toFixed(2)}x the file) |`);
  }
} finally {
  if (browser) await browser.close();
  for (const c of servers) c.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
