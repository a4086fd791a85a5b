# SPDX-License-Identifier: BSD-2-Clause
# The module under test is the build tree's (ZEPH_PYTHON_PATH, put first on
# sys.path); the program it is held against is ZEPH_PROGRAM, the same
# build's zeph with its test settings (ZEPH_RANDOM_SEED).
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
PROGRAM = os.environ.get("ZEPH_PROGRAM", str(ROOT / "build" / "python" / "tools" / "zeph" / "zeph"))
MODULE_PATH = os.environ.get("ZEPH_PYTHON_PATH", str(ROOT / "build" / "python" / "python"))
sys.path.insert(0, MODULE_PATH)

KEK = "0123456789"
OTHER_KEK = "89ABCDEF01"


def pytest_configure(config):
    config.addinivalue_line("markers", "memory: peak memory of a long stream (slow)")


def run_program(*args, env=None, check=False):
    full = dict(os.environ, **(env or {}))
    for k in ("ZEPH_KEK", "ZEPH_WRAPPED_KEY"):
        full.pop(k, None)
    return subprocess.run([PROGRAM, *args], capture_output=True, env=full, check=check)


@pytest.fixture(scope="session")
def wrapped_key():
    out = run_program("wrap-key", "--kek", KEK, check=True).stdout.decode().strip()
    assert len(out) == 32
    return out


def fixtures():
    return sorted(p.name for p in FIXTURES.glob("*.mp3"))
