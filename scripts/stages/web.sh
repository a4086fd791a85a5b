#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Stage: the web page. Builds the WebAssembly module with Debian's
# emscripten (preset wasm), checks that it holds no MasterKey, and runs the
# browser tests in Debian's headless Chromium against the zeph program of a
# release build: byte-exact both ways, info field by field, playback, bad
# inputs, the request log. The tests save a screenshot in docs/; the
# page's benchmark runs once over a small file.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

ensure_packages "${ZEPH_BASE_PACKAGES[@]}" emscripten node-acorn chromium chromium-driver python3
# Debian's Node.js and npm, unless a Node.js with its own npm is there
# already (NodeSource's nodejs bundles npm and conflicts with Debian's).
command -v node >/dev/null || ensure_packages nodejs
command -v npm >/dev/null || ensure_packages npm

# The program the page must agree with, as shipped.
configure_build release

# The module: given the build's MasterKey on purpose, which it must ignore.
key=$(zeph_master_key)
cmake --preset wasm -DZEPH_MASTER_KEY="$key" >&2
cmake --build --preset wasm -j"$(nproc)" >&2
for wasm in build/wasm/web/site/zeph.wasm build/wasm/web/site-test/zeph.wasm; do
  # Neither the key's characters (either case) nor the five bytes they
  # spell. The bytes are looked for in a dump of one spaced hex pair per
  # byte: a shell string cannot hold a NUL, and a newline in a grep -F
  # pattern splits it into shorter patterns that match by chance.
  for needle in "$key" "$(tr A-F a-f <<<"$key")"; do
    if LC_ALL=C grep -qaF -- "$needle" "$wasm"; then
      echo "$wasm holds the MasterKey" >&2
      exit 1
    fi
  done
  spaced=" $(tr A-F a-f <<<"$key" | sed 's/../& /g')"
  if od -An -v -tx1 "$wasm" | tr -s ' \n' '  ' | grep -qF -- "$spaced"; then
    echo "$wasm holds the MasterKey" >&2
    exit 1
  fi
done
# The test seam is in the test build only (its export is named in the glue).
if LC_ALL=C grep -qa zw_test_ build/wasm/web/site/zeph.mjs build/wasm/web/site/zeph.wasm ||
  ! LC_ALL=C grep -qa zw_test_ build/wasm/web/site-test/zeph.mjs; then
  echo "the test seam is not where it belongs (only build/wasm/web/site-test)" >&2
  exit 1
fi
wasm_bytes=$(stat -c %s build/wasm/web/site/zeph.wasm)
echo "web module: holds no MasterKey; zeph.wasm $wasm_bytes bytes, $(gzip -9c build/wasm/web/site/zeph.wasm | wc -c) gzipped"

(cd tests/web && npm ci --no-audit --no-fund >&2)
zeph=build/release/tools/zeph/zeph
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node tests/web/run.mjs --zeph "$zeph" --site build/wasm/web/site --site-test build/wasm/web/site-test \
  --fixtures tests/fixtures --work "$work" --shot docs/web-page.png
# The benchmark (tests/web/bench.mjs) once over a small file, so that it
# keeps working; ZEPH_WEB_BENCH_MP3=FILE measures that file in earnest.
small="$work/bench.mp3"
for _ in $(seq 100); do cat tests/fixtures/mpeg1-l3-cbr128.mp3; done >"$small"
node tests/web/bench.mjs --zeph "$zeph" --site build/wasm/web/site --mp3 "$small" --work "$work" --runs 1 >&2
if [[ -n ${ZEPH_WEB_BENCH_MP3:-} ]]; then
  node tests/web/bench.mjs --zeph "$zeph" --site build/wasm/web/site --mp3 "$ZEPH_WEB_BENCH_MP3" --work "$work"
fi
