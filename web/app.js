// SPDX-License-Identifier: BSD-2-Clause
// The page: hands files and keys to its workers (worker.js), which run the
// project's own code compiled to WebAssembly, and shows what comes back.
// Keys go only to the workers: never into the URL, storage or the console,
// and their fields are emptied when a job is done or refused.

const PLAY_LIMIT = 512 << 20; // largest Zeph file played in the page (its clear MP3 is held in memory)

const $ = (id) => document.getElementById(id);
let busy = false;
// Each section's object URLs: a job revokes its own section's, whose links
// it takes away, and never the other section's, which stay on the page.
const urls = { encode: [], decode: [] };
let tasksDone = 0; // counted on <body data-done>, with the last task's and job's times, for tests and benchmarks

// Two workers, each with a module of its own: opening a file with its key
// reads the file's details in one while the other decodes it, side by
// side. What went wrong with them: a page opened as a file (the browser
// runs no module worker from a file:// URL), a worker script or a
// WebAssembly module that did not load. A job then ends at once with that
// reason instead of waiting for ever.
const lanes = [];
let workerFailure = '';

function failed() {
  return { result: { ok: false, error: 'moduleLoad', message: workerFailure }, blob: null };
}

function workerFailed(why) {
  workerFailure = workerFailure || why;
  for (const lane of lanes) {
    const settle = lane.pending;
    lane.pending = null;
    settle?.(failed());
  }
}

function startWorkers() {
  if (location.protocol === 'file:') {
    workerFailed('the page was opened as a file (file://); browsers run its WebAssembly module only on a page served over http:// or https://');
    return;
  }
  for (let i = 0; i < 2; ++i) {
    let worker;
    try {
      worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
    } catch (e) {
      workerFailed(`its worker could not be started (${e.message || e})`);
      return;
    }
    worker.addEventListener('error', (e) => {
      e.preventDefault();
      workerFailed(`its worker did not load${e.message ? ` (${e.message})` : ''}`);
    });
    worker.addEventListener('messageerror', () => workerFailed('a message from its worker could not be read'));
    lanes.push({ worker, pending: null });
  }
}

// The progress bar over the jobs of one task, each job's share its file.
function progressOf(label, jobs) {
  const shares = Array.from({ length: jobs }, () => ({ done: 0, total: 0 }));
  // Quiet once the task has said its last word.
  const update = (job, done, total) => {
    if (update.quiet) return;
    shares[job] = { done, total };
    const sum = shares.reduce((t, x) => ({ done: t.done + x.done, total: t.total + x.total }), { done: 0, total: 0 });
    const bar = $('progress');
    bar.hidden = false;
    bar.value = sum.total > 0 ? Math.min(100, (100 * sum.done) / sum.total) : 100;
    say(`${label} ${Math.floor(bar.value)}%`);
  };
  return update;
}

// One job in the worker of lane `lane`; its progress goes to `progress`
// as its job number `job`.
function runJob(request, progress, lane = 0, job = 0) {
  return new Promise((resolve) => {
    const l = lanes[lane];
    if (workerFailure || !l) {
      resolve(failed());
      return;
    }
    l.pending = resolve;
    // The output as the worker hands it over, put into Blob parts here
    // while the worker goes on.
    const parts = [];
    l.worker.onmessage = (event) => {
      const m = event.data;
      if (m.type === 'output') {
        parts.push(new Blob([m.bytes]));
      } else if (m.type === 'progress') {
        progress(job, m.done, m.total);
      } else if (m.type === 'done') {
        document.body.dataset.lastJobMs = String(m.result.milliseconds);
        if (m.result.error === 'moduleLoad') {
          // Emscripten's words, without its hint for a debug build.
          const why = m.result.message.replace(/^Aborted\((.*)\)\. Build with .*$/s, '$1');
          workerFailure = workerFailure || `its WebAssembly module did not load (${why})`;
          m.result.message = workerFailure;
        }
        l.pending = null;
        resolve({ result: m.result, blob: m.result.ok ? new Blob(parts) : null });
      }
    };
    l.worker.postMessage(request);
  });
}

function say(text, kind = '') {
  const p = $('message');
  p.textContent = text;
  p.className = kind;
}

