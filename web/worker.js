// SPDX-License-Identifier: BSD-2-Clause
// The page's worker: runs one encode, decode or info job at a time in the
// WebAssembly module, reading the file in pieces (FileReaderSync) and
// gathering the output into a Blob, so that the page stays responsive and
// the module's memory stays bounded by the stream walker's windows.
import ZephModule from './zeph.mjs';

const FOLD_BYTES = 8 << 20; // output pieces are folded into the Blob in steps of this
const zeph = ZephModule();

let job = null;

function startJob(file) {
  job = { file, pos: 0, reader: new FileReaderSync(), blob: new Blob([]), pieces: [], pending: 0, shown: -1 };
}

function fold() {
  if (job.pieces.length === 0) return;
  job.blob = new Blob([job.blob, ...job.pieces]);
  job.pieces = [];
  job.pending = 0;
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
    job.pieces.push(m.HEAPU8.slice(ptr, ptr + count));
    job.pending += count;
    if (job.pending >= FOLD_BYTES) fold();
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

// A C string in the module's memory, wiped and freed by `release`.
function cString(m, text) {
  const ptr = m._malloc(text.length + 1);
  for (let i = 0; i < text.length; ++i) m.HEAPU8[ptr + i] = text.charCodeAt(i) & 0xff;
  m.HEAPU8[ptr + text.length] = 0;
  return { ptr, release: () => { m.HEAPU8.fill(0, ptr, ptr + text.length + 1); m._free(ptr); } };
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
    fold();
    blob = job.blob;
  }
  job = null;
  postMessage({ type: 'done', result, blob });
};
