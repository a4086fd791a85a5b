#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes starting corpora from the MP3 fixtures into OUT/<target>/ (default
build/fuzz-seeds).

The committed corpora (fuzz/corpus/) were grown from these and minimised;
run this only to start over. Input layouts: fuzz_chunk.cpp, fuzz_sequence.cpp,
fuzz_roads.cpp, fuzz_host_readers.cpp.
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent
FIXTURES = ROOT.parent / "tests" / "fixtures"
KEY = b"0123456789ABCDEF"
OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT.parent / "build" / "fuzz-seeds"


def escape(data):
    return data.replace(b"\xfe", b"\xfe\xfe")


def write(target, name, blob):
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(blob)


def main():
    for mp3 in sorted(FIXTURES.glob("*.mp3")):
        data = mp3.read_bytes()
        head, tail = data[:3000], data[-1500:]
        # fuzz_chunk: whole buffer (mode 98), host loop (99), short declared length.
        write("fuzz_chunk", mp3.stem + "-head", bytes([0x00]) + KEY + b"\x00" + escape(head))
        write("fuzz_chunk", mp3.stem + "-loop", bytes([0x11]) + KEY + b"\x00" + escape(head))
        write("fuzz_chunk", mp3.stem + "-tail", bytes([0x0C]) + KEY + b"\x07" + escape(tail))
        # fuzz_roads: chunk call on the whole buffer and in the host's loop,
        # the decipherment walk on a cut buffer.
        write("fuzz_roads", mp3.stem + "-head", bytes([0x00]) + KEY + b"\x00" + head)
        write("fuzz_roads", mp3.stem + "-loop", bytes([0x01]) + KEY + b"\x00" + head)
        write("fuzz_roads", mp3.stem + "-tail", bytes([0x03]) + KEY + b"\x07" + tail)
        # fuzz_sequence: header, keyed chunk, other-mode chunk; then a
        # version-3 header from a host-written WrappedKeyBlock and more audio.
        a, b = escape(data[:1500]), escape(data[1500:3000])
        seq = bytes([0x00, 0x02]) + len(a).to_bytes(2, "little") + a
        seq += bytes([0x12]) + len(b).to_bytes(2, "little") + b
        seq += bytes([0x01]) + KEY + bytes(range(16)) + bytes([0x0C, 0x26])
        seq += bytes([0x06]) + len(b).to_bytes(2, "little") + b
        write("fuzz_sequence", mp3.stem, seq)
        # fuzz_host_readers: decode behind a header made there (versions 2
        # and 3), info, encode round trips; windows 418 and 4096 bytes.
        material = bytes(range(0x31, 0x41))
        body = data[:3000]
        for name, control in (("decode-v2", 0x19), ("decode-v3", 0x2D), ("info", 0x1A),
                              ("encode-v2", 0x1B), ("encode-v3", 0x2F)):
            write("fuzz_host_readers", mp3.stem + "-" + name, bytes([control, 0x05]) + material + body)


if __name__ == "__main__":
    main()