function forgetUrls(section) {
  for (const u of urls[section]) URL.revokeObjectURL(u);
  urls[section] = [];
}

function blobUrl(section, blob, type) {
  const u = URL.createObjectURL(new Blob([blob], { type }));
  urls[section].push(u);
  return u;
}

// The status line and its bar stand right under the form of the job at
// hand, where the eye is after a click.
function statusTo(section) {
  $(`${section}-form`).after($('status'));
}

// What is worth seeing after a job, brought into the window if it is not.
function bringIntoView(element) {
  element.scrollIntoView({ block: 'nearest' });
}

function keyProblem(key, optional) {
  if (key === '' && optional) return '';
  if (!/^[0-9A-Fa-f]{10}$/.test(key)) return 'The key must be exactly ten hexadecimal digits (0-9, A-F).';
  return '';
}

// Words for what the module refused, as the program says it, for `name`.
function failureText(name, result) {
  if (result.error === 'moduleLoad')
    return `${name}: nothing was done: ${result.message}. Reload the page from its web address, or use the zeph program.`;
  if (result.error === 'version3') return `${name}: ${result.message}`;
  if (result.error === 'wrongKey') return `${name}: wrong key. This key does not open the file; nothing was decoded.`;
  if (result.error === 'notZeph') return `${name}: not a Zeph file (it does not begin with the Zeph header).`;
  // The host names what the file is ("a RIFF/WAVE file, not MPEG audio").
  if (result.error === 'noFrames') return `${name}: ${result.message}; there is nothing to protect.`;
  return `${name}: ${result.message}`;
}

let taskStarted = 0;

function setBusy(on) {
  busy = on;
  for (const id of ['encode-run', 'decode-run']) $(id).disabled = on;
  if (on) {
    taskStarted = performance.now();
  } else {
    $('progress').hidden = true;
    document.body.dataset.lastTaskMs = String(performance.now() - taskStarted);
    document.body.dataset.done = String(++tasksDone);
  }
}

// A job refused before it starts: its key goes as after any job.
function refuse(keyField, text) {
  keyField.value = '';
  say(text, 'error');
  bringIntoView($('status'));
}

// --- Encoding ---------------------------------------------------------------

let encodeFiles = [];

function chooseEncodeFiles(files) {
  encodeFiles = [...files];
  $('encode-chosen').textContent = encodeFiles.length === 0 ? 'No file chosen.' : encodeFiles.map((f) => f.name).join(', ');
}

async function encodeAll() {
  const keyField = $('encode-key');
  const key = keyField.value.trim();
  const list = $('encode-results');
  statusTo('encode');
  if (encodeFiles.length === 0) return refuse(keyField, 'Choose one or more MP3 files first.');
  const problem = keyProblem(key, false);
  if (problem) return refuse(keyField, problem);
  // The last job's links go with their URLs.
  list.replaceChildren();
  forgetUrls('encode');
  setBusy(true);
  let failed = 0;
  let stopped = '';
  try {
    for (const [i, file] of encodeFiles.entries()) {
      const label = `Encoding ${file.name} (${i + 1} of ${encodeFiles.length})`;
      say(label);
      const { result, blob } = await runJob({ op: 'encode', file, key }, progressOf(label, 1));
      const item = document.createElement('li');
      if (result.ok) {
        const a = document.createElement('a');
        a.className = 'download';
        a.href = blobUrl('encode', blob, 'application/octet-stream');
        a.download = result.outputName;
        a.textContent = a.download;
        item.append(a, ` (${result.frames} frames enciphered)`);
        if (result.warning) item.append(document.createElement('br'), `warning: ${result.warning}`);
      } else {
        ++failed;
        item.className = 'error';
        item.textContent = failureText(file.name, result);
      }
      list.append(item);
      if (result.error === 'moduleLoad') {
        stopped = item.textContent;
        break;
      }
    }
  } finally {
    keyField.value = '';
    setBusy(false);
  }
  if (stopped) say(stopped, 'error');
  else if (failed === 0) say(`Done: ${encodeFiles.length} file(s) encoded. The key field has been cleared.`, 'ok');
  else say(`${failed} of ${encodeFiles.length} file(s) could not be encoded; see below.`, 'error');
  bringIntoView(list.childElementCount > 0 ? list : $('status'));
}

