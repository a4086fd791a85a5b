# SPDX-License-Identifier: BSD-2-Clause
# The Python module held against the zeph program: every fixture encoded
# and decoded both ways byte for byte, info equal to info --json, the
# seekable reader at every position tried, the exceptions, threads.
import errno
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import warnings

import pytest

from conftest import FIXTURES, KEK, MODULE_PATH, OTHER_KEK, fixtures, run_program

import zeph

SEED = {"ZEPH_RANDOM_SEED": "11"}


def key_args(kind, wrapped):
    return ("kek", KEK) if kind == "kek" else ("wrapped_key", wrapped)


def program_encode(src, dst, kind, wrapped):
    option = "--kek" if kind == "kek" else "--wrapped-key"
    return run_program("encode", option, key_args(kind, wrapped)[1], "-o", str(dst), str(src), env=SEED)


def program_message(result):
    """The program's last line on standard error, its options named as the
    module's keywords."""
    line = result.stderr.decode().strip().splitlines()[-1].removeprefix("zeph: ")
    for option, keyword in [("--kek-file", "kek_file="), ("--wrapped-key-file", "wrapped_key_file="),
                            ("--kek", "kek="), ("--wrapped-key", "wrapped_key="),
                            ("--allow-inexact", "allow_inexact=True"), ("--allow-partial", "allow_partial=True"),
                            ("--force", "force=True"),
                            ("--strict", "strict=True")]:
        line = line.replace(option, keyword)
    return line


@pytest.mark.parametrize("kind", ["kek", "wrapped"])
@pytest.mark.parametrize("mode", ["path", "file", "encoder"])
@pytest.mark.parametrize("name", fixtures())
def test_encode_is_the_programs(tmp_path, name, mode, kind, wrapped_key):
    src = tmp_path / name
    shutil.copy(FIXTURES / name, src)
    expected = program_encode(src, tmp_path / "program.zeph", kind, wrapped_key)
    keyword, key = key_args(kind, wrapped_key)
    got = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "encode_once.py"), mode, str(src),
         str(tmp_path / "module.zeph"), keyword, key],
        capture_output=True, env=dict(os.environ, PYTHONPATH=MODULE_PATH, **SEED))
    if expected.returncode != 0:
        # Refused alike: the same class of failure and, on paths, the same words.
        assert got.returncode == 1, got.stderr
        cls, _, message = got.stdout.decode().strip().partition(" ")
        assert cls in ("NotMpegAudio", "Unsupported")
        if mode == "path":
            assert message == program_message(expected)
        return
    assert got.returncode == 0, got.stdout + got.stderr
    assert (tmp_path / "module.zeph").read_bytes() == (tmp_path / "program.zeph").read_bytes()


def encoded_by_program(tmp_path, name, kind="kek", wrapped=None):
    src = tmp_path / name
    shutil.copy(FIXTURES / name, src)
    dst = tmp_path / (name + ".zeph")
    result = program_encode(src, dst, kind, wrapped)
    if result.returncode != 0:
        pytest.skip(name + ": nothing the format enciphers")
    clear = tmp_path / "program.mp3"
    run_program("decode", "--kek" if kind == "kek" else "--wrapped-key", key_args(kind, wrapped)[1], "-o",
                str(clear), str(dst), check=True)
    return dst, clear.read_bytes()


