// SPDX-License-Identifier: BSD-2-Clause
// A classic script, for the one case where the page's module script does
// not run at all: the page opened as a file (file://), where browsers run
// no module script. The forms then say so instead of doing nothing, and
// forget the key they were given.
if (location.protocol === 'file:') {
  const say = () => {
    const p = document.getElementById('message');
    p.textContent = 'Nothing was done: the page was opened as a file (file://), and browsers run its WebAssembly module '
      + 'only on a page served over http:// or https://. Serve its folder (for example with scripts/serve-web) and open '
      + 'its address, or use the zeph program.';
    p.className = 'error';
  };
  window.addEventListener('DOMContentLoaded', () => {
    for (const section of ['encode', 'decode']) {
      document.getElementById(`${section}-form`).addEventListener('submit', (e) => {
        e.preventDefault();
        document.getElementById(`${section}-form`).after(document.getElementById('status'));
        document.getElementById(`${section}-key`).value = '';
        say();
        document.body.dataset.done = String(Number(document.body.dataset.done || 0) + 1);
      });
    }
    say();
  });
}