// --- Decoding and info ------------------------------------------------------

let decodeFile = null;

function chooseDecodeFile(files) {
  decodeFile = files.length > 0 ? files[0] : null;
  $('decode-chosen').textContent = decodeFile ? decodeFile.name : 'No file chosen.';
}

const LABELS = {
  zeph: 'Zeph file',
  version: 'version',
  hostTag: 'host tag',
  fileSize: 'file size (bytes)',
  id3v2TagSize: 'ID3v2 tag (bytes)',
  id3v1TagSize: 'ID3v1 tag (bytes)',
  stream: 'stream',
  'frames.total': 'frames',
  'frames.audio': 'audio frames',
  'frames.infoFrame': 'info frame',
  'frames.enciphered': 'frames enciphered',
  'frames.clear': 'frames in the clear',
  'frames.clearBeforeTag': 'clear: before a tag',
  'frames.clearBeforeJunk': 'clear: before padding or junk',
  'frames.audioEnciphered': 'audio frames enciphered',
  'frames.audioInAll': 'audio frames in all',
  infoFrameCount: 'frames the info frame names',
  infoFrameDisagrees: 'the info frame disagrees with the frames counted',
  encodeRefuses: 'encode refuses it',
  'frames.clearNotEncipherable': 'clear: not encipherable',
  'frames.mpeg1Layer3': 'MPEG-1 Layer III frames',
  'frames.mpeg2': 'MPEG-2 frames',
  'frames.mpeg25': 'MPEG-2.5 frames',
  'bitRate.min': 'lowest bit rate (bit/s)',
  'bitRate.max': 'highest bit rate (bit/s)',
  'bitRate.mean': 'mean bit rate (bit/s)',
  durationSeconds: 'duration (s)',
  durationFrom: 'duration from',
  schema: 'report schema',
  key: 'key',
};

// Every value `zeph info --json` reports, under its dotted name.
function flatten(value, prefix, out) {
  for (const [k, v] of Object.entries(value)) {
    const name = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) flatten(v, name, out);
    else out.push([name, v]);
  }
  return out;
}

// The few facts a person looks for first, above the player.
function summary(info) {
  const parts = [info.zeph ? `Zeph version ${info.version}` : 'not a Zeph file'];
  if (info.stream) parts.push(info.stream);
  if (typeof info.durationSeconds === 'number') parts.push(`${info.durationSeconds.toFixed(1)} s`);
  const mean = info.bitRate && info.bitRate.mean;
  if (typeof mean === 'number' && mean > 0) parts.push(`${Math.round(mean / 1000)} kbit/s`);
  if (info.key === 'right') parts.push('the key opens it');
  return parts.join(' \u00b7 ');
}

function showInfo(info) {
  $('summary').textContent = summary(info);
  const dl = $('info');
  dl.replaceChildren();
  const format = document.createElement('dt');
  format.textContent = 'format';
  const formatValue = document.createElement('dd');
  formatValue.textContent = info.zeph ? `Zeph version ${info.version}, host tag ${info.hostTag}` : 'not a Zeph file (frames as the encoder would find them)';
  dl.append(format, formatValue);
  for (const [name, v] of flatten(info, '', [])) {
    if (name === 'file') continue;
    const dt = document.createElement('dt');
    dt.textContent = LABELS[name] || name;
    const dd = document.createElement('dd');
    dd.dataset.field = name;
    dd.dataset.value = JSON.stringify(v);
    dd.textContent = typeof v === 'boolean' ? (v ? 'yes' : 'no') : v === null ? 'none' : String(v);
    if (name === 'key') dd.className = v === 'right' ? 'ok' : 'error';
    dl.append(dt, dd);
  }
}

function drawRates(rates) {
  const canvas = $('rates');
  const g = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  g.clearRect(0, 0, w, h);
  const known = rates.filter((r) => r !== null);
  if (known.length === 0) return;
  const top = Math.max(...known) * 1.1;
  g.strokeStyle = '#c9d0da';
  g.fillStyle = '#5b6575';
  g.font = '12px sans-serif';
  g.beginPath();
  g.moveTo(40, 10);
  g.lineTo(40, h - 10);
  g.lineTo(w, h - 10);
  g.stroke();
  g.fillText(String(Math.round(top)), 2, 20);
  g.fillText('0', 28, h - 10);
  g.strokeStyle = '#2456a6';
  g.lineWidth = 2;
  g.beginPath();
  let started = false;
  rates.forEach((r, i) => {
    if (r === null) return;
    const x = 40 + ((w - 44) * (i + 0.5)) / rates.length;
    const y = h - 10 - ((h - 20) * r) / top;
    if (started) g.lineTo(x, y);
    else g.moveTo(x, y);
    started = true;
  });
  g.stroke();
}

