// SPDX-License-Identifier: BSD-2-Clause
// The page's worker: runs one encode, decode or info job at a time in the
// WebAssembly module, reading the file in pieces (FileReaderSync) and
// gathering the output into a Blob, so that the page stays responsive and
// the module's memory stays bounded by the stream walker's windows. The
// page hands over the File itself, never its bytes; each output byte is
// copied once out of the module's memory, into a staging buffer that is
// used again and again, and once more into the Blob's storage.
import ZephModule from './zeph.mjs';

const STAGE_BYTES = 4 << 20; // output gathered into Blob parts of this size
// The module, or why it could not be had: the page shows that and gives up
// the job instead of waiting for ever.
const zeph = ZephModule().catch((e) => ({ failed: String((e && e.message) || e) }));

let job = null;
let stage = null;

function startJob(file) {
  if (!stage) stage = new Uint8Array(STAGE_BYTES);
  job = { file, pos: 0, reader: new FileReaderSync(), parts: [], staged: 0, shown: -1 };
}

function flushStage() {
  if (job.staged === 0) return;
  job.parts.push(new Blob([stage.subarray(0, job.staged)]));
  job.staged = 0;
}

function attach(m) {
  m.zephRead = (ptr, size) => {
    const end = Math.min(job.file.size, job.pos + size);
    if (end <= job.pos) return 0;
    const bytes = new Uint8Array(job.reader.readAsArrayBuffer(job.file.slice(job.pos, end)));
    m.HEAPU8.set(bytes, ptr);
    job.pos += bytes.length;
    return bytes.length;
  };
  m.zephWrite = (ptr, count) => {
    const bytes = m.HEAPU8.subarray(ptr, ptr + count);
    if (count >= STAGE_BYTES / 4) {
      // Large enough to be a part of its own, straight from the module.
      flushStage();
      job.parts.push(new Blob([bytes]));
      return;
    }
    if (job.staged + count > STAGE_BYTES) flushStage();
    stage.set(bytes, job.staged);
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
    postMessage({ type: 'done', result: { ok: false, error: 'moduleLoad', message: m.failed }, blob: null });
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
  let blob = null;
  if (result.ok && request.op !== 'info') {
    flushStage();
    blob = new Blob(job.parts);
    result.outputName = outputName(m, request.file.name, request.op === 'decode' ? 1 : 0);
  }
  job = null;
  postMessage({ type: 'done', result, blob });
};