@pytest.mark.parametrize("kind", ["kek", "wrapped"])
@pytest.mark.parametrize("name", fixtures())
def test_decode_is_the_programs(tmp_path, name, kind, wrapped_key):
    zephfile, clear = encoded_by_program(tmp_path, name, kind, wrapped_key)
    keys = dict([key_args(kind, wrapped_key)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zeph.CutShortWarning)
        out = zeph.decode(str(zephfile), str(tmp_path / "module.mp3"), **keys)
        assert out == str(tmp_path / "module.mp3")
        assert (tmp_path / "module.mp3").read_bytes() == clear
        sink = io.BytesIO()
        with open(zephfile, "rb") as f:
            zeph.decode(f, sink, **keys)
        assert sink.getvalue() == clear
        data = zephfile.read_bytes()
        dec = zeph.Decoder(**keys)
        pieces, at, step = [], 0, 1
        while at < len(data):
            pieces.append(dec.write(data[at:at + step]))
            at += step
            step = step * 2 + 3
        pieces.append(dec.close())
        assert b"".join(pieces) == clear


@pytest.mark.parametrize("key", ["none", "right", "wrong"])
@pytest.mark.parametrize("name", fixtures())
def test_info_is_info_json(tmp_path, name, key):
    src = tmp_path / name
    shutil.copy(FIXTURES / name, src)
    targets = [src]
    if program_encode(src, tmp_path / "a.zeph", "kek", None).returncode == 0:
        targets.append(tmp_path / "a.zeph")
    for target in targets:
        args, keys = [], {}
        if key != "none":
            k = KEK if key == "right" else OTHER_KEK
            args, keys = ["--kek", k], {"kek": k}
        expected = run_program("info", "--json", *args, str(target))
        if expected.returncode != 0:
            with pytest.raises(zeph.Error) as e:
                zeph.info(str(target), **keys)
            assert e.value.message == program_message(expected)
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", zeph.ZephWarning)
            assert zeph.info(str(target), **keys) == json.loads(expected.stdout)
            # A file object is named by its name, as the program names a path.
            with open(target, "rb") as f:
                assert zeph.info(f, **keys) == json.loads(expected.stdout)


@pytest.mark.parametrize("name", ["sample.mp3", "mpeg1-l3-id3v2.mp3", "truncated-mid-frame.mp3",
                                  "ffmpeg-vbr-xing.mp3"])
def test_open_reads_and_seeks_exactly(tmp_path, name):
    zephfile, clear = encoded_by_program(tmp_path, name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", zeph.CutShortWarning)
        with zeph.open(str(zephfile), kek=KEK) as f:
            assert f.seekable()
            assert f.read() == clear
            assert f.read(10) == b""
            assert f.seek(0, io.SEEK_END) == len(clear)
        # Odd sizes from the start.
        with zeph.open(str(zephfile), kek=KEK, buffer_size=1000) as f:
            got, step = [], 1
            while True:
                b = f.read(step)
                if not b:
                    break
                got.append(b)
                step = step * 2 + 1 if step < 5000 else 7
            assert b"".join(got) == clear
        # Seeks forwards, backwards, from the end and past it.
        positions = [0, 1, 25, 26, 417, len(clear) // 2, 3, len(clear) - 1, len(clear) // 3, len(clear), 10,
                     len(clear) + 5]
        with open(zephfile, "rb") as raw, zeph.open(raw, kek=KEK, buffer_size=333) as f:
            for pos in positions:
                assert f.seek(pos) == pos
                assert f.tell() == pos
                assert f.read(777) == clear[pos:pos + 777], pos
            assert f.seek(-100, io.SEEK_END) == len(clear) - 100
            assert f.read() == clear[-100:]
            f.seek(50)
            assert f.seek(20, io.SEEK_CUR) == 70
            assert f.read(5) == clear[70:75]
        with zeph.open(str(zephfile), kek=KEK) as f, open(tmp_path / "copy.mp3", "wb") as o:
            shutil.copyfileobj(f, o)
        assert (tmp_path / "copy.mp3").read_bytes() == clear


def test_open_refuses_a_wrong_key(tmp_path):
    zephfile, _ = encoded_by_program(tmp_path, "sample.mp3")
    with pytest.raises(zeph.WrongKey):
        zeph.open(str(zephfile), kek=OTHER_KEK)


def make(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def cases(tmp_path, wrapped):
    sample = (FIXTURES / "sample.mp3").read_bytes()
    good = str(tmp_path / "sample.zeph")
    zeph.encode(str(FIXTURES / "sample.mp3"), good, kek=KEK)
    head = open(good, "rb").read()
    wrong_version = head[:9] + bytes([7]) + head[10:]
    return [
        ("encode", make(tmp_path, "empty.mp3", b""), {"kek": KEK}, zeph.Empty),
        ("encode", make(tmp_path, "text.mp3", b"hello, not audio\n" * 100), {"kek": KEK}, zeph.NotMpegAudio),
        ("encode", str(FIXTURES / "mpeg1-l2.mp3"), {"kek": KEK}, zeph.Unsupported),
        ("encode", good, {"kek": KEK}, zeph.AlreadyZeph),
        ("encode", str(tmp_path / "missing.mp3"), {"kek": KEK}, zeph.IOFailure),
        ("encode", str(FIXTURES / "sample.mp3"), {"kek": "12345"}, zeph.UsageError),
        ("encode", str(FIXTURES / "sample.mp3"), {"kek": "012345678G"}, zeph.UsageError),
        ("encode", str(FIXTURES / "sample.mp3"), {"kek": KEK, "wrapped_key": wrapped}, zeph.UsageError),
        ("encode", str(FIXTURES / "sample.mp3"), {}, zeph.UsageError),
        ("decode", make(tmp_path, "plain.zeph", sample), {"kek": KEK}, zeph.NotZeph),
        ("decode", make(tmp_path, "short.zeph", head[:12]), {"kek": KEK}, zeph.ShortHeader),
        ("decode", make(tmp_path, "empty.zeph", b""), {"kek": KEK}, zeph.Empty),
        ("decode", make(tmp_path, "v7.zeph", wrong_version), {"kek": KEK}, zeph.UnknownVersion),
        ("decode", good, {"kek": OTHER_KEK}, zeph.WrongKey),
        ("decode", good, {"wrapped_key": wrapped}, zeph.WrongKeyKind),
        ("decode", good, {"kek_file": str(tmp_path / "no-such-key")}, zeph.IOFailure),
    ]


def test_each_failure_raises_its_class_with_the_programs_words(tmp_path, wrapped_key):
    for command, path, keys, cls in cases(tmp_path, wrapped_key):
        out = str(tmp_path / "out.bin")
        with pytest.raises(cls) as e:
            getattr(zeph, command)(path, out, **keys)
        assert isinstance(e.value, zeph.Error)
        assert not os.path.exists(out), (command, path)
        args = []
        for k, v in keys.items():
            args += ["--" + k.replace("_", "-"), v]
        if len(keys) == 0:
            continue  # the program would look in the environment and at a terminal
        expected = run_program(command, *args, "-o", out, path)
        assert expected.returncode != 0
        assert e.value.message == program_message(expected), (command, path)


def test_io_failures_are_oserrors_with_errno(tmp_path):
    with pytest.raises(OSError) as e:
        zeph.encode(str(tmp_path / "missing.mp3"), str(tmp_path / "x.zeph"), kek=KEK)
    assert e.value.errno == 2 and isinstance(e.value, zeph.IOFailure)
    src = tmp_path / "a.mp3"
    shutil.copy(FIXTURES / "sample.mp3", src)
    (tmp_path / "a.zeph").write_bytes(b"there before")
    with pytest.raises(zeph.IOFailure, match=r"already exists \(use force=True to replace it\)") as e:
        zeph.encode(str(src), kek=KEK)
    assert e.value.errno == errno.EEXIST
    with pytest.raises(zeph.IOFailure) as e:
        zeph.decode(str(tmp_path / "a.zeph"), str(tmp_path), kek=KEK, force=True)
    assert e.value.errno == errno.EISDIR
    assert (tmp_path / "a.zeph").read_bytes() == b"there before"
    assert zeph.encode(str(src), kek=KEK, force=True) == str(tmp_path / "a.zeph")
    assert zeph.decode(str(tmp_path / "a.zeph"), str(tmp_path / "b.mp3"), kek=KEK) == str(tmp_path / "b.mp3")
    with pytest.raises(zeph.UsageError, match="already ends in .zeph"):
        zeph.encode(str(tmp_path / "a.zeph"), kek=KEK)


def test_a_stream_cut_short_warns_unless_strict(tmp_path):
    zephfile, clear = encoded_by_program(tmp_path, "truncated-mid-frame.mp3")
    with pytest.warns(zeph.CutShortWarning, match="ends inside a frame"):
        zeph.decode(str(zephfile), str(tmp_path / "w.mp3"), kek=KEK)
    assert (tmp_path / "w.mp3").read_bytes() == clear
    with pytest.raises(zeph.CutShort):
        zeph.decode(str(zephfile), str(tmp_path / "s.mp3"), kek=KEK, strict=True)
    assert not (tmp_path / "s.mp3").exists()
    with pytest.raises(zeph.CutShort):
        zeph.decode(open(zephfile, "rb"), io.BytesIO(), kek=KEK, strict=True)
    dec = zeph.Decoder(kek=KEK, strict=True)
    dec.write(zephfile.read_bytes())
    with pytest.raises(zeph.CutShort):
        dec.close()


def test_key_files_and_bytes_keys(tmp_path, wrapped_key):
    kek_file = tmp_path / "kek"
    kek_file.write_text(KEK + "\n")
    kek_file.chmod(0o600)
    wrapped_file = tmp_path / "wrapped"
    wrapped_file.write_text(wrapped_key + "\n")
    wrapped_file.chmod(0o600)
    src = str(FIXTURES / "sample.mp3")
    clear = (FIXTURES / "sample.mp3").read_bytes()
    for enc, dec in [({"kek_file": str(kek_file)}, {"kek": KEK.encode()}),
                     ({"kek": bytearray(KEK.encode())}, {"kek_file": kek_file}),
                     ({"wrapped_key_file": str(wrapped_file)}, {"wrapped_key": wrapped_key})]:
        out = tmp_path / "k.zeph"
        zeph.encode(src, str(out), force=True, **enc)
        assert zeph.info(str(out))["version"] == (3 if "wrapped_key_file" in enc else 2)
        sink = io.BytesIO()
        zeph.decode(open(out, "rb"), sink, **dec)
        assert sink.getvalue() == clear


def test_eight_threads_on_different_keys(tmp_path):
    clear = (FIXTURES / "sample.mp3").read_bytes()
    keys = ["%010X" % (0x1111111111 * (i + 1)) for i in range(8)]
    results, errors = {}, []

    def work(i):
        try:
            key = keys[i]
            # A path and a stream per thread, the Encoder's pieces small so
            # that the threads' library calls interleave.
            out = tmp_path / ("t%d.zeph" % i)
            zeph.encode(str(FIXTURES / "sample.mp3"), str(out), kek=key, force=True)
            enc = zeph.Encoder(kek=key)
            streamed = b"".join(enc.write(clear[a:a + 999]) for a in range(0, len(clear), 999)) + enc.close()
            results[i] = (out.read_bytes(), streamed)
        except Exception as e:  # reported below
            errors.append(e)

    for _ in range(3):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        for i, (from_path, streamed) in results.items():
            for data in (from_path, streamed):
                dec = zeph.Decoder(kek=keys[i])
                assert dec.write(data) + dec.close() == clear
                with pytest.raises(zeph.WrongKey):
                    zeph.Decoder(kek=keys[(i + 1) % 8]).write(data)


def test_encoders_interleaved_in_one_thread():
    clear = (FIXTURES / "mpeg1-l3-vbr.mp3").read_bytes()
    keys = ["%010X" % (0x2222222222 + i) for i in range(4)]
    encoders = [zeph.Encoder(kek=k) for k in keys]
    outs = [[] for _ in keys]
    for a in range(0, len(clear), 417):
        for e, o in zip(encoders, outs):
            o.append(e.write(clear[a:a + 417]))
    for e, o in zip(encoders, outs):
        o.append(e.close())
    for k, o in zip(keys, outs):
        dec = zeph.Decoder(kek=k)
        assert dec.write(b"".join(o)) + dec.close() == clear


def test_streams_written_by_the_hosts_own_threads_come_back_whole(tmp_path):
    # Megabyte pieces keep the self-check's and the decipher stage's threads
    # writing while the next piece is fed: what each call hands back, joined,
    # is the whole stream, both ways, and the program agrees.
    unit = (FIXTURES / "mpeg1-l3-cbr128.mp3").read_bytes()
    clear = unit * (12 * (1 << 20) // len(unit))
    piece = 1 << 20
    enc = zeph.Encoder(kek=KEK)
    encoded = b"".join(enc.write(clear[a:a + piece]) for a in range(0, len(clear), piece)) + enc.close()
    (tmp_path / "a.zeph").write_bytes(encoded)
    assert run_program("decode", str(tmp_path / "a.zeph"), "-c", "--kek", KEK).stdout == clear
    dec = zeph.Decoder(kek=KEK)
    back = b"".join(dec.write(encoded[a:a + piece]) for a in range(0, len(encoded), piece)) + dec.close()
    assert back == clear


def test_closed_streaming_objects_refuse_more():
    enc = zeph.Encoder(kek=KEK)
    with pytest.raises(zeph.Empty):
        enc.close()
    assert enc.closed
    with pytest.raises(zeph.UsageError, match="closed"):
        enc.write(b"more")
    with zeph.Decoder(kek=KEK) as dec:
        with pytest.raises(zeph.NotZeph):
            dec.write(b"x" * 40)
    # The header's failures from a stream that ends before its 26 bytes.
    for data, cls in [(b"", zeph.Empty), (b"ZEPH", zeph.ShortHeader), (b"ID3", zeph.NotZeph)]:
        dec = zeph.Decoder(kek=KEK)
        assert dec.write(data) == b""
        with pytest.raises(cls):
            dec.close()


def test_the_package_documents_itself():
    assert "kek_file" in zeph.encode.__doc__
    for name in zeph.__all__:
        assert getattr(zeph, name) is not None
    stub = os.path.join(os.path.dirname(zeph.__file__), "__init__.pyi")
    text = open(stub).read()
    for name in ("def encode", "def decode", "def info", "def open", "class Encoder", "class Decoder",
                 "class WrongKey"):
        assert name in text


@pytest.mark.memory
def test_a_gigabyte_streams_in_bounded_memory():
    result = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "stream_memory.py"),
         str(FIXTURES / "mpeg1-l3-cbr128.mp3"), str(1 << 30)],
        capture_output=True, env=dict(os.environ, PYTHONPATH=MODULE_PATH), check=True)
    same, grown = result.stdout.split()
    assert same == b"True"
    assert int(grown) <= 48 << 20


@pytest.mark.parametrize("name", ["mpeg1-l3-id3v2.mp3", "mpeg1-l3-id3v1.mp3", "ffmpeg-vbr-xing.mp3"])
def test_a_tag_reader_reads_the_protected_file_as_the_clear_one(tmp_path, name):
    import mutagen.mp3
    zephfile, clear = encoded_by_program(tmp_path, name)
    expected = mutagen.mp3.MP3(fileobj=io.BytesIO(clear))
    with zeph.open(str(zephfile), kek=KEK) as f:
        got = mutagen.mp3.MP3(fileobj=f)
    assert got.info.length == expected.info.length and got.info.bitrate == expected.info.bitrate
    assert got.pprint() == expected.pprint()


def test_ffmpeg_decodes_the_stream_piped_from_open(tmp_path):
    zephfile, clear = encoded_by_program(tmp_path, "sample.mp3")
    pcm = ["ffmpeg", "-v", "error", "-f", "mp3", "-i", "pipe:0", "-f", "s16le", "pipe:1"]
    expected = subprocess.run(pcm, input=clear, capture_output=True, check=True).stdout
    ffmpeg = subprocess.Popen(pcm, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    result = []
    reader = threading.Thread(target=lambda: result.append(ffmpeg.stdout.read()))
    reader.start()
    with zeph.open(str(zephfile), kek=KEK) as f:
        shutil.copyfileobj(f, ffmpeg.stdin)
    ffmpeg.stdin.close()
    reader.join()
    ffmpeg.stdout.close()
    assert ffmpeg.wait() == 0
    assert len(expected) > 0 and result[0] == expected


def test_a_path_at_one_end_and_a_file_object_at_the_other(tmp_path):
    clear = (FIXTURES / "sample.mp3").read_bytes()
    sink = io.BytesIO()
    zeph.encode(str(FIXTURES / "sample.mp3"), sink, kek=KEK)
    out = tmp_path / "from-stream.zeph"
    assert zeph.encode(io.BytesIO(clear), str(out), kek=KEK) == str(out)
    for data in (sink.getvalue(), out.read_bytes()):
        back = tmp_path / "back.mp3"
        zeph.decode(io.BytesIO(data), str(back), kek=KEK, force=True)
        assert back.read_bytes() == clear
        again = io.BytesIO()
        zeph.decode(str(out), again, kek=KEK)
        assert again.getvalue() == clear
    # The path end keeps the program's rules: no clobbering, nothing left
    # behind by a failure.
    with pytest.raises(zeph.IOFailure, match="already exists"):
        zeph.encode(io.BytesIO(clear), str(out), kek=KEK)
    with pytest.raises(zeph.NotZeph):
        zeph.decode(io.BytesIO(clear), str(tmp_path / "never.mp3"), kek=KEK)
    assert not (tmp_path / "never.mp3").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["back.mp3", "from-stream.zeph"]


def inexact_stream(units):
    """Junk whose false syncs (FF E2 18) look ahead into the block region of
    the MPEG-2.5 frame behind it: whether a decoder is fooled once that
    region is enciphered depends on the ContentKey."""
    import random
    rng = random.Random(3)

    def frame():
        return bytes([0xFF, 0xE3, 0x18]) + bytes(rng.randrange(0xFF) for _ in range(69))

    s = b""
    for _ in range(units):
        s += bytes([0xFF, 0xE2, 0x18]) * 6 + bytes(rng.randrange(0xFF) for _ in range(34)) + frame() + frame()
    return s + frame()


def test_inexact_output_is_refused_after_its_bytes_and_kept_only_when_asked(tmp_path):
    data = inexact_stream(60)
    for _ in range(200):
        enc = zeph.Encoder(kek=KEK, allow_partial=True)
        returned = enc.write(data)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", zeph.PartialWarning)
                returned += enc.close()
        except zeph.Inexact as e:
            assert "discard them" in e.message
            break
    else:
        pytest.fail("no ContentKey fooled the decoder")
    for _ in range(200):
        enc = zeph.Encoder(kek=KEK, allow_partial=True, allow_inexact=True)
        out = enc.write(data)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out += enc.close()
        # The junk leaves most of it clear: encoded as asked, with its warning.
        assert any(issubclass(w.category, zeph.PartialWarning) for w in caught)
        if any(issubclass(w.category, zeph.InexactWarning) for w in caught):
            # Kept as asked, it is indeed not the input once decoded.
            dec = zeph.Decoder(kek=KEK)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", zeph.CutShortWarning)  # the decoder went another way
                assert dec.write(out) + dec.close() != data
            break
    else:
        pytest.fail("no ContentKey fooled the decoder")
    # A path tries other ContentKeys first: what it keeps decodes exactly.
    src = tmp_path / "junk.mp3"
    src.write_bytes(data)
    for _ in range(5):
        with pytest.warns(zeph.PartialWarning, match=r"encoded as asked \(allow_partial=True\)"):
            zeph.encode(str(src), str(tmp_path / "junk.zeph"), kek=KEK, force=True, allow_partial=True)
        back = io.BytesIO()
        zeph.decode(str(tmp_path / "junk.zeph"), back, kek=KEK)
        assert back.getvalue() == data


def test_the_interpreters_signals_stay_its_own(tmp_path):
    # After outputs were put in place, Ctrl-C is still KeyboardInterrupt and
    # a closed pipe still BrokenPipeError: the module changes no signal's
    # disposition in its host's process.
    code = r'''
import os, signal, sys, zeph
before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP)}
# Replacing an output takes the road of a temporary name.
for _ in range(2):
    zeph.encode(sys.argv[1], sys.argv[2], kek="0123456789", force=True)
    zeph.decode(sys.argv[2], sys.argv[3], kek="0123456789", force=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    import time; time.sleep(0.2)
    print("no KeyboardInterrupt")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
import ctypes
libc = ctypes.CDLL(None)
for s in before:
    old = (ctypes.c_char * 256)()
    libc.sigaction(int(s), None, old)
    addr = ctypes.cast(old, ctypes.POINTER(ctypes.c_void_p))[0] or 0
    print(int(s), "ignored" if addr == 1 else "default" if addr == 0 else "handled")
'''
    src = tmp_path / "a.mp3"
    shutil.copy(FIXTURES / "sample.mp3", src)

    def as_from_a_prompt():
        # The interpreter starts as from a shell's prompt, whatever this run
        # inherited (a background job ignores SIGINT, nohup SIGHUP).
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)

    result = subprocess.run([sys.executable, "-c", code, str(src), str(tmp_path / "a.zeph"), str(tmp_path / "b.mp3")],
                            capture_output=True, env=dict(os.environ, PYTHONPATH=MODULE_PATH), timeout=60,
                            preexec_fn=as_from_a_prompt)
    lines = result.stdout.decode().split("\n")
    assert lines[0] == "KeyboardInterrupt", result
    # Python ignores SIGPIPE and leaves SIGTERM and SIGHUP at their default.
    assert "%d ignored" % signal.SIGPIPE in lines
    assert "%d default" % signal.SIGTERM in lines and "%d default" % signal.SIGHUP in lines


def test_open_seeks_exactly_in_a_long_file(tmp_path):
    # Longer than the reader walks ahead before it restarts from the index.
    import random
    frames = (FIXTURES / "mpeg1-l3-cbr128.mp3").read_bytes()
    clear = frames * 300
    src = tmp_path / "long.mp3"
    src.write_bytes(clear)
    zeph.encode(str(src), str(tmp_path / "long.zeph"), kek=KEK)
    rng = random.Random(5)
    positions = [len(clear) - 10, 0, len(clear) // 2] + [rng.randrange(len(clear)) for _ in range(40)]
    with zeph.open(str(tmp_path / "long.zeph"), kek=KEK) as f:
        for pos in positions:
            f.seek(pos)
            size = rng.choice([1, 100, 4096, 70000])
            assert f.read(size) == clear[pos:pos + size], pos


@pytest.mark.parametrize("name", sorted(p.name for p in (FIXTURES / "refused").glob("*")))
def test_refused_inputs_raise_what_the_program_says(tmp_path, name):
    src = tmp_path / name
    shutil.copy(FIXTURES / "refused" / name, src)
    expected = run_program("encode", "--kek", KEK, "-o", str(tmp_path / "p.zeph"), str(src))
    assert expected.returncode == 1
    with pytest.raises((zeph.NotMpegAudio, zeph.Unsupported, zeph.Partial)) as e:
        zeph.encode(str(src), str(tmp_path / "m.zeph"), kek=KEK)
    assert e.value.message == program_message(expected)
    assert not (tmp_path / "m.zeph").exists()
