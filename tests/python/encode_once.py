# SPDX-License-Identifier: BSD-2-Clause
# One encode by the module in a process of its own, so that under
# ZEPH_RANDOM_SEED its header call draws the same ContentKey as the
# program's first: encode_once.py MODE SRC DST KEYWORD KEY, MODE one of path,
# file, encoder (the input in pieces of odd sizes). Prints the exception's
# class and message on failure.
import sys

import zeph

mode, src, dst, keyword, key = sys.argv[1:6]
keys = {keyword: key}
try:
    if mode == "path":
        zeph.encode(src, dst, **keys)
    elif mode == "file":
        with open(src, "rb") as i, open(dst, "wb") as o:
            zeph.encode(i, o, **keys)
    else:
        data = open(src, "rb").read()
        enc = zeph.Encoder(**keys)
        out = []
        at, step = 0, 1
        while at < len(data):
            out.append(enc.write(data[at:at + step]))
            at += step
            step = step * 3 + 1
        out.append(enc.close())
        open(dst, "wb").write(b"".join(out))
except zeph.Error as e:
    print(type(e).__name__, e.message)
    sys.exit(1)
