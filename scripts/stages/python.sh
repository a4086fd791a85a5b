#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Stage: the Python module. Builds the module and the program with the test
# settings (build/python), runs the pytest suite that holds the module
# against the program (tests/python, the `memory` test included), installs
# the package with pip into a venv made from Debian's python3 and uses it,
# then builds the Debian package python3-zeph, checks it with lintian,
# installs it with apt, uses it and purges it.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

ensure_packages "${ZEPH_BASE_PACKAGES[@]}" python3-dev python3-pybind11 pybind11-dev python3-pytest \
  python3-venv python3-pip python3-setuptools python3-wheel python3-mutagen dpkg-dev lintian

# Debian's interpreter, whatever else is first on PATH.
python=/usr/bin/python3
key=$(zeph_master_key)

build=build/python
log "python: build"
cmake --preset test -B "$build" -DZEPH_MASTER_KEY="$key" -DZEPH_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE="$python" >"$build.configure-log.txt" 2>&1 ||
  { cat "$build.configure-log.txt" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target zeph_cli zeph_python >&2
program=$ZEPH_ROOT/$build/tools/zeph/zeph

log "python: pytest"
ZEPH_PROGRAM=$program ZEPH_PYTHON_PATH=$ZEPH_ROOT/$build/python \
  "$python" -m pytest -q -p no:cacheprovider tests/python

scratch=$(mktemp -d)
cleanup() {
  rm -rf "$scratch" python/build python/zeph.egg-info
  if [ -n "${installed_package:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -qq remove --purge -y python3-zeph >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# Round trip with what was installed, run from a folder away from the tree:
# version 2 and version 3 (this build's MasterKey), against the program.
use_installed() {
  local interpreter=$1
  (cd "$scratch" && cp "$ZEPH_ROOT/tests/fixtures/sample.mp3" in.mp3 &&
    "$interpreter" -I - "$program" <<'PY'
import subprocess, sys, zeph
program = sys.argv[1]
assert "/build/" not in zeph.__file__, zeph.__file__
wrapped = zeph.wrap_key(kek="0123456789")
for keys, option in (({"kek": "0123456789"}, ["--kek", "0123456789"]), ({"wrapped_key": wrapped}, ["--wrapped-key", wrapped])):
    out = zeph.encode("in.mp3", "out.zeph", force=True, **keys)
    subprocess.run([program, "decode", *option, "-f", "-o", "back.mp3", out], check=True)
    assert open("back.mp3", "rb").read() == open("in.mp3", "rb").read()
    assert zeph.info("out.zeph", **keys)["key"] == "right"
print("installed zeph imports from", zeph.__file__, "and round-trips both versions")
PY
  )
}

log "python: pip install into a venv"
"$python" -m venv --system-site-packages "$scratch/venv"
ZEPH_MASTER_KEY=$key "$scratch/venv/bin/pip" install -q --no-build-isolation --no-index ./python >&2
use_installed "$scratch/venv/bin/python"

log "python: the Debian package python3-zeph"
package_build=build/python-package
rm -rf "$package_build"  # a fresh tree: a package build never reuses a drawn key
cmake --preset package -B "$package_build" -DZEPH_MASTER_KEY="$key" -DZEPH_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE="$python" >"$package_build.configure-log.txt" 2>&1 ||
  { cat "$package_build.configure-log.txt" >&2; exit 1; }
cmake --build "$package_build" -j"$(nproc)" --target zeph_python >&2
(cd "$package_build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=python >&2)
deb=$(ls "$package_build"/python3-zeph_*.deb)
report=$(lintian --fail-on none --show-overrides "$deb" 2>&1 | { grep -v '^running with root privileges' || true; })
[ -z "$report" ] || printf '%s\n' "$report" >&2
if grep -q '^[EW]: ' <<<"$report"; then
  echo "lintian: python3-zeph has errors or warnings (above)" >&2
  exit 1
fi
echo "lintian: python3-zeph has no errors and no warnings"
if [ "$(id -u)" -eq 0 ]; then
  installed_package=1
  DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "./$deb" >/dev/null
  use_installed "$python"
else
  echo "python3-zeph: not installed (the stage installs packages only as root)"
fi