function resetDecodeOutput() {
  const player = $('player');
  player.pause();
  player.removeAttribute('src');
  player.load();
  player.hidden = true;
  const link = $('decode-download');
  link.hidden = true;
  link.removeAttribute('href');
  $('decode-out').hidden = true;
}

async function openFile() {
  const keyField = $('decode-key');
  const key = keyField.value.trim();
  statusTo('decode');
  if (!decodeFile) return refuse(keyField, 'Choose a .zeph file first.');
  const problem = keyProblem(key, true);
  if (problem) return refuse(keyField, problem);
  // The player lets go of its MP3 before that is revoked.
  resetDecodeOutput();
  forgetUrls('decode');
  const file = decodeFile;
  setBusy(true);
  let shown = $('status');
  let decoding = null;
  try {
    // With a key, the decoding runs beside the reading of the details and
    // counts only if they say the key opens the file.
    const progress = progressOf(key === '' ? `Reading ${file.name}` : `Reading and decoding ${file.name}`, key === '' ? 1 : 2);
    decoding = key === '' ? null : runJob({ op: 'decode', file, key }, progress, 1, 1);
    const info = (await runJob({ op: 'info', file, key, name: file.name }, progress)).result;
    if (!(info.ok && info.info.zeph && info.info.key === 'right')) progress.quiet = true;
    if (!info.ok) return say(failureText(file.name, info), 'error');
    showInfo(info.info);
    drawRates(info.rates);
    $('decode-out').hidden = false;
    shown = $('decode-out');
    if (!info.info.zeph) return say(failureText(file.name, { error: 'notZeph' }), 'error');
    if (key === '') return say(`${file.name}: give the key to play and decode it.`);
    if (info.info.key !== 'right') return say(failureText(file.name, { error: 'wrongKey' }), 'error');
    const { result, blob } = await decoding;
    if (!result.ok) return say(failureText(file.name, result), 'error');
    const url = blobUrl('decode', blob, 'audio/mpeg');
    const link = $('decode-download');
    link.href = url;
    link.download = result.outputName;
    link.textContent = `Download ${result.outputName}`;
    link.hidden = false;
    shown = $('decode-play');
    if (file.size <= PLAY_LIMIT) {
      $('player').hidden = false;
      $('player').src = url;
      if (result.warning) say(`warning: ${file.name}: ${result.warning}`, 'warning');
      else say(`${file.name}: decoded (${blob.size} bytes); press play, or download the MP3.`, 'ok');
    } else {
      say(`${file.name}: decoded; it is larger than the ${PLAY_LIMIT >> 20} MiB this page plays, so download the MP3 instead.`, 'warning');
    }
  } finally {
    keyField.value = '';
    if (decoding) await decoding;
    setBusy(false);
    bringIntoView($('status'));
    if (shown !== $('status')) bringIntoView(shown);
  }
}

// --- Wiring -----------------------------------------------------------------

function dropZone(zone, input, choose) {
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    choose(e.dataTransfer.files);
  });
  input.addEventListener('change', () => choose(input.files));
}

// A file dropped beside a zone must not replace the page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

dropZone($('encode-drop'), $('encode-files'), chooseEncodeFiles);
dropZone($('decode-drop'), $('decode-file'), chooseDecodeFile);
$('encode-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (!busy) encodeAll();
});
$('decode-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (!busy) openFile();
});
$('player').addEventListener('error', (e) => {
  // (A player emptied for the next job has nothing to fail on.)
  if (e.target.getAttribute('src')) say('The player could not play the decoded stream.', 'error');
});
startWorkers();
$('playback-limit').textContent = `Playback in the page takes Zeph files up to ${PLAY_LIMIT >> 20} MiB (the clear MP3 is held in memory); larger files can still be decoded and downloaded.`;
