# SPDX-License-Identifier: BSD-2-Clause
# A stream of SIZE bytes of MPEG audio through an Encoder and a Decoder, in
# a process of its own: prints whether the decoded stream is the input
# (SHA-256) and the peak memory above the interpreter's own, in bytes.
import hashlib
import sys

import zeph


def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


frames, size = open(sys.argv[1], "rb").read(), int(sys.argv[2])
block = frames * max(1, (1 << 20) // len(frames))
base = peak()
enc, dec = zeph.Encoder(kek="0123456789"), zeph.Decoder(kek="0123456789")
clear, back = hashlib.sha256(), hashlib.sha256()
done = 0
while done < size:
    clear.update(block)
    back.update(dec.write(enc.write(block)))
    done += len(block)
back.update(dec.write(enc.close()))
back.update(dec.close())
print(clear.digest() == back.digest(), peak() - base)
