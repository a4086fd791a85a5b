// SPDX-License-Identifier: BSD-2-Clause
// The page's worker: runs one encode, decode or info job at a time in the
// WebAssembly module, reading the file in large pieces (FileReaderSync)
// and handing the output to the page as it comes, so that the page stays
// responsive and the module's memory stays bounded by the stream walker's
// windows. The page hands over the File itself, never its bytes. Each
// output byte is copied once out of the module's memory into a buffer that
// is then transferred to the page (not copied), which puts it into the
// output's Blob while the module goes on.
import ZephModule from './zeph.mjs';

const STAGE_BYTES = 4 << 20; // output handed to the page in pieces of this size
// Input read from the File in pieces of this size: each FileReaderSync call
// costs a round trip to the browser's process, whatever its size.
const READ_BYTES = 16 << 20;
// The module, or why it could not be had: the page shows that and gives up
// the job instead of waiting for ever.
const zeph = ZephModule().catch((e) => ({ failed: String((e && e.message) || e) }));

let job = null;
let stage = null;

function startJob(file) {
  job = { file, pos: 0, reader: new FileReaderSync(), ahead: new Uint8Array(0), used: 0, staged: 0, shown: -1 };
}

// A piece of output to the page, its buffer transferred.
function hand(bytes) {
  postMessage({ type: 'output', bytes }, [bytes.buffer]);
}

function flushStage() {
  if (job.staged === 0) return;
  hand(stage.subarray(0, job.staged));
  stage = null;
  job.staged = 0;
}

function attach(m) {
  m.zephRead = (ptr, size) => {
    if (job.used === job.ahead.length) {
      const end = Math.min(job.file.size, job.pos + READ_BYTES);
      if (end <= job.pos) return 0;
      job.ahead = new Uint8Array(job.reader.readAsArrayBuffer(job.file.slice(job.pos, end)));
      job.used = 0;
      job.pos += job.ahead.length;
      if (job.ahead.length === 0) return 0;
    }
    const n = Math.min(size, job.ahead.length - job.used);
    m.HEAPU8.set(job.ahead.subarray(job.used, job.used + n), ptr);
    job.used += n;
    return n;
  };
  m.zephWrite = (ptr, count) => {
    if (count >= STAGE_BYTES / 4) {
      // Large enough to be a piece of its own.
      flushStage();
      hand(m.HEAPU8.slice(ptr, ptr + count));
      return;
    }
    if (job.staged + count > STAGE_BYTES) flushStage();
    if (!stage) stage = new Uint8Array(STAGE_BYTES);
    stage.set(m.HEAPU8.subarray(ptr, ptr + count), job.staged);
    job.staged += count;
  };
  m.zephProgress = (done) => {
    const total = job.file.size || 1;
    const percent = Math.floor((100 * done) / total);
    if (percent !== job.shown) {
      job.shown = percent;
      postMessage({ type: 'progress', done, total: job.file.size });
    }
  };
}

// A C string (UTF-8) in the module's memory, wiped and freed by `release`.
const utf8 = new TextEncoder();
function cString(m, text) {
  const bytes = utf8.encode(text);
  const ptr = m._malloc(bytes.length + 1);
  m.HEAPU8.set(bytes, ptr);
  m.HEAPU8[ptr + bytes.length] = 0;
  bytes.fill(0);
  return { ptr, release: () => { m.HEAPU8.fill(0, ptr, ptr + bytes.length + 1); m._free(ptr); } };
}

// The program's name for the output of the file `name` (decode: 1).
function outputName(m, name, decode) {
  const text = cString(m, name);
  try {
    return m.UTF8ToString(m._zw_output_name(text.ptr, decode));
  } finally {
    text.release();
  }
}

function run(m, request) {
  const key = cString(m, request.key || '');
  const name = cString(m, request.name || '');
  try {
    if (request.op === 'encode') return m._zw_encode(key.ptr, request.allowInexact ? 1 : 0);
    if (request.op === 'decode') return m._zw_decode(key.ptr);
    if (request.op === 'info') return m._zw_info(key.ptr, name.ptr);
    throw new Error('unknown job ' + request.op);
  } finally {
    key.release();
    name.release();
  }
}

// Test builds only: the next encode reuses the ContentKey of a header.
function reuseContentKey(m, header, kek) {
  if (typeof m._zw_test_reuse_content_key !== 'function') return false;
  const head = m._malloc(header.length);
  m.HEAPU8.set(header, head);
  const key = cString(m, kek);
  const ok = m._zw_test_reuse_content_key(head, key.ptr) === 1;
  key.release();
  m._free(head);
  return ok;
}

onmessage = async (event) => {
  const request = event.data;
  const m = await zeph;
  if (m.failed) {
    postMessage({ type: 'done', result: { ok: false, error: 'moduleLoad', message: m.failed } });
    return;
  }
  if (!m.zephRead) attach(m);
  if (request.op === 'testReuseContentKey') {
    postMessage({ type: 'done', result: { ok: reuseContentKey(m, request.header, request.key) } });
    return;
  }
  startJob(request.file);
  const started = performance.now();
  let result;
  try {
    result = JSON.parse(m.UTF8ToString(run(m, request)));
  } catch (e) {
    result = { ok: false, error: 'internal', message: 'internal error: ' + e };
  }
  result.milliseconds = performance.now() - started;
  if (result.ok && request.op !== 'info') {
    flushStage();
    result.outputName = outputName(m, request.file.name, request.op === 'decode' ? 1 : 0);
  }
  job = null;
  // The output is the pieces handed over since the job began.
  postMessage({ type: 'done', result });
};
