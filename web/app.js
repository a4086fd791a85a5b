// SPDX-License-Identifier: BSD-2-Clause
// The page: hands files and keys to the worker (worker.js), which runs the
// project's own code compiled to WebAssembly, and shows what comes back.
// Keys go only to the worker: never into the URL, storage or the console,
// and their fields are emptied when a job is done.

const PLAY_LIMIT = 512 << 20; // largest Zeph file played in the page (its clear MP3 is held in memory)

const $ = (id) => document.getElementById(id);
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
let busy = false;
let urls = [];
let tasksDone = 0; // counted on <body data-done>, with the last job's time, for tests and benchmarks

// One job in the worker; progress goes to the bar.
function runJob(request, label) {
  return new Promise((resolve) => {
    worker.onmessage = (event) => {
      const m = event.data;
      if (m.type === 'progress') {
        const bar = $('progress');
        bar.hidden = false;
        bar.value = m.total > 0 ? Math.min(100, (100 * m.done) / m.total) : 100;
        say(`${label} ${Math.floor(bar.value)}%`);
      } else if (m.type === 'done') {
        document.body.dataset.lastJobMs = String(m.result.milliseconds);
        resolve(m);
      }
    };
    worker.postMessage(request);
  });
}

function say(text, kind = '') {
  const p = $('message');
  p.textContent = text;
  p.className = kind;
}

function forgetUrls() {
  for (const u of urls) URL.revokeObjectURL(u);
  urls = [];
}

function blobUrl(blob, type) {
  const u = URL.createObjectURL(new Blob([blob], { type }));
  urls.push(u);
  return u;
}

// Default names, as the program makes them: a .mp3 or .zeph ending replaced.
function renamed(name, from, to) {
  const base = name.replace(/^.*[\\/]/, '');
  return base.length > from.length && base.toLowerCase().endsWith(from) ? base.slice(0, -from.length) + to : base + to;
}

function keyProblem(key, optional) {
  if (key === '' && optional) return '';
  if (!/^[0-9A-Fa-f]{10}$/.test(key)) return 'The key must be exactly ten hexadecimal digits (0-9, A-F).';
  return '';
}

// Words for what the module refused, as the program says it, for `name`.
function failureText(name, result) {
  if (result.error === 'version3') return `${name}: ${result.message}`;
  if (result.error === 'wrongKey') return `${name}: wrong key. This key does not open the file; nothing was decoded.`;
  if (result.error === 'notZeph') return `${name}: not a Zeph file (it does not begin with the Zeph header).`;
  // The host names what the file is ("a RIFF/WAVE file, not MPEG audio").
  if (result.error === 'noFrames') return `${name}: ${result.message}; there is nothing to protect.`;
  return `${name}: ${result.message}`;
}

function setBusy(on) {
  busy = on;
  for (const id of ['encode-run', 'decode-run']) $(id).disabled = on;
  if (!on) {
    $('progress').hidden = true;
    document.body.dataset.done = String(++tasksDone);
  }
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
  list.replaceChildren();
  if (encodeFiles.length === 0) return say('Choose one or more MP3 files first.', 'error');
  const problem = keyProblem(key, false);
  if (problem) return say(problem, 'error');
  setBusy(true);
  forgetUrls();
  let failed = 0;
  for (const [i, file] of encodeFiles.entries()) {
    const label = `Encoding ${file.name} (${i + 1} of ${encodeFiles.length})`;
    say(label);
    const { result, blob } = await runJob({ op: 'encode', file, key }, label);
    const item = document.createElement('li');
    if (result.ok) {
      const a = document.createElement('a');
      a.className = 'download';
      a.href = blobUrl(blob, 'application/octet-stream');
      a.download = renamed(file.name, '.mp3', '.zeph');
      a.textContent = a.download;
      item.append(a, ` (${result.frames} frames enciphered)`);
      if (result.warning) item.append(document.createElement('br'), `warning: ${result.warning}`);
    } else {
      ++failed;
      item.className = 'error';
      item.textContent = failureText(file.name, result);
    }
    list.append(item);
  }
  keyField.value = '';
  setBusy(false);
  if (failed === 0) say(`Done: ${encodeFiles.length} file(s) encoded. The key field has been cleared.`, 'ok');
  else say(`${failed} of ${encodeFiles.length} file(s) could not be encoded; see above.`, 'error');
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

function showInfo(info) {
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
    dd.textContent = typeof v === 'boolean' ? (v ? 'yes' : 'no') : String(v);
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
  const link = $('decode-download');
  link.hidden = true;
  link.removeAttribute('href');
  $('decode-out').hidden = true;
}

async function openFile() {
  const keyField = $('decode-key');
  const key = keyField.value.trim();
  if (!decodeFile) return say('Choose a .zeph file first.', 'error');
  const problem = keyProblem(key, true);
  if (problem) return say(problem, 'error');
  const file = decodeFile;
  setBusy(true);
  forgetUrls();
  resetDecodeOutput();
  try {
    const info = (await runJob({ op: 'info', file, key, name: file.name }, `Reading ${file.name}`)).result;
    if (!info.ok) return say(failureText(file.name, info), 'error');
    showInfo(info.info);
    drawRates(info.rates);
    $('decode-out').hidden = false;
    if (!info.info.zeph) return say(failureText(file.name, { error: 'notZeph' }), 'error');
    if (key === '') return say(`${file.name}: give the key to play and decode it.`);
    if (info.info.key !== 'right') return say(failureText(file.name, { error: 'wrongKey' }), 'error');
    const { result, blob } = await runJob({ op: 'decode', file, key }, `Decoding ${file.name}`);
    if (!result.ok) return say(failureText(file.name, result), 'error');
    const url = blobUrl(blob, 'audio/mpeg');
    const link = $('decode-download');
    link.href = url;
    link.download = renamed(file.name, '.zeph', '.mp3');
    link.hidden = false;
    if (file.size <= PLAY_LIMIT) {
      $('player').src = url;
      if (result.warning) say(`warning: ${file.name}: ${result.warning}`, 'warning');
      else say(`${file.name}: decoded (${blob.size} bytes); press play, or download the MP3.`, 'ok');
    } else {
      say(`${file.name}: decoded; it is larger than the ${PLAY_LIMIT >> 20} MiB this page plays, so download the MP3 instead.`, 'warning');
    }
  } finally {
    keyField.value = '';
    setBusy(false);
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
$('player').addEventListener('error', () => say('The player could not play the decoded stream.', 'error'));
$('playback-limit').textContent = `Playback in the page takes Zeph files up to ${PLAY_LIMIT >> 20} MiB (the clear MP3 is held in memory); larger files can still be decoded and downloaded.`;
